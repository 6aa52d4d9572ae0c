// The spool and the INI writes on a full or failing disk, and across a power cut that keeps
// only what was synced: no record whose write was taken as done is lost, a failed sync is never
// taken as success, and a settings file holds its old or its new content, whole.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "config/config_store.h"
#include "decodelog/decode_log_queue.h"
#include "forget_fs.h"
#include "support/test_util.h"

namespace {

DecodeLogRecord MakeRecord(uint32_t unAccount) {
  DecodeLogRecord record;
  std::memset(&record, 0, sizeof(record));
  record.unAccountNo = unAccount;
  std::memcpy(record.szDeviceIp, "10.0.0.9", 9);
  record.unSamvDataLength = 288;
  for (uint32_t i = 0; i < 288; ++i) {
    record.arrSamvData[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return record;
}

// The accounts of the records a queue opened on the spool finds there, oldest first. The
// records taken stay in their files.
std::vector<uint32_t> AccountsAfterStart(const std::string& strSpool) {
  CDecodeLogQueue queue;
  queue.Open(strSpool, 1u << 20);
  std::vector<uint32_t> arrAccounts;
  std::unique_ptr<DecodeLogRecord> upRecord(new DecodeLogRecord);
  uint64_t unTicket = 0;
  while (queue.Take(&unTicket, upRecord.get())) {
    arrAccounts.push_back(upRecord->unAccountNo);
  }
  return arrAccounts;
}

using DiskFaultTest = ForgetFsFixture;

}  // namespace

// A spool that cannot take a record keeps it in memory, and writes it to a file anew once the
// disk takes writes again; only then does it survive a power cut.
TEST_F(DiskFaultTest, ARecordTheSpoolCannotTakeIsKeptAndWrittenAnewLater) {
  struct Row {
    const char* szName;
    const char* szFault;
    int nErrno;  // what the status shows as the cause
  } const rows[] = {
      {"full disk", "fail write ENOSPC 1", ENOSPC},
      {"failing disk", "fail write EIO 1", EIO},
      {"failed fsync of the file", "fail fsync EIO 1", EIO},
      {"failed fsync of the directory after the rename", "fail fsync EIO 2", EIO},
      {"failed rename", "fail rename EIO 1", EIO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    const std::string strSpool = Path(std::string("spool-") + std::to_string(&row - rows));
    std::unique_ptr<CDecodeLogQueue> upQueue(new CDecodeLogQueue);
    upQueue->Open(strSpool, 1u << 20);
    ASSERT_TRUE(upQueue->Durable());  // the new directory is on storage too
    ASSERT_TRUE(upQueue->Push(MakeRecord(1)));
    ASSERT_EQ(m_upFs->Command(row.szFault), "ok");
    ASSERT_TRUE(upQueue->Push(MakeRecord(2)));  // the reader still gets its answer
    ASSERT_EQ(m_upFs->Command("clear"), "ok");
    EXPECT_TRUE(upQueue->WriteFailing());
    EXPECT_EQ(upQueue->WriteError(), row.nErrno);
    EXPECT_EQ(upQueue->Size(), 2u);
    EXPECT_EQ(upQueue->Spooled(), 1u);
    // A power cut now loses the record held in memory, and nothing else: the failed write
    // left no file that a restart would take for it.
    Cut();
    EXPECT_EQ(AccountsAfterStart(strSpool), std::vector<uint32_t>({1})) << row.szName;
    // Once the disk takes writes again the held record is written, and survives a cut.
    ASSERT_TRUE(upQueue->Push(MakeRecord(3)));
    EXPECT_FALSE(upQueue->WriteFailing());
    EXPECT_EQ(upQueue->WriteError(), 0);
    EXPECT_EQ(upQueue->SpoolHeldRecords(16), 1u);
    EXPECT_EQ(upQueue->Spooled(), upQueue->Size());
    upQueue.reset();
    Cut();
    EXPECT_EQ(AccountsAfterStart(strSpool), std::vector<uint32_t>({1, 2, 3})) << row.szName;
  }
}

// An 81 or 82 write that cannot be made durable is refused and leaves the old file whole; one
// that can holds across a power cut.
TEST_F(DiskFaultTest, AnIniWriteThatCannotBeMadeDurableIsRefusedWithTheOldFileInPlace) {
  const std::string strFile = Path("SystemConfig.ini");
  boost::property_tree::ptree treeOld, treeNew;
  treeOld.put("LOG_SERVER.PORT", "8080");
  treeNew.put("LOG_SERVER.PORT", "9090");
  WriteIniFile(strFile, treeOld);
  const std::string strOld = Get("SystemConfig.ini");
  ASSERT_NE(strOld.find("8080"), std::string::npos);
  struct Row {
    const char* szName;
    const char* szFault;
  } const rows[] = {
      {"full disk", "fail write ENOSPC 1"},
      {"failed fsync of the file", "fail fsync EIO 1"},
      {"failed rename", "fail rename EIO 1"},
      {"failed fsync of the directory", "fail fsync EIO 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    ASSERT_EQ(m_upFs->Command(row.szFault), "ok");
    EXPECT_THROW(WriteIniFile(strFile, treeNew), std::system_error);
    ASSERT_EQ(m_upFs->Command("clear"), "ok");
    EXPECT_EQ(Get("SystemConfig.ini"), strOld);
    Cut();
    EXPECT_EQ(Get("SystemConfig.ini"), strOld);
  }
  WriteIniFile(strFile, treeNew);
  Cut();
  EXPECT_NE(Get("SystemConfig.ini").find("9090"), std::string::npos);
  EXPECT_EQ(Get("SystemConfig.ini.prev"), "<absent>");
  EXPECT_EQ(Get("SystemConfig.ini.tmp"), "<absent>");
}

// A record file the disk fails to read at start-up is set aside; the others go out.
TEST_F(DiskFaultTest, ASpoolFileThatCannotBeReadAtStartIsSetAsideAndTheOthersGo) {
  const std::string strSpool = Path("spool");
  {
    CDecodeLogQueue queue;
    queue.Open(strSpool, 1u << 20);
    for (uint32_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(queue.Push(MakeRecord(i)));
    }
  }
  ASSERT_EQ(m_upFs->Command("fail read EIO 1"), "ok");
  EXPECT_EQ(AccountsAfterStart(strSpool), std::vector<uint32_t>({2, 3}));
  struct stat st;
  EXPECT_EQ(::stat(Path("spool/bad").c_str(), &st), 0);
}
