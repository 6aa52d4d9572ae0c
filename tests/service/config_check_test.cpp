// The configuration check: each kind of fault found, with its file and line, and told apart as
// what stops a start (error) or what the gateway runs with (warning).
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/run_log.h"
#include "core/data_switch.h"
#include "service/config_check.h"
#include "support/test_util.h"

namespace {

constexpr char kSamv[] =
    "[IP_LIST]\nSAMV_COUNT=2\nIP0=127.0.0.1\nPORT0=16000\nVELM_PORT0=16100\n"
    "IP1=127.0.0.1\nPORT1=16001\nVELM_PORT1=16101\n";
constexpr char kSystem[] =
    "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=admin\nPASSWORD=Site-Admin-7\n"
    "[LOG_SERVER]\nIP_ADDRESS=127.0.0.1\nPORT=16200\nHTTP_LOG_URL=/card/log\nAPP_KEY=k\n"
    "SECRET_KEY=site-key-4f9a2c1\nSIGN=s\nTLS=0\n"
    "[SPOOL]\nDIR=spool\n"
    "[DEVICE]\nALLOW=\n"
    "[SECURITY]\nLOCKOUT_S=60\n"
    "[STATUS]\nLISTEN=127.0.0.1:8480\n";
// This is the smallest user list the table treats as clean: one account, with its password,
// account number and type.
constexpr char kUsers[] =
    "[USER_LIST]\nUSER_COUNT=1\nPASSWORD_0=pass1001\nACCOUNT_NO_0=1001\nTYPE_0=0\n";

// kText with the line that starts with strFrom replaced by strTo (appended when none does).
std::string With(std::string strText, const std::string& strFrom, const std::string& strTo) {
  const size_t unAt = strText.find(strFrom);
  if (unAt == std::string::npos) {
    // Appending relies on the text already ending in a newline, which all three baselines do.
    return strText + strTo + "\n";
  }
  // The replaced span stops before the newline, so the line count and later line numbers stay put;
  // an strTo holding its own "\n", as in the CA_FILE row, adds one line. With strTo empty, the
  // line stays as a blank line.
  return strText.replace(unAt, strText.find('\n', unAt) - unAt, strTo);
}

// Each row pairs three file texts with the first problem expected and how many problems the check
// should report in all.
struct CheckCase {
  const char* szName;
  std::string strSamv;  // a file's text; kNoFile leaves the file out
  std::string strSystem;
  std::string strUsers;
  std::string strExpected;  // the first problem, as printed; "" for none
  size_t unProblems = 1;    // how many there are (all errors or all warnings, as the first)
};

// Stands for a file that is not there.
const char kNoFile[] = "(no file)";

// The three files are written under the names the check reads; any text equal to kNoFile is
// skipped, so that file is absent. An empty string still writes an empty file.
void WriteFiles(TempDir& dir, const CheckCase& c) {
  const std::pair<const char*, const std::string*> arrFiles[] = {{"SamvList.ini", &c.strSamv},
                                                                 {"SystemConfig.ini", &c.strSystem},
                                                                 {"UserList.ini", &c.strUsers}};
  for (const auto& file : arrFiles) {
    if (*file.second != kNoFile) {
      dir.Write(file.first, *file.second);
    }
  }
}

// A fresh vector is returned on each call, so the start-up test can append its own row without
// touching this test's cases.
std::vector<CheckCase> CheckCases() {
  return {
      {"the bundled kind of configuration", kSamv, kSystem, kUsers, ""},
      {"an unmatched bracket", With(kSamv, "IP1=", "[IP_LIST"), kSystem, kUsers,
       "SamvList.ini:6: error: Read Error: unmatched '['"},
      {"a count that is not a number", With(kSamv, "SAMV_COUNT=", "SAMV_COUNT=2 ; two"), kSystem,
       kUsers, "SamvList.ini:2: error: IP_LIST.SAMV_COUNT value \"2 ; two\" is not a number"},
      {"a host name for a module", With(kSamv, "IP1=", "IP1=decoder.local"), kSystem, kUsers,
       "SamvList.ini:6: warning: IP_LIST.IP1: \"decoder.local\" is not a dotted quad: module 1 "
       "cannot be reached"},
      {"a module address that is not UTF-8", With(kSamv, "IP1=", "IP1=10.0.0.\xff\xc3("), kSystem,
       kUsers,
       "SamvList.ini:6: warning: IP_LIST.IP1: \"10.0.0.\\xff\\xc3(\" is not valid UTF-8: the status "
       "page and /metrics show it with U+FFFD in place of each bad byte",
       2},  // and it is no dotted quad either
      {"a port out of range", With(kSamv, "PORT0=", "PORT0=70000"), kSystem, kUsers,
       "SamvList.ini:4: error: IP_LIST.PORT0 value 70000 is out of range: 1 to 65535"},
      {"a module list cut short", With(kSamv, "SAMV_COUNT=", "SAMV_COUNT=8"), kSystem, kUsers,
       "SamvList.ini: error: [IP_LIST] IP2 is missing"},
      {"the log server's port cut off", kSamv, With(kSystem, "PORT=", ""), kUsers,
       "SystemConfig.ini: error: [LOG_SERVER] PORT is missing"},
      {"no [LOG_SERVER] section", kSamv,
       "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=admin\nPASSWORD=admin123\n[LOG_SERVER]\n", kUsers,
       "SystemConfig.ini: error: [LOG_SERVER] IP_ADDRESS is missing", 6},
      {"no module list", kNoFile, kSystem, kUsers, "SamvList.ini: warning: Not Exist!"},
      {"no settings", kSamv, kNoFile, kUsers, "SystemConfig.ini: warning: Not Exist!"},
      {"a log server port above 16 bits", kSamv, With(kSystem, "PORT=", "PORT=70000"), kUsers,
       "SystemConfig.ini:6: error: LOG_SERVER.PORT value 70000 is out of range: 0 to 65535"},
      {"accounts cut after a password", kSamv, kSystem,
       "[USER_LIST]\nUSER_COUNT=1\nPASSWORD_0=pass1001\n",
       "UserList.ini: error: [USER_LIST] ACCOUNT_NO_0 is missing"},
      {"no log server", kSamv, With(kSystem, "PORT=", "PORT=0"), kUsers,
       "SystemConfig.ini:6: warning: LOG_SERVER.PORT: 0: no log server is configured, no card "
       "record is kept"},
      {"a host name for the log server", kSamv,
       With(kSystem, "IP_ADDRESS=", "IP_ADDRESS=logs.local"), kUsers,
       "SystemConfig.ini:5: warning: LOG_SERVER.IP_ADDRESS: \"logs.local\" is not an IPv4 "
       "address (names are never looked up): no card record can be delivered"},
      {"a key AES cannot use", kSamv, With(kSystem, "SECRET_KEY=", "SECRET_KEY=0123456789abcde"),
       kUsers,
       "SystemConfig.ini:9: warning: LOG_SERVER.SECRET_KEY: 15 characters long, AES needs 16, 24 "
       "or 32: card records are held, not sent"},
      {"no module", "[IP_LIST]\nSAMV_COUNT=0\n", kSystem, kUsers,
       "SamvList.ini:2: warning: IP_LIST.SAMV_COUNT: 0: no module is configured, every reader "
       "gets the busy reply"},
      {"no administrator password", kSamv, With(kSystem, "PASSWORD=", "PASSWORD="), kUsers,
       "SystemConfig.ini:3: warning: SYSTEM_ADMINISTRATOR.PASSWORD: empty: every administration "
       "command is refused"},
      {"the sample administrator password", kSamv, With(kSystem, "PASSWORD=", "PASSWORD=admin123"),
       kUsers,
       "SystemConfig.ini:3: warning: SYSTEM_ADMINISTRATOR.PASSWORD: is the password of the sample "
       "files"},
      {"the sample record key", kSamv,
       With(kSystem, "SECRET_KEY=", "SECRET_KEY=0123456789abcdef"), kUsers,
       "SystemConfig.ini:9: warning: LOG_SERVER.SECRET_KEY: is the key of the sample files"},
      {"no account", kSamv, kSystem, "[USER_LIST]\nUSER_COUNT=0\n",
       "UserList.ini:2: warning: USER_LIST.USER_COUNT: no account may log in: every card read is "
       "refused"},
      {"a device allow list that does not read", kSamv,
       With(kSystem, "ALLOW=", "ALLOW=10.0.0.0/40"), kUsers,
       "SystemConfig.ini:15: error: DEVICE.ALLOW: "},
      {"a lockout out of range", kSamv, With(kSystem, "LOCKOUT_S=", "LOCKOUT_S=0"), kUsers,
       "SystemConfig.ini:17: error: SECURITY.LOCKOUT_S value 0 is out of range: 1 to 3600"},
      {"a status address that does not read", kSamv,
       With(kSystem, "LISTEN=", "LISTEN=localhost:8480"), kUsers,
       "SystemConfig.ini:19: warning: STATUS.LISTEN: \"localhost\" is not an IPv4 address: the "
       "gateway runs without its status listener"},
      {"TLS with a CA file that is not there", kSamv,
       With(With(kSystem, "TLS=", "TLS=1"), "[SPOOL]", "CA_FILE=/nonexistent/ca.pem\n[SPOOL]"),
       kUsers, "SystemConfig.ini:12: warning: LOG_SERVER.CA_FILE: CA file /nonexistent/ca.pem"},
      {"a spool that cannot be made", kSamv, With(kSystem, "DIR=", "DIR=/dev/null/spool"), kUsers,
       "SystemConfig.ini:13: warning: SPOOL.DIR: /dev/null/spool does not exist and cannot be "
       "made in /dev/null"},
      {"a password too long", kSamv, kSystem,
       With(kUsers, "PASSWORD_0=", "PASSWORD_0=" + std::string(20, 'p')),
       "UserList.ini:3: warning: PASSWORD_0 of account 1001 is longer than 16 characters",
       2},  // and then no account is left
  };
}

}  // namespace

TEST(ConfigCheckTest, FindsEachFaultWithItsFileAndLine) {
  const std::vector<CheckCase> kCases = CheckCases();
  for (const CheckCase& c : kCases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    WriteFiles(dir, c);
    // Each row gets its own temporary directory, so no file from an earlier row is read here.
    const std::vector<ConfigProblem> arrProblems = CheckConfiguration(dir.Path());
    std::string strAll;
    // Every problem is joined into one text, so a failing expectation prints them all.
    for (const ConfigProblem& problem : arrProblems) {
      strAll += ConfigProblemText(problem) + "\n";
    }
    if (c.strExpected.empty()) {
      EXPECT_TRUE(arrProblems.empty()) << strAll;
      continue;
    }
    // The count is an ASSERT so that arrProblems[0] below is in range.
    ASSERT_EQ(arrProblems.size(), c.unProblems) << strAll;
    // Only a prefix is compared. Messages whose tail may vary, such as the DEVICE.ALLOW parse
    // detail or the CA file reason, are matched by their start.
    EXPECT_EQ(ConfigProblemText(arrProblems[0]).compare(0, c.strExpected.size(), c.strExpected), 0)
        << strAll;
    for (const ConfigProblem& problem : arrProblems) {
      // All problems in one row must share the first one's severity, which the table's unProblems
      // field assumes.
      EXPECT_EQ(problem.bError, arrProblems[0].bError) << strAll;
    }
    // File problems name only the file, never the directory. The missing-directory test below is
    // the one place the full path appears.
    EXPECT_EQ(strAll.find(dir.Path()), std::string::npos) << "the path is said once, by the caller";
  }
}

// Whatever the check passes, start-up runs; whatever it calls an error, start-up refuses. Each
// case of the table above, and a directory that is not there, side by side.
TEST(ConfigCheckTest, StartUpRunsExactlyWhatTheCheckPasses) {
  std::vector<CheckCase> arrCases = CheckCases();
  // With no file at all, the check reports warnings but no error, so start-up must still run.
  arrCases.push_back({"no file at all", kNoFile, kNoFile, kNoFile, ""});
  for (const CheckCase& c : arrCases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    WriteFiles(dir, c);
    // Each case is also tried against a subdirectory that does not exist. There the check reports
    // a directory error, so start-up must refuse as well.
    for (const std::string& strDirectory : {dir.Path(), dir.Path() + "not-there/"}) {
      size_t unErrors = 0;
      // Only errors are counted, because warnings must not stop start-up.
      for (const ConfigProblem& problem : CheckConfiguration(strDirectory)) {
        unErrors += problem.bError ? 1 : 0;
      }
      std::vector<std::string> arrLog;
      bool bStarted = false;
      {
        // The run log goes into arrLog while the capture lives. The braces end both the capture
        // and the switch before the checks that follow.
        const CRunLogCapture capture(&arrLog);
        DataSwitch ds(strDirectory, 0);
        bStarted = ds.DataSwitchInit(true);
        if (bStarted) {
          // The accept thread ends before the switch goes: it uses the socket the switch closes.
          ds.StopAccepting();
          // Polling until no thread of the switch is left keeps ds from being destroyed under
          // running threads.
          EXPECT_TRUE(WaitFor([&] { return ds.ThreadCount() == 0; }));
        }
      }
      // Start-up must succeed exactly when the check found zero errors.
      EXPECT_EQ(bStarted, unErrors == 0) << strDirectory << " " << unErrors << " error(s)";
      if (!bStarted) {
        // On refusal, the last run-log line must say "not started"; arrLog.back() needs at least
        // one line to have been logged.
        EXPECT_NE(arrLog.back().find("not started"), std::string::npos) << arrLog.back();
      }
    }
  }
}

TEST(ConfigCheckTest, ADirectoryThatIsNotThereIsAnError) {
  TempDir dir;
  // The path is nested two levels inside the temporary directory, so neither level exists.
  const std::vector<ConfigProblem> arrProblems = CheckConfiguration(dir.Path() + "etc/cardgate/");
  ASSERT_EQ(arrProblems.size(), 1u);
  EXPECT_TRUE(arrProblems[0].bError);
  // Unlike file problems, this message carries the full directory path, prefixed by
  // "configuration".
  EXPECT_EQ(ConfigProblemText(arrProblems[0]),
            "configuration: error: directory " + dir.Path() + "etc/cardgate/ does not exist");
}

TEST(ConfigCheckTest, AMissingFileIsAWarningAndTheRunLogIsBackAfterwards) {
  TempDir dir;
  // SamvList.ini is left out on purpose; its absence is a warning, so the count stays at one.
  dir.Write("SystemConfig.ini", kSystem);
  dir.Write("UserList.ini", kUsers);
  const std::vector<ConfigProblem> arrProblems = CheckConfiguration(dir.Path());
  ASSERT_EQ(arrProblems.size(), 1u);
  EXPECT_EQ(ConfigProblemText(arrProblems[0]), "SamvList.ini: warning: Not Exist!");
  // This uses googletest's internal stdout capture to see whether WriteLog prints to stdout once
  // CheckConfiguration has returned.
  testing::internal::CaptureStdout();
  WriteLog("after the check");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("after the check"), std::string::npos);
}
