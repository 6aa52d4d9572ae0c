/*
 * Tests the configuration store on INI files written into a temporary directory: reading the
 * module list, the settings and the accounts, and rewriting the settings. Each test writes a file,
 * calls a ConfigStore built on that directory, and checks the result, the status and the run log
 * captured from standard output. The rewrite is checked for refusing values that would not read
 * back, replacing the file whole with directory syncs, following a link, keeping unknown keys, and
 * putting the old file back when the read-back differs. A written-file hook and a directory-sync
 * observer let tests step in between the write and its check.
 */
#include "config/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/byte_io.h"
#include "config/directory_sync.h"
#include "support/test_util.h"

namespace {

// Owns the entries BuildSamvResourceList appends to m_list and deletes them at the end; a test
// that fills m_list more than once frees and clears it itself.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // m_dir is declared before m_store, so the directory already exists when the store is built from
  // its path.
  ConfigStoreTest() : m_store(m_dir.Path()) {}
  ~ConfigStoreTest() override {
    for (SamvServerEntry* p : m_list) {
      delete p;
    }
  }
  TempDir m_dir;
  ConfigStore m_store;
  std::vector<SamvServerEntry*> m_list;
};

// memset clears every byte, padding included, so the memcmp of two structs in the layout test
// compares only what the code set.
SystemConfigStruct ZeroConfig() {
  SystemConfigStruct cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  return cfg;
}

}  // namespace

TEST_F(ConfigStoreTest, SamvListFillsEntriesInIndexOrder) {
  // IP0 has blanks around its value, which the reader is expected to trim; IP2 is 32 characters
  // long.
  m_dir.Write("SamvList.ini",
              "; servers\n[IP_LIST]\nSAMV_COUNT=3\nIP0 = 10.0.0.1 \nPORT0=6000\nVELM_PORT0=6001\n"
              "IP1=10.0.0.2\nPORT1=65535\nVELM_PORT1=0\nIP2=" +
                  std::string(32, '1') + "\nPORT2=7\nVELM_PORT2=65535\n");
  EXPECT_TRUE(m_store.BuildSamvResourceList(&m_list));
  ASSERT_EQ(m_list.size(), 3u);
  EXPECT_STREQ(m_list[0]->IP, "10.0.0.1");
  EXPECT_EQ(m_list[0]->PORT, 6000u);
  EXPECT_EQ(m_list[0]->VELM_PORT, 6001u);
  EXPECT_STREQ(m_list[1]->IP, "10.0.0.2");
  EXPECT_EQ(m_list[1]->PORT, 65535u);
  EXPECT_EQ(m_list[1]->VELM_PORT, 0u);  // not managed
  EXPECT_STREQ(m_list[2]->IP, "");  // 32 characters do not fit
  EXPECT_EQ(m_list[2]->PORT, 7u);
  EXPECT_EQ(m_list[2]->VELM_PORT, 65535u);
}

TEST_F(ConfigStoreTest, SamvListWithoutCountIsRefusedAndWithoutFileAppendsNothing) {
  // Not initialized: each call below is expected to write it.
  ConfigStatus status;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_store.BuildSamvResourceList(&m_list, &status));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, ConfigStatus::Missing);
  EXPECT_NE(out.find("FUNCTION BuildSamvResourceList  LINE "), std::string::npos);
  EXPECT_NE(out.find("SamvList.ini Not Exist!"), std::string::npos);

  // A count cut off would read as no modules at all: every reader would get the busy reply.
  m_dir.Write("SamvList.ini", "[IP_LIST]\nIP0=1.2.3.4\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_store.BuildSamvResourceList(&m_list, &status));
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SamvList.ini [IP_LIST] SAMV_COUNT is missing"), std::string::npos) << out;
  EXPECT_EQ(status, ConfigStatus::Malformed);
  EXPECT_TRUE(m_list.empty());

  m_dir.Write("SamvList.ini", "[IP_LIST]\nSAMV_COUNT=0\n");  // no modules, said so
  testing::internal::CaptureStdout();
  // SAMV_COUNT=0 returns false yet Ok, with nothing logged: a caller tells an empty list from a
  // broken file by the status, not the return value.
  EXPECT_FALSE(m_store.BuildSamvResourceList(&m_list, &status));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(status, ConfigStatus::Ok);
  EXPECT_TRUE(m_list.empty());
}

TEST_F(ConfigStoreTest, MalformedFilesAreReportedAndTold) {
  // An unclosed section header, a key given twice, a key without '=', and a section opened twice:
  // each must fail to parse.
  const char* bad[] = {"[IP_LIST\nSAMV_COUNT=1\n", "[IP_LIST]\nSAMV_COUNT=1\nSAMV_COUNT=2\n",
                       "[IP_LIST]\nSAMV_COUNT\n", "[IP_LIST]\nSAMV_COUNT=1\n[IP_LIST]\nIP0=x\n"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    m_dir.Write("SamvList.ini", text);
    // Starts at Ok so that only the call can make it Malformed.
    ConfigStatus status = ConfigStatus::Ok;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m_store.BuildSamvResourceList(&m_list, &status));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, ConfigStatus::Malformed);
    EXPECT_NE(out.find("SamvList.ini Read Error: "), std::string::npos) << out;
  }
  EXPECT_TRUE(m_list.empty());
}

TEST_F(ConfigStoreTest, SystemConfigTakesOnlyTextsShorterThanTheirFields) {
  m_dir.Write("SystemConfig.ini",
              "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=admin\nPASSWORD=" + std::string(16, 'p') +
                  "\n[LOG_SERVER]\nIP_ADDRESS=127.0.0.1\nPORT=8080\nHTTP_LOG_URL=/log\n"
                  "APP_KEY=app\nSECRET_KEY=0123456789abcdef\nSIGN=\n");
  SystemConfigStruct cfg = ZeroConfig();
  // Seeded so that a field the reader kept ("old") and a field it emptied (SIGN) can be told
  // apart.
  CopyText(cfg.szPassword, "old");
  CopyText(cfg.szSign, "stale");
  ASSERT_TRUE(m_store.GetSystemConfig(&cfg));
  EXPECT_STREQ(cfg.szUserName, "admin");
  EXPECT_STREQ(cfg.szPassword, "old");  // 16 characters do not fit: field kept
  EXPECT_STREQ(cfg.szLogServerIp, "127.0.0.1");
  EXPECT_EQ(cfg.unLogServerPort, 8080u);
  EXPECT_STREQ(cfg.szHttpLogUrl, "/log");
  EXPECT_STREQ(cfg.szSecretKey, "0123456789abcdef");
  EXPECT_STREQ(cfg.szSign, "");  // an empty value empties the field

  // Fifteen characters leave room for the terminator in the 16-byte password field, so they are
  // taken; empty log-server values and PORT=0 still read.
  m_dir.Write(
      "SystemConfig.ini",
      "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=admin\nPASSWORD=" + std::string(15, 'q') +
          "\n[LOG_SERVER]\nIP_ADDRESS=\nPORT=0\nHTTP_LOG_URL=\nAPP_KEY=\nSECRET_KEY=\nSIGN=\n");
  ASSERT_TRUE(m_store.GetSystemConfig(&cfg));
  EXPECT_EQ(std::string(cfg.szPassword), std::string(15, 'q'));
}

// Whatever is written must come back at the next start: a value the reader would cut, trim or
// skip is refused whole, with the key and the reason in the run log, and the file is untouched.
TEST_F(ConfigStoreTest, SetSystemConfigRefusesWhatWouldNotReadBack) {
  // Rewritten before each row, so every refusal is checked against the same untouched text.
  const std::string strOld =
      "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=admin\nPASSWORD=adminpw\n[LOG_SERVER]\nPORT=1\n";
  SystemConfigStruct base = ZeroConfig();
  CopyText(base.szUserName, "admin");
  CopyText(base.szPassword, "adminpw");
  struct Row {
    const char* szName;
    size_t unOffset;
    size_t unWidth;
    std::string strValue;
    const char* szLog;
  } rows[] = {
      {"16-character password", offsetof(SystemConfigStruct, szPassword), 16,
       std::string(16, 'p'), "SYSTEM_ADMINISTRATOR.PASSWORD too long (16 characters, at most 15"},
      {"32-character user name", offsetof(SystemConfigStruct, szUserName), 32,
       std::string(32, 'u'), "SYSTEM_ADMINISTRATOR.USER_NAME too long"},
      {"256-character URL", offsetof(SystemConfigStruct, szHttpLogUrl), 256,
       "/" + std::string(255, 'x'), "LOG_SERVER.HTTP_LOG_URL too long"},
      {"128-character APP_KEY", offsetof(SystemConfigStruct, szAppKey), 128,
       std::string(128, 'k'), "LOG_SERVER.APP_KEY too long"},
      {"128-character SIGN", offsetof(SystemConfigStruct, szSign), 128, std::string(128, 's'),
       "LOG_SERVER.SIGN too long"},
      {"password with an end blank", offsetof(SystemConfigStruct, szPassword), 16, "newpw ",
       "SYSTEM_ADMINISTRATOR.PASSWORD has blanks at its ends"},
      {"user name with a leading tab", offsetof(SystemConfigStruct, szUserName), 32, "\tadmin",
       "SYSTEM_ADMINISTRATOR.USER_NAME has blanks at its ends"},
      {"URL with a line end", offsetof(SystemConfigStruct, szHttpLogUrl), 256,
       "/x\r\nINJECTED=1", "LOG_SERVER.HTTP_LOG_URL holds a line end"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.szName);
    m_dir.Write("SystemConfig.ini", strOld);
    SystemConfigStruct cfg = base;
    // The value goes straight into the field's bytes, so it can fill the field to its whole width
    // with no NUL inside it; min stops the copy at the width, so the 32-character name fills
    // szUserName exactly.
    char* pField = reinterpret_cast<char*>(&cfg) + r.unOffset;
    std::memset(pField, 0, r.unWidth);
    std::memcpy(pField, r.strValue.data(), std::min(r.strValue.size(), r.unWidth));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m_store.SetSystemConfig(&cfg));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(r.szLog), std::string::npos) << out;
    EXPECT_NE(out.find("not written"), std::string::npos) << out;
    // Byte for byte: a refused write must leave the file as it was.
    EXPECT_EQ(m_dir.Read("SystemConfig.ini"), strOld);
  }
  // The longest values that fit are written and read back whole.
  SystemConfigStruct cfg = base;
  CopyText(cfg.szPassword, std::string(15, 'p').c_str());
  CopyText(cfg.szUserName, std::string(31, 'u').c_str());
  CopyText(cfg.szSign, ("a b" + std::string(124, 's')).c_str());
  SystemConfigStruct back = ZeroConfig();
  // The third argument receives the settings as read back from the new file.
  ASSERT_TRUE(m_store.SetSystemConfig(&cfg, nullptr, &back));
  EXPECT_EQ(std::string(back.szPassword), std::string(15, 'p'));
  EXPECT_EQ(std::string(back.szUserName), std::string(31, 'u'));
  EXPECT_EQ(std::string(back.szSign), "a b" + std::string(124, 's'));
}

// The write lands, or the caller hears it did not: a file the reader rejects, or one that
// cannot be replaced (its temporary name taken by a directory, which stops root as well).
// The run log tells the two apart: a file that does not parse is a read error, one that cannot
// be replaced a write error.
TEST_F(ConfigStoreTest, SetSystemConfigReportsAFileItCouldNotWrite) {
  SystemConfigStruct cfg = ZeroConfig();
  CopyText(cfg.szUserName, "root");
  CopyText(cfg.szPassword, "secret");
  const std::string strPath = m_dir.File("SystemConfig.ini");
  // An unclosed section header: the old file does not parse, so the write stops as a read error
  // before anything is replaced.
  m_dir.Write("SystemConfig.ini", "[LOG_SERVER\nPORT=1\n");
  ConfigStatus status = ConfigStatus::Ok;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_store.SetSystemConfig(&cfg, &status));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, ConfigStatus::Malformed);
  EXPECT_EQ(m_dir.Read("SystemConfig.ini"), "[LOG_SERVER\nPORT=1\n");
  EXPECT_NE(out.find("FUNCTION SetSystemConfig  LINE "), std::string::npos) << out;
  EXPECT_NE(out.find(" " + strPath + " Read Error: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Write Error"), std::string::npos) << out;

  m_dir.Write("SystemConfig.ini", "[LOG_SERVER]\nPORT=1\n");
  // A directory under the temporary name keeps the new file from being created, so the write fails
  // as a write error that names the .tmp path.
  ASSERT_EQ(::mkdir(m_dir.File("SystemConfig.ini.tmp").c_str(), 0755), 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_store.SetSystemConfig(&cfg, &status));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, ConfigStatus::Malformed);
  EXPECT_EQ(m_dir.Read("SystemConfig.ini"), "[LOG_SERVER]\nPORT=1\n");
  EXPECT_NE(out.find(" " + strPath + " Write Error: " + strPath + ".tmp: "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Read Error"), std::string::npos) << out;
  EXPECT_EQ(out.find("does not read back"), std::string::npos) << out;
  ASSERT_EQ(::rmdir(m_dir.File("SystemConfig.ini.tmp").c_str()), 0);
  // With the directory gone the same write lands, so the refusal came from the blocked name alone.
  EXPECT_TRUE(m_store.SetSystemConfig(&cfg));
}

// No write of this gateway leaves a file that reads back otherwise, but an edit from outside or
// storage that does not keep what it was given can. The caller then hears false, gets no record,
// and the file holds the old settings again.
TEST_F(ConfigStoreTest, SetSystemConfigPutsTheOldFileBackWhenItDoesNotReadBackAsWritten) {
  // The [EXTRA] section shows that the restored file is the whole old text, not the settings
  // written again.
  const std::string strOld =
      "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=root\nPASSWORD=old\n[LOG_SERVER]\nPORT=1\n"
      "SIGN=s\n[EXTRA]\nKEEP=1\n";
  struct Row {
    const char* szName;
    const char* szFound;  // what the read-back meets instead of what was written
  } rows[] = {
      {"another password", "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=root\nPASSWORD=other\n"
                           "[LOG_SERVER]\nPORT=2\nSIGN=s\n"},
      {"another port", "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=root\nPASSWORD=new\n"
                       "[LOG_SERVER]\nPORT=3\nSIGN=s\n"},
      {"an empty file", ""},
      {"a file that does not parse", "[SYSTEM_ADMINISTRATOR\nPASSWORD=new\n"},
  };
  SystemConfigStruct cfg = ZeroConfig();
  CopyText(cfg.szUserName, "root");
  CopyText(cfg.szPassword, "new");
  cfg.unLogServerPort = 2;
  CopyText(cfg.szSecretKey, "0123456789abcdef");
  CopyText(cfg.szSign, "s");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.szName);
    m_dir.Write("SystemConfig.ini", strOld);
    std::string strHookPath;
    // Runs once the file has been written, before its read-back; overwriting the file then stands
    // in for storage that does not keep what it was given.
    m_store.SetSettingsWrittenHook([&](const std::string& strPath) {
      strHookPath = strPath;
      m_dir.Write("SystemConfig.ini", r.szFound);
    });
    SystemConfigStruct back = ZeroConfig();
    // Seeded so that a record filled on failure would show.
    CopyText(back.szPassword, "untouched");
    ConfigStatus status = ConfigStatus::Ok;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m_store.SetSystemConfig(&cfg, &status, &back));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strHookPath, m_dir.File("SystemConfig.ini"));
    EXPECT_EQ(status, ConfigStatus::Malformed);
    EXPECT_STREQ(back.szPassword, "untouched");
    EXPECT_NE(out.find("FUNCTION SetSystemConfig  LINE "), std::string::npos) << out;
    EXPECT_NE(out.find(" " + strHookPath +
                       " does not read back as written: old settings put back"),
              std::string::npos)
        << out;
    // The exact old text, [EXTRA] included, is back in place.
    EXPECT_EQ(m_dir.Read("SystemConfig.ini"), strOld);
  }
  // Without the interference the same write lands.
  m_store.SetSettingsWrittenHook(nullptr);
  m_dir.Write("SystemConfig.ini", strOld);
  SystemConfigStruct back = ZeroConfig();
  ASSERT_TRUE(m_store.SetSystemConfig(&cfg, nullptr, &back));
  EXPECT_STREQ(back.szPassword, "new");
  EXPECT_EQ(back.unLogServerPort, 2u);
}

TEST_F(ConfigStoreTest, SessionLimitsTakeWholeSecondsAndRefuseTheFileOtherwise) {
  struct Row {
    const char* szName;
    const char* szFile;  // nullptr: no file at all
    uint32_t unIdle;
    uint32_t unAnswer;
    uint32_t unLogin;
    bool bRefused;  // the file is refused (the defaults stand), with a line naming the key
  } rows[] = {
      {"no file", nullptr, 60, 10, 5, false},
      {"no keys", "[LOG_SERVER]\nPORT=1\n", 60, 10, 5, false},
      {"both set", "[DEVICE]\nIDLE_TIMEOUT_S=5\n[SAMV]\nANSWER_TIMEOUT_S= 3 \n", 5, 3, 5, false},
      {"0 turns them off", "[DEVICE]\nIDLE_TIMEOUT_S=0\n[SAMV]\nANSWER_TIMEOUT_S=0\n", 0, 0, 5,
       false},
      {"the largest", "[DEVICE]\nIDLE_TIMEOUT_S=86400\n", 86400, 10, 5, false},
      {"too large", "[DEVICE]\nIDLE_TIMEOUT_S=86401\n", 60, 10, 5, true},
      {"negative", "[SAMV]\nANSWER_TIMEOUT_S=-1\n", 60, 10, 5, true},
      {"not a number", "[DEVICE]\nIDLE_TIMEOUT_S=1m\n", 60, 10, 5, true},
      {"empty", "[SAMV]\nANSWER_TIMEOUT_S=\n", 60, 10, 5, true},
      {"log-in limit", "[DEVICE]\nLOGIN_TIMEOUT_S=2\n", 60, 10, 2, false},
      {"log-in limit off", "[DEVICE]\nLOGIN_TIMEOUT_S=0\n", 60, 10, 0, false},
      {"log-in limit too large", "[DEVICE]\nLOGIN_TIMEOUT_S=86401\n", 60, 10, 5, true},
      {"malformed file", "[DEVICE\nIDLE_TIMEOUT_S=5\n", 60, 10, 5, false},
  };
  // In the last row the file does not parse, yet no _TIMEOUT_S line is expected and the status is
  // not Malformed: the defaults 60, 10 and 5 stand, as for a missing file.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.szName);
    (void)std::remove(m_dir.File("SystemConfig.ini").c_str());
    if (r.szFile != nullptr) {
      m_dir.Write("SystemConfig.ini", r.szFile);
    }
    SessionLimits limits;
    limits.unDeviceIdleTimeoutS = 7;  // overwritten: the defaults come first
    ConfigStatus eStatus = ConfigStatus::Ok;
    testing::internal::CaptureStdout();
    m_store.GetSessionLimits(&limits, &eStatus);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(limits.unDeviceIdleTimeoutS, r.unIdle);
    EXPECT_EQ(limits.unSamvAnswerTimeoutS, r.unAnswer);
    EXPECT_EQ(limits.unDeviceLoginTimeoutS, r.unLogin);
    EXPECT_EQ(eStatus == ConfigStatus::Malformed, r.bRefused);
    // A refused value shows both in the status and in a log line naming the key.
    EXPECT_EQ(strOut.find("_TIMEOUT_S value ") != std::string::npos, r.bRefused) << strOut;
  }
}

TEST_F(ConfigStoreTest, SetSystemConfigKeepsUnknownKeysAndNeverCreatesTheFile) {
  SystemConfigStruct cfg = ZeroConfig();
  CopyText(cfg.szUserName, "root");
  CopyText(cfg.szPassword, "secret");
  CopyText(cfg.szLogServerIp, "10.1.1.1");
  cfg.unLogServerPort = 9000;
  CopyText(cfg.szHttpLogUrl, "/x");
  CopyText(cfg.szSecretKey, "0123456789abcdef");
  ConfigStatus status;
  // Without a file the write does not create one: the status is Missing and the read finds
  // nothing.
  EXPECT_FALSE(m_store.SetSystemConfig(&cfg, &status));
  EXPECT_EQ(status, ConfigStatus::Missing);
  EXPECT_EQ(m_dir.Read("SystemConfig.ini"), "");

  m_dir.Write("SystemConfig.ini",
              "; comment\n[EXTRA]\nKEEP=me\n[LOG_SERVER]\nPORT=1\nOTHER=2\n");
  ASSERT_TRUE(m_store.SetSystemConfig(&cfg));
  // The comment line is gone; PORT is changed in place, OTHER and [EXTRA] stay where they were,
  // the missing LOG_SERVER keys follow at the end of their section, and the missing
  // [SYSTEM_ADMINISTRATOR] section is added at the end of the file.
  EXPECT_EQ(m_dir.Read("SystemConfig.ini"),
            "[EXTRA]\nKEEP=me\n[LOG_SERVER]\nPORT=9000\nOTHER=2\nIP_ADDRESS=10.1.1.1\n"
            "HTTP_LOG_URL=/x\nAPP_KEY=\nSECRET_KEY=0123456789abcdef\nSIGN=\n"
            "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=root\nPASSWORD=secret\n");
  SystemConfigStruct back = ZeroConfig();
  ASSERT_TRUE(m_store.GetSystemConfig(&back));
  EXPECT_STREQ(back.szUserName, "root");
  EXPECT_EQ(back.unLogServerPort, 9000u);
}

// The rewrite replaces the file whole: a reader that opened the old file keeps reading all of it
// (a rewrite in place would empty it under the reader, and a power cut would leave it torn), no
// temporary file is left behind, and a file reached through a link is replaced at its target.
TEST_F(ConfigStoreTest, SetSystemConfigReplacesTheFileWholeAndFollowsALink) {
  SystemConfigStruct cfg = ZeroConfig();
  CopyText(cfg.szUserName, "root");
  cfg.unLogServerPort = 9000;
  CopyText(cfg.szSecretKey, "0123456789abcdef");
  const std::string strOld = "[LOG_SERVER]\nPORT=1\n";
  for (bool bLinked : {false, true}) {
    SCOPED_TRACE(bLinked ? "linked file" : "plain file");
    TempDir elsewhere;
    std::string strFile = m_dir.File("SystemConfig.ini");
    std::remove(strFile.c_str());
    if (bLinked) {
      elsewhere.Write("real.ini", strOld);
      ASSERT_EQ(::symlink(elsewhere.File("real.ini").c_str(), strFile.c_str()), 0);
    } else {
      m_dir.Write("SystemConfig.ini", strOld);
    }
    // Opened before the rewrite: it still reads the whole old text afterwards only if the file was
    // replaced by a new one, not emptied and written in place.
    std::ifstream oldReader(strFile);
    // The directory where the file was replaced is synced, with the new text already in place:
    // once the change is acknowledged, a power cut cannot bring the old file back.
    const std::string strTarget = bLinked ? elsewhere.File("real.ini") : strFile;
    std::vector<std::string> arrSynced;
    // Each sync records its directory and whether the target already holds the new text, so an
    // early sync would show up as "old".
    SetDirectorySyncObserver([&](const std::string& strDir) {
      arrSynced.push_back(strDir + (ReadFile(strTarget).find("PORT=9000") != std::string::npos
                                        ? " new"
                                        : " old"));
    });
    const bool bWritten = m_store.SetSystemConfig(&cfg);
    SetDirectorySyncObserver(nullptr);
    ASSERT_TRUE(bWritten);
    // realpath resolves the link, so the synced directory expected is the target's, not the
    // link's.
    char* szReal = ::realpath(strTarget.c_str(), nullptr);
    ASSERT_NE(szReal, nullptr);
    const std::string strRealDir = DirectoryOfPath(szReal);
    std::free(szReal);
    // Synced once with the new file in place, and once more when the old file's second name,
    // kept until then, goes.
    EXPECT_EQ(arrSynced, std::vector<std::string>(2, strRealDir + " new"));
    std::string strSeen((std::istreambuf_iterator<char>(oldReader)),
                        std::istreambuf_iterator<char>());
    EXPECT_EQ(strSeen, strOld);
    EXPECT_NE(m_dir.Read("SystemConfig.ini").find("PORT=9000"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(strFile.c_str(), &st), 0);
    // The link itself survives: the new text is written at its target, not over the link.
    EXPECT_EQ(S_ISLNK(st.st_mode), bLinked);
    if (bLinked) {
      EXPECT_NE(elsewhere.Read("real.ini").find("USER_NAME=root"), std::string::npos);
    }
    // No temporary file remains, beside the link or beside its target.
    EXPECT_NE(::access((strFile + ".tmp").c_str(), F_OK), 0);
    EXPECT_NE(::access(elsewhere.File("real.ini.tmp").c_str(), F_OK), 0);
  }
}

TEST(SystemConfigLayoutTest, EncodesLittleEndianAtFixedOffsets) {
  SystemConfigStruct cfg = ZeroConfig();
  CopyText(cfg.szUserName, "admin");
  CopyText(cfg.szPassword, "pw");
  cfg.unLogServerPort = 0x01020304;
  CopyText(cfg.szSign, "S");
  // 724 bytes filled with 0xEE first, so a byte the encoder leaves unwritten would show.
  uint8_t out[724];
  std::memset(out, 0xEE, sizeof(out));
  EncodeSystemConfig(cfg, out);
  EXPECT_EQ(0, std::memcmp(out, "admin\0", 6));
  EXPECT_EQ(0, std::memcmp(out + 32, "pw\0", 3));
  const uint8_t port[4] = {4, 3, 2, 1};
  // 0x01020304 is written low byte first: 04 03 02 01 at offset 64.
  EXPECT_EQ(0, std::memcmp(out + 64, port, 4));
  EXPECT_EQ(out[596], 'S');
  // SIGN starts at 596 and its 128 bytes end at 723, the last byte of the block; "S" leaves the
  // rest of it zero.
  EXPECT_EQ(out[723], 0);
  SystemConfigStruct back;
  DecodeSystemConfig(out, &back);
  // Decoding gives back the struct byte for byte, padding included, because ZeroConfig cleared it.
  EXPECT_EQ(0, std::memcmp(&back, &cfg, sizeof(cfg)));
}

namespace {

// A file each reader takes whole; VELM_PORT1=0 is a management port written out as off.
constexpr char kFullSamv[] =
    "[IP_LIST]\nSAMV_COUNT=2\nIP0=10.0.0.1\nPORT0=6000\nVELM_PORT0=6100\nIP1=10.0.0.2\n"
    "PORT1=6001\nVELM_PORT1=0\n";
constexpr char kFullSystem[] =
    "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=admin\nPASSWORD=admin123\n[LOG_SERVER]\n"
    "IP_ADDRESS=127.0.0.1\nPORT=16200\nHTTP_LOG_URL=/card/log\nAPP_KEY=k\n"
    "SECRET_KEY=0123456789abcdef\nSIGN=s\n";
// The second slot, with an empty password and account number 0, still reads as a whole slot.
constexpr char kFullUsers[] =
    "[USER_LIST]\nUSER_COUNT=2\nPASSWORD_0=pass1001\nACCOUNT_NO_0=1001\nTYPE_0=0\nPASSWORD_1=\n"
    "ACCOUNT_NO_1=0\nTYPE_1=0\n";

// strText with its line that starts with strFrom replaced by strTo ("" drops the line); strTo
// is appended when no line starts so.
std::string Edit(std::string strText, const std::string& strFrom, const std::string& strTo) {
  // Finds the last line that starts with strFrom; a text that itself starts with strFrom edits its
  // first line instead. Because the match needs a line start, Edit(kFullSamv, "PORT1=", "") drops
  // "PORT1=6001\n" and leaves "VELM_PORT1=0".
  size_t unAt = strText.rfind("\n" + strFrom, std::string::npos);
  unAt = strText.compare(0, strFrom.size(), strFrom) == 0 ? 0
         : unAt == std::string::npos                      ? unAt
                                                          : unAt + 1;
  if (unAt == std::string::npos) {
    return strText + strTo + "\n";
  }
  const size_t unEnd = strText.find('\n', unAt);
  return strText.replace(unAt, unEnd + 1 - unAt, strTo.empty() ? "" : strTo + "\n");
}

}  // namespace

// A file cut short at a line end, or a number out of its range, must never run on what is left:
// each reader refuses it with one line naming the file, the section and the key (or the value),
// while what a file may leave out (a count of 0, port 0 written out, keys added by later
// versions) still reads.
TEST_F(ConfigStoreTest, FilesCutShortOrOutOfRangeAreRefusedNamingTheKey) {
  struct Case {
    const char* szName;
    const char* szFile;
    std::string strText;
    std::string strRefusal;  // what the run log says; "" when the file reads
  };
  const std::vector<Case> kCases = {
      {"every module key", "SamvList.ini", kFullSamv, ""},
      {"no modules", "SamvList.ini", "[IP_LIST]\nSAMV_COUNT=0\n", ""},
      {"the count cut off", "SamvList.ini", "; modules\n[IP_LIST]\n",
       "SamvList.ini [IP_LIST] SAMV_COUNT is missing"},
      {"a count above its modules", "SamvList.ini", Edit(kFullSamv, "SAMV_COUNT=", "SAMV_COUNT=8"),
       "SamvList.ini [IP_LIST] IP2 is missing"},
      {"a port cut off", "SamvList.ini", Edit(kFullSamv, "PORT1=", ""),
       "SamvList.ini [IP_LIST] PORT1 is missing"},
      {"the last key cut off", "SamvList.ini", Edit(kFullSamv, "VELM_PORT1=", ""),
       "SamvList.ini [IP_LIST] VELM_PORT1 is missing"},
      {"module port 0", "SamvList.ini", Edit(kFullSamv, "PORT0=", "PORT0=0"),
       "SamvList.ini IP_LIST.PORT0 value 0 is out of range: 1 to 65535"},
      {"module port above 16 bits", "SamvList.ini", Edit(kFullSamv, "PORT0=", "PORT0=70000"),
       "SamvList.ini IP_LIST.PORT0 value 70000 is out of range: 1 to 65535"},
      {"management port above 16 bits", "SamvList.ini",
       Edit(kFullSamv, "VELM_PORT1=", "VELM_PORT1=65536"),
       "SamvList.ini IP_LIST.VELM_PORT1 value 65536 is out of range: 0 to 65535"},

      {"every settings key", "SystemConfig.ini", kFullSystem, ""},
      {"no log server, written out", "SystemConfig.ini", Edit(kFullSystem, "PORT=", "PORT=0"), ""},
      {"a key AES cannot use still starts", "SystemConfig.ini",
       Edit(kFullSystem, "SECRET_KEY=", "SECRET_KEY=short"), ""},
      {"the largest port", "SystemConfig.ini", Edit(kFullSystem, "PORT=", "PORT=65535"), ""},
      {"later keys at their bounds", "SystemConfig.ini",
       std::string(kFullSystem) +
           "ANSWER_TIMEOUT_S=1000000\nTLS=0\n[SPOOL]\nMAX_MB=1\n"
           "[DEVICE]\nIDLE_TIMEOUT_S=86400\nLOGIN_TIMEOUT_S=0\n[SAMV]\nANSWER_TIMEOUT_S=0\n"
           "CHECK_INTERVAL_S=86400\n[SECURITY]\nMAX_FAILURES=1000\nLOCKOUT_S=3600\n[STATUS]\n"
           "MAX_RECORD_AGE_S=604800\nMAX_TURNED_AWAY_S=0\n",
       ""},
      {"only the comment header", "SystemConfig.ini", "; settings\n; more\n",
       "SystemConfig.ini [SYSTEM_ADMINISTRATOR] USER_NAME is missing"},
      {"no [LOG_SERVER] section", "SystemConfig.ini",
       "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=admin\nPASSWORD=admin123\n",
       "SystemConfig.ini [LOG_SERVER] IP_ADDRESS is missing"},
      {"the port cut off", "SystemConfig.ini", Edit(kFullSystem, "PORT=", ""),
       "SystemConfig.ini [LOG_SERVER] PORT is missing"},
      {"the last key cut off", "SystemConfig.ini", Edit(kFullSystem, "SIGN=", ""),
       "SystemConfig.ini [LOG_SERVER] SIGN is missing"},
      {"the password cut off", "SystemConfig.ini", Edit(kFullSystem, "PASSWORD=", ""),
       "SystemConfig.ini [SYSTEM_ADMINISTRATOR] PASSWORD is missing"},
      {"log server port above 16 bits", "SystemConfig.ini",
       Edit(kFullSystem, "PORT=", "PORT=81736"),
       "SystemConfig.ini LOG_SERVER.PORT value 81736 is out of range: 0 to 65535"},
      {"log server port 65536", "SystemConfig.ini", Edit(kFullSystem, "PORT=", "PORT=65536"),
       "SystemConfig.ini LOG_SERVER.PORT value 65536 is out of range: 0 to 65535"},
      {"an answer time-out of 0", "SystemConfig.ini",
       std::string(kFullSystem) + "ANSWER_TIMEOUT_S=0\n",
       "SystemConfig.ini LOG_SERVER.ANSWER_TIMEOUT_S value 0 is out of range: 1 to 1000000"},
      {"TLS neither 0 nor 1", "SystemConfig.ini", std::string(kFullSystem) + "TLS=2\n",
       "SystemConfig.ini LOG_SERVER.TLS value 2 is out of range: 0 to 1"},
      {"a spool bound of 0", "SystemConfig.ini", std::string(kFullSystem) + "[SPOOL]\nMAX_MB=0\n",
       "SystemConfig.ini SPOOL.MAX_MB value 0 is out of range: 1 to 1000000"},
      {"an idle limit above a day", "SystemConfig.ini",
       std::string(kFullSystem) + "[DEVICE]\nIDLE_TIMEOUT_S=86401\n",
       "SystemConfig.ini DEVICE.IDLE_TIMEOUT_S value 86401 is out of range: 0 to 86400"},
      {"a lockout above an hour", "SystemConfig.ini",
       std::string(kFullSystem) + "[SECURITY]\nLOCKOUT_S=3601\n",
       "SystemConfig.ini SECURITY.LOCKOUT_S value 3601 is out of range: 1 to 3600"},
      {"a record age of 0", "SystemConfig.ini",
       std::string(kFullSystem) + "[STATUS]\nMAX_RECORD_AGE_S=0\n",
       "SystemConfig.ini STATUS.MAX_RECORD_AGE_S value 0 is out of range: 1 to 604800"},
      {"a module check above a day", "SystemConfig.ini",
       std::string(kFullSystem) + "[SAMV]\nCHECK_INTERVAL_S=86401\n",
       "SystemConfig.ini SAMV.CHECK_INTERVAL_S value 86401 is out of range: 0 to 86400"},
      {"a turned-away limit above a week", "SystemConfig.ini",
       std::string(kFullSystem) + "[STATUS]\nMAX_TURNED_AWAY_S=604801\n",
       "SystemConfig.ini STATUS.MAX_TURNED_AWAY_S value 604801 is out of range: 0 to 604800"},
      {"a later number that is no number", "SystemConfig.ini",
       std::string(kFullSystem) + "[SECURITY]\nMAX_FAILURES=five\n",
       "SystemConfig.ini SECURITY.MAX_FAILURES value \"five\" is not a number"},

      {"every account key", "UserList.ini", kFullUsers, ""},
      {"no accounts", "UserList.ini", "[USER_LIST]\nUSER_COUNT=0\n", ""},
      {"the count cut off", "UserList.ini", "; accounts\n[USER_LIST]\n",
       "UserList.ini [USER_LIST] USER_COUNT is missing"},
      {"cut after a password", "UserList.ini", "[USER_LIST]\nUSER_COUNT=2\nPASSWORD_0=pass1001\n",
       "UserList.ini [USER_LIST] ACCOUNT_NO_0 is missing"},
      {"the last type cut off", "UserList.ini", Edit(kFullUsers, "TYPE_1=", ""),
       "UserList.ini [USER_LIST] TYPE_1 is missing"},
      {"a count above its slots", "UserList.ini", Edit(kFullUsers, "USER_COUNT=", "USER_COUNT=3"),
       "UserList.ini [USER_LIST] PASSWORD_2 is missing"},
      {"an account number above 32 bits", "UserList.ini",
       Edit(kFullUsers, "ACCOUNT_NO_0=", "ACCOUNT_NO_0=4294967296"),
       "UserList.ini USER_LIST.ACCOUNT_NO_0 value \"4294967296\" is not a number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.szFile) + ": " + c.szName);
    m_dir.Write(c.szFile, c.strText);
    ConfigStatus eStatus = ConfigStatus::Ok;
    testing::internal::CaptureStdout();
    // Each case runs every reader of its file, so a key that one reader takes but another refuses
    // is caught.
    if (std::string(c.szFile) == "SamvList.ini") {
      (void)m_store.BuildSamvResourceList(&m_list, &eStatus);
    } else if (std::string(c.szFile) == "UserList.ini") {
      std::vector<UserStruct*> arrUsers;
      UserPasswordMap mapPasswords;
      (void)m_store.BuildUserList(&arrUsers, &mapPasswords, &eStatus);
      for (UserStruct* p : arrUsers) {
        delete p;
      }
    } else {
      SystemConfigStruct cfg = ZeroConfig();
      // The five settings readers all read SystemConfig.ini; any of them may refuse a key.
      ConfigStatus arrStatus[5];
      (void)m_store.GetSystemConfig(&cfg, &arrStatus[0]);
      GatewaySettings stSettings;
      (void)m_store.GetGatewaySettings(&stSettings, &arrStatus[1]);
      SessionLimits stLimits;
      m_store.GetSessionLimits(&stLimits, &arrStatus[2]);
      SecuritySettings stSecurity;
      m_store.GetSecuritySettings(&stSecurity, &arrStatus[3]);
      StatusSettings stStatus;
      m_store.GetStatusSettings(&stStatus, &arrStatus[4]);
      for (ConfigStatus e : arrStatus) {
        // Keeps the last status that is not Ok, so the case counts as Ok only when all five
        // readers say Ok.
        eStatus = e == ConfigStatus::Ok ? eStatus : e;
      }
    }
    const std::string strOut = testing::internal::GetCapturedStdout();
    if (c.strRefusal.empty()) {
      EXPECT_EQ(eStatus, ConfigStatus::Ok) << strOut;
      // A file that reads writes nothing to the run log.
      EXPECT_EQ(strOut, "");
    } else {
      EXPECT_EQ(eStatus, ConfigStatus::Malformed) << strOut;
      // The log names the file with the directory's path in front, followed by the section and the
      // key, or the value.
      EXPECT_NE(strOut.find(m_dir.Path() + c.strRefusal), std::string::npos) << strOut;
    }
    // Freed on each pass; the fixture's destructor would only see the entries of the last case.
    for (SamvServerEntry* p : m_list) {
      delete p;
    }
    m_list.clear();
  }
}

TEST_F(ConfigStoreTest, TheCountOfARefusedModuleListIsNeverTakenHalfWay) {
  m_dir.Write("SamvList.ini", Edit(kFullSamv, "VELM_PORT1=", ""));
  ConfigStatus eStatus = ConfigStatus::Ok;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_store.BuildSamvResourceList(&m_list, &eStatus));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(eStatus, ConfigStatus::Malformed);
  // The first module is whole, yet the list stays empty: the file is taken all or nothing.
  EXPECT_TRUE(m_list.empty()) << "not even the first, whole module";
}

// A device's write (command 81) of a value out of its range, or of a key that AES cannot use
// while records go to a log server, is refused before the file is touched, naming the field.
TEST_F(ConfigStoreTest, SetSystemConfigRefusesAPortAbove16BitsAndAKeyAesCannotUse) {
  m_dir.Write("SystemConfig.ini", kFullSystem);
  SystemConfigStruct cfg = ZeroConfig();
  // Read from the file, so each case changes only the port and the key.
  ASSERT_TRUE(m_store.GetSystemConfig(&cfg));
  struct Case {
    const char* szName;
    uint32_t unPort;
    std::string strKey;
    std::string strRefusal;  // "" when written
  } kCases[] = {
      {"port above 16 bits", 70000, "0123456789abcdef",
       "LOG_SERVER.PORT 70000 is not a port up to 65535: not written"},
      {"port 65536", 65536, "0123456789abcdef",
       "LOG_SERVER.PORT 65536 is not a port up to 65535: not written"},
      {"a short key", 16200, "short",
       "LOG_SERVER.SECRET_KEY is 5 characters long, AES needs 16, 24 or 32: not written"},
      {"no key", 16200, "",
       "LOG_SERVER.SECRET_KEY is 0 characters long, AES needs 16, 24 or 32: not written"},
      {"a 24-character key", 16200, std::string(24, 'k'), ""},
      {"no key and no log server", 0, "", ""},
      {"the largest port", 65535, std::string(32, 'k'), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    // Taken again for each case, since the accepted cases rewrite the file.
    const std::string strBefore = m_dir.Read("SystemConfig.ini");
    SystemConfigStruct stNew = cfg;
    // A key must be 16, 24 or 32 characters long only while a log server is set: port 0 with no
    // key is written.
    stNew.unLogServerPort = c.unPort;
    CopyText(stNew.szSecretKey, c.strKey.c_str());
    testing::internal::CaptureStdout();
    const bool bWritten = m_store.SetSystemConfig(&stNew);
    const std::string strOut = testing::internal::GetCapturedStdout();
    if (c.strRefusal.empty()) {
      EXPECT_TRUE(bWritten) << strOut;
      continue;
    }
    EXPECT_FALSE(bWritten);
    EXPECT_NE(strOut.find("FUNCTION SetSystemConfig  LINE "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find(c.strRefusal), std::string::npos) << strOut;
    EXPECT_EQ(m_dir.Read("SystemConfig.ini"), strBefore) << "the file is untouched";
  }
}
