// The record file format, the durable queue and the reading of the log server's answer.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "config/byte_io.h"
#include "config/directory_sync.h"
#include "decodelog/decode_log_queue.h"
#include "decodelog/log_upload.h"
#include "decodelog/spool_record.h"
#include "support/test_util.h"

namespace {

DecodeLogRecord MakeRecord(uint32_t unAccount, uint32_t unDataLength) {
  DecodeLogRecord record;
  std::memset(&record, 0, sizeof(record));
  record.unAccountNo = unAccount;
  record.unRequestCount = 0x01020304;
  record.unAnswerCount = 7;
  CopyText(record.szDeviceIp, "10.0.0.9");
  CopyText(record.szDeviceId, "READER-1");
  std::memset(record.szTransData, 'T', sizeof(record.szTransData));  // fills it, no NUL
  record.unSamvDataLength = unDataLength;
  for (uint32_t i = 0; i < unDataLength && i < kSamvDataCapacity; ++i) {
    record.arrSamvData[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return record;
}

uint32_t TakeAccount(CDecodeLogQueue& queue, uint64_t* punTicket) {
  std::unique_ptr<DecodeLogRecord> upRecord(new DecodeLogRecord);
  return queue.Take(punTicket, upRecord.get()) ? upRecord->unAccountNo : 0;
}

// What du counts for the regular files of a directory tree: their blocks.
uint64_t DiskUse(const std::string& strDir) {
  uint64_t unBytes = 0;
  boost::system::error_code ec;
  for (boost::filesystem::recursive_directory_iterator it(strDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      unBytes += static_cast<uint64_t>(st.st_blocks) * 512u;
    }
  }
  return unBytes;
}

// The disk space one record file of this answer length takes here, as du counts it.
uint64_t RecordDiskUse(uint32_t unDataLength) {
  TempDir dir;
  CDecodeLogQueue queue;
  ::testing::internal::CaptureStdout();
  queue.Open(dir.File("spool"), 1u << 20);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(queue.Push(MakeRecord(1, unDataLength)));
  return DiskUse(dir.File("spool"));
}

}  // namespace

TEST(SpoolRecordTest, RoundTripKeepsEveryFieldAndCutsTheUnusedAnswerBytes) {
  for (uint32_t unLength : {0u, 288u, 1311u, 2354u}) {
    SCOPED_TRACE(unLength);
    DecodeLogRecord record = MakeRecord(42, unLength);
    std::vector<uint8_t> arrFile = EncodeSpoolRecord(record);
    EXPECT_EQ(arrFile.size(), kSpoolHeaderSize + kSpoolFixedPayload + unLength);
    // Integers are little-endian whatever the host.
    EXPECT_EQ(GetLe32(arrFile.data() + kSpoolHeaderSize + 124), 0x01020304u);
    DecodeLogRecord back;
    ASSERT_EQ(DecodeSpoolRecord(arrFile.data(), arrFile.size(), &back), SpoolRecordStatus::Ok);
    EXPECT_EQ(std::memcmp(&back, &record, sizeof(record)), 0);
  }
}

TEST(SpoolRecordTest, DamagedFilesAreRecognised) {
  const std::vector<uint8_t> arrGood = EncodeSpoolRecord(MakeRecord(1, 288));
  struct Row {
    const char* szName;
    std::vector<uint8_t> arrFile;
    SpoolRecordStatus eExpected;
  };
  std::vector<Row> rows;
  rows.push_back({"empty", {}, SpoolRecordStatus::Truncated});
  rows.push_back({"header only", std::vector<uint8_t>(arrGood.begin(), arrGood.begin() + 16),
                  SpoolRecordStatus::Truncated});
  rows.push_back({"cut in the answer", std::vector<uint8_t>(arrGood.begin(), arrGood.end() - 1),
                  SpoolRecordStatus::Truncated});
  std::vector<uint8_t> arr = arrGood;
  arr[kSpoolHeaderSize + 1500] ^= 1;
  rows.push_back({"flipped bit", arr, SpoolRecordStatus::BadChecksum});
  arr = arrGood;
  PutLe16(arr.data() + 4, kSpoolRecordVersion + 1);
  rows.push_back({"newer version", arr, SpoolRecordStatus::UnknownVersion});
  arr = arrGood;
  arr[0] = 'X';
  rows.push_back({"other file", arr, SpoolRecordStatus::BadMagic});
  arr = arrGood;
  arr.push_back(0);
  rows.push_back({"trailing byte", arr, SpoolRecordStatus::BadLength});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    DecodeLogRecord back;
    EXPECT_EQ(DecodeSpoolRecord(row.arrFile.data(), row.arrFile.size(), &back), row.eExpected);
  }
}

TEST(DecodeLogQueueTest, RecordsOutliveTheQueueAndComeBackOldestFirst) {
  TempDir dir;
  const std::string strSpool = dir.File("spool");
  {
    CDecodeLogQueue queue;
    queue.Open(strSpool, 1u << 20);
    ASSERT_TRUE(queue.Durable());
    for (uint32_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(queue.Push(MakeRecord(i, 288)));
    }
    // A prepared record that was withdrawn leaves nothing behind.
    queue.Withdraw(queue.Prepare(MakeRecord(99, 288)));
    uint64_t unTicket = 0;
    EXPECT_EQ(TakeAccount(queue, &unTicket), 1u);
    queue.Delivered(unTicket);
    EXPECT_EQ(queue.Size(), 2u);
    EXPECT_EQ(queue.Spooled(), 2u);
    EXPECT_EQ(CountFiles(strSpool, ".rec"), 2u);
  }
  CDecodeLogQueue queue;
  queue.Open(strSpool, 1u << 20);
  EXPECT_EQ(queue.Size(), 2u);
  uint64_t unTicket = 0;
  EXPECT_EQ(TakeAccount(queue, &unTicket), 2u);
  queue.PutBack(unTicket);  // a failed attempt: to the tail
  EXPECT_TRUE(queue.Push(MakeRecord(4, 288)));
  EXPECT_EQ(TakeAccount(queue, &unTicket), 3u);
  queue.Reject(unTicket);
  EXPECT_EQ(CountFiles(strSpool + "/rejected", ".rec"), 1u);
  EXPECT_EQ(TakeAccount(queue, &unTicket), 2u);
  queue.Delivered(unTicket);
  EXPECT_EQ(TakeAccount(queue, &unTicket), 4u);
  queue.Delivered(unTicket);
  EXPECT_EQ(TakeAccount(queue, &unTicket), 0u);
  EXPECT_EQ(CountFiles(strSpool, ".rec"), 0u);
}

TEST(DecodeLogQueueTest, BoundDropsTheOldestInBothModes) {
  // A file counts the disk space it takes; a record in memory the whole structure it takes.
  const size_t unFile = static_cast<size_t>(RecordDiskUse(288));
  for (bool bDurable : {true, false}) {
    SCOPED_TRACE(bDurable ? "spool" : "memory only");
    const size_t unCost = bDurable ? unFile : CDecodeLogQueue::kMemoryRecordBytes;
    TempDir dir;
    CDecodeLogQueue queue;
    ::testing::internal::CaptureStdout();
    queue.Open(bDurable ? dir.File("spool") : std::string(), 3 * unCost + unCost / 2);
    for (uint32_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(queue.Push(MakeRecord(i, 288)));
    }
    const std::string strOut = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("the oldest record was dropped, 2 dropped so far"), std::string::npos)
        << strOut;
    EXPECT_EQ(queue.Dropped(), 2u);
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(queue.Spooled(), bDurable ? 3u : 0u);
    uint64_t unTicket = 0;
    EXPECT_EQ(TakeAccount(queue, &unTicket), 3u);
  }
}

TEST(DecodeLogQueueTest, UnusableDirectoryFallsBackToMemory) {
  TempDir dir;
  dir.Write("file", "x");  // a directory below a plain file cannot be made, even by root
  CDecodeLogQueue queue;
  ::testing::internal::CaptureStdout();
  queue.Open(dir.File("file/spool"), 1u << 20);
  const std::string strOut = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(strOut.find("kept in memory only"), std::string::npos) << strOut;
  EXPECT_FALSE(queue.Durable());
  ASSERT_TRUE(queue.Push(MakeRecord(5, 288)));
  uint64_t unTicket = 0;
  EXPECT_EQ(TakeAccount(queue, &unTicket), 5u);
}

TEST(DecodeLogQueueTest, SetAsideNeverReplacesAnEarlierFile) {
  TempDir dir;
  const std::string strSpool = dir.File("spool/");
  ASSERT_EQ(::mkdir(strSpool.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((strSpool + "rejected").c_str(), 0755), 0);
  // Refused in an earlier life of a spool that was emptied since: numbering starts again at 1.
  dir.Write("spool/rejected/0000000000000001.rec", "earlier");
  CDecodeLogQueue queue;
  ::testing::internal::CaptureStdout();
  queue.Open(strSpool, 1u << 20);
  ASSERT_TRUE(queue.Push(MakeRecord(1, 288)));
  uint64_t unTicket = 0;
  ASSERT_EQ(TakeAccount(queue, &unTicket), 1u);
  queue.Reject(unTicket);
  const std::string strOut = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(strOut.find("card record 0000000000000001.rec.1 set aside in rejected/"),
            std::string::npos)
      << strOut;
  EXPECT_EQ(dir.Read("spool/rejected/0000000000000001.rec"), "earlier");
  EXPECT_TRUE(boost::filesystem::exists(strSpool + "rejected/0000000000000001.rec.1"));
}

TEST(DecodeLogQueueTest, SpoolThatStopsTakingRecordsIsReportedOncePerSpell) {
  TempDir dir;
  const std::string strSpool = dir.File("spool");
  CDecodeLogQueue queue;
  ::testing::internal::CaptureStdout();
  queue.Open(strSpool, 1u << 20);
  ASSERT_TRUE(queue.Durable());
  // The directory vanishes under the gateway (an unmounted stick): records go to memory.
  ASSERT_EQ(::rmdir(strSpool.c_str()), 0);
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(queue.Push(MakeRecord(i, 288)));
  }
  EXPECT_EQ(queue.Spooled(), 0u);
  ASSERT_EQ(::mkdir(strSpool.c_str(), 0755), 0);
  ASSERT_TRUE(queue.Push(MakeRecord(4, 288)));
  const std::string strOut = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountOccurrences(strOut, "spool write failed"), 1u) << strOut;
  EXPECT_EQ(CountOccurrences(strOut, "spool writes again"), 1u) << strOut;
  EXPECT_EQ(queue.Size(), 4u);
  EXPECT_EQ(queue.Spooled(), 1u);
  uint64_t unTicket = 0;
  EXPECT_EQ(TakeAccount(queue, &unTicket), 1u);
}

// Only bytes read and found bad send a record to bad/: a file that cannot be opened for now (no
// descriptor to spare) keeps its record in its place, a vanished one leaves the queue.
TEST(DecodeLogQueueTest, FilesThatCannotBeReadForNowKeepTheirPlace) {
  TempDir dir;
  const std::string strSpool = dir.File("spool");
  CDecodeLogQueue queue;
  queue.Open(strSpool, 1u << 20);
  ASSERT_TRUE(queue.Durable());
  for (uint32_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(queue.Push(MakeRecord(i, 288)));
  }
  ::testing::internal::CaptureStdout();
  // No descriptor at all for a moment: every open fails with EMFILE, twice over.
  struct rlimit stOld;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &stOld), 0);
  struct rlimit stNone = {0, stOld.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &stNone), 0);
  uint64_t unTicket = 0;
  DecodeLogRecord record;
  const bool bTakenWithout = queue.Take(&unTicket, &record);
  const bool bTakenAgain = queue.Take(&unTicket, &record);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &stOld), 0);
  EXPECT_FALSE(bTakenWithout);
  EXPECT_FALSE(bTakenAgain);
  EXPECT_EQ(queue.ReadShortages(), 1u);
  EXPECT_EQ(queue.Size(), 4u);
  EXPECT_EQ(CountFiles(strSpool + "/bad", ".rec"), 0u);

  // Record 2 vanishes and record 3 is damaged; after the pause the first comes first.
  ASSERT_EQ(::unlink((strSpool + "/0000000000000002.rec").c_str()), 0);
  dir.Write("spool/0000000000000003.rec", "not a record");
  EXPECT_TRUE(
      WaitFor([&] { return TakeAccount(queue, &unTicket) == 1u; }, std::chrono::seconds(5)));
  queue.Delivered(unTicket);
  EXPECT_EQ(TakeAccount(queue, &unTicket), 4u);
  queue.Delivered(unTicket);
  EXPECT_EQ(TakeAccount(queue, &unTicket), 0u);
  const std::string strOut = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountOccurrences(strOut, "cannot be read for now (Too many open files)"), 1u)
      << strOut;
  EXPECT_EQ(CountOccurrences(strOut, "spool files can be read again"), 1u) << strOut;
  EXPECT_EQ(CountOccurrences(strOut, "has vanished from the spool"), 1u) << strOut;
  EXPECT_EQ(CountFiles(strSpool + "/bad", ".rec"), 1u);
  EXPECT_EQ(queue.ReadShortages(), 1u);
}

TEST(DecodeLogQueueTest, LeftoverAndForeignFilesAtStartUp) {
  TempDir dir;
  const std::string strSpool = dir.File("spool/");
  ASSERT_EQ(::mkdir(strSpool.c_str(), 0755), 0);
  std::vector<uint8_t> arrFile = EncodeSpoolRecord(MakeRecord(8, 288));
  dir.Write("spool/0000000000000005.rec", std::string(arrFile.begin(), arrFile.end()));
  dir.Write("spool/0000000000000004.rec", std::string(arrFile.begin(), arrFile.begin() + 40));
  dir.Write("spool/0000000000000006.tmp", "half a write");
  dir.Write("spool/notes.txt", "an operator's file");
  CDecodeLogQueue queue;
  ::testing::internal::CaptureStdout();
  queue.Open(strSpool, 1u << 20);
  const std::string strOut = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(strOut.find("0000000000000004.rec set aside in bad/ (truncated)"), std::string::npos)
      << strOut;
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_FALSE(boost::filesystem::exists(strSpool + "0000000000000006.tmp"));
  EXPECT_TRUE(boost::filesystem::exists(strSpool + "notes.txt"));
  // New records are numbered after the old ones, so they come after them at the next start.
  ASSERT_TRUE(queue.Push(MakeRecord(9, 288)));
  EXPECT_TRUE(boost::filesystem::exists(strSpool + "0000000000000006.rec"));
}

TEST(DecodeLogQueueTest, FiguresNameTheOldestWaitingRecordWhereverItIs) {
  TempDir dir;
  const std::string strSpool = dir.File("spool");
  {
    CDecodeLogQueue queue;
    queue.Open(strSpool, 1u << 20);
    EXPECT_EQ(queue.GetFigures().nOldestAgeS, -1);
    ASSERT_TRUE(queue.Push(MakeRecord(1, 288)));
    ASSERT_TRUE(queue.Push(MakeRecord(2, 288)));
    EXPECT_LE(queue.GetFigures().nOldestAgeS, 1);
  }
  // A record of an earlier run is as old as its file; one dated in the future counts as new.
  const std::string strFirst = strSpool + "/0000000000000001.rec";
  const std::string strSecond = strSpool + "/0000000000000002.rec";
  ASSERT_TRUE(boost::filesystem::exists(strFirst));
  boost::filesystem::last_write_time(strFirst, std::time(nullptr) - 3600);
  boost::filesystem::last_write_time(strSecond, std::time(nullptr) + 86400);
  CDecodeLogQueue queue;
  queue.Open(strSpool, 1u << 20);
  CDecodeLogQueue::Figures figures = queue.GetFigures();
  EXPECT_EQ(figures.unQueued, 2u);
  EXPECT_EQ(figures.unSpooled, 2u);
  EXPECT_GT(figures.unBytes, 0u);
  EXPECT_GE(figures.nOldestAgeS, 3600);
  EXPECT_LE(figures.nOldestAgeS, 3600 + 60);
  // Taken for an attempt it still waits; put back, it sits at the tail and is still the oldest.
  uint64_t unTicket = 0;
  ASSERT_EQ(TakeAccount(queue, &unTicket), 1u);
  EXPECT_GE(queue.GetFigures().nOldestAgeS, 3600);
  queue.PutBack(unTicket);
  EXPECT_GE(queue.GetFigures().nOldestAgeS, 3600);
  ASSERT_EQ(TakeAccount(queue, &unTicket), 2u);
  queue.Delivered(unTicket);
  EXPECT_GE(queue.GetFigures().nOldestAgeS, 3600);
  ASSERT_EQ(TakeAccount(queue, &unTicket), 1u);
  queue.Delivered(unTicket);
  ASSERT_TRUE(queue.Push(MakeRecord(3, 288)));
  ASSERT_EQ(TakeAccount(queue, &unTicket), 3u);
  queue.Delivered(unTicket);
  figures = queue.GetFigures();
  EXPECT_EQ(figures.unQueued, 0u);
  EXPECT_EQ(figures.nOldestAgeS, -1);
}

// Every change to the spool directory is synced once it is made, in each directory it touches:
// a power cut then neither brings back a delivered or set-aside record (sent again) nor loses a
// queued one. Each sync is seen as "<directory below the test's> <record files in it then>".
TEST(DecodeLogQueueTest, EveryChangeToTheSpoolIsSyncedWhereItWasMade) {
  TempDir dir;
  std::vector<std::string> arrSynced;
  SetDirectorySyncObserver([&](const std::string& strDir) {
    arrSynced.push_back((strDir.size() < dir.Path().size() ? std::string("(the test's)")
                                                           : strDir.substr(dir.Path().size())) +
                        " " + std::to_string(CountFiles(strDir, ".rec")));
  });
  struct Unhook {
    ~Unhook() { SetDirectorySyncObserver(nullptr); }
  } unhook;
  CDecodeLogQueue queue;
  queue.Open(dir.File("spool"), 1u << 20);
  // The new spool directory itself, in its parent.
  EXPECT_EQ(arrSynced, std::vector<std::string>{"(the test's) 0"});
  uint64_t unTicket = 0;
  struct Step {
    const char* szName;
    std::function<void()> fnAction;
    std::vector<std::string> arrSyncs;
  } const steps[] = {
      {"a record is queued", [&] { ASSERT_TRUE(queue.Push(MakeRecord(1, 288))); }, {"spool 1"}},
      {"the log server took it",
       [&] {
         ASSERT_EQ(TakeAccount(queue, &unTicket), 1u);
         queue.Delivered(unTicket);
       },
       {"spool 0"}},
      {"the log server refused the next",
       [&] {
         ASSERT_TRUE(queue.Push(MakeRecord(2, 288)));
         ASSERT_EQ(TakeAccount(queue, &unTicket), 2u);
         queue.Reject(unTicket);
       },
       // rejected/ is made (and synced into the spool) on first use.
       {"spool 1", "spool 1", "spool/rejected 1", "spool 0"}},
      {"a damaged file is found at the next start",
       [&] {
         dir.Write("spool/0000000000000009.rec", "not a record");
         CDecodeLogQueue next;
         next.Open(dir.File("spool"), 1u << 20);
       },
       {"spool 1", "spool/bad 1", "spool 0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.szName);
    arrSynced.clear();
    ::testing::internal::CaptureStdout();
    step.fnAction();
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(arrSynced, step.arrSyncs);
  }
}

// The capture time is the record's transaction identifier (to 100 µs): the queue keeps it as
// captured, gives one to a record without, moves it on when another record of this run has it or
// is less than a second later, and keeps it across a restart.
TEST(DecodeLogQueueTest, EachRecordKeepsACaptureTimeOfItsOwn) {
  TempDir dir;
  struct Row {
    const char* szCaptured;
    const char* szKept;  // null: the time of storing, whatever it is
  } const rows[] = {
      {"2026-05-06 10:00:00.123456", "2026-05-06 10:00:00.123456"},
      {"2026-05-06 10:00:00.123499", "2026-05-06 10:00:00.123500"},  // same 100 µs
      {"2026-05-06 10:00:00", "2026-05-06 10:00:00.123600"},          // stepped back a little
      {"2026-05-06 10:00:02.500000", "2026-05-06 10:00:02.500000"},
      {"2026-05-06 10:00:01", "2026-05-06 10:00:01"},  // more than a second back: its own
      {"", nullptr},
  };
  std::vector<std::string> arrKept;
  {
    CDecodeLogQueue queue;
    ::testing::internal::CaptureStdout();
    queue.Open(dir.File("spool"), 1u << 20);
    (void)::testing::internal::GetCapturedStdout();
    for (const Row& row : rows) {
      DecodeLogRecord record = MakeRecord(1, 288);
      CopyText(record.szDecodeTime, row.szCaptured);
      ASSERT_TRUE(queue.Push(record));
    }
  }
  CDecodeLogQueue queue;  // the next start reads the same times back
  ::testing::internal::CaptureStdout();
  queue.Open(dir.File("spool"), 1u << 20);
  (void)::testing::internal::GetCapturedStdout();
  std::unique_ptr<DecodeLogRecord> upRecord(new DecodeLogRecord);
  uint64_t unTicket = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szCaptured);
    ASSERT_TRUE(queue.Take(&unTicket, upRecord.get()));
    const std::string strKept(upRecord->szDecodeTime, FieldLength(upRecord->szDecodeTime));
    if (row.szKept != nullptr) {
      EXPECT_EQ(strKept, row.szKept);
    } else {
      boost::posix_time::ptime tm;
      EXPECT_TRUE(GetDecodeTime(*upRecord, &tm)) << strKept;
    }
  }
}

TEST(DecodeLogQueueTest, DiskBytesCountBlocksNeverLessThanTheRoundedSize) {
  struct Row {
    uint64_t unSize, unBlocks512, unBlockSize, unExpected;
  };
  const Row rows[] = {
      {0, 0, 4096, 0},          // an empty file takes no block
      {1, 0, 4096, 4096},       // delayed allocation reports no blocks yet: a whole block
      {500, 8, 4096, 4096},     // a small record in one 4 KiB block
      {4096, 8, 4096, 4096},    // exactly one block
      {4097, 8, 4096, 8192},    // one byte more needs a second block, blocks not yet counted
      {500, 16, 4096, 8192},    // blocks held beyond the size (preallocation) count
      {1500, 0, 1024, 2048},    // a file system of 1 KiB blocks
      {1500, 2, 512, 1536},     // and of 512-byte blocks
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.unSize) + " bytes, " + std::to_string(row.unBlocks512) +
                 " blocks of 512, file system block " + std::to_string(row.unBlockSize));
    EXPECT_EQ(CDecodeLogQueue::DiskBytes(row.unSize, row.unBlocks512, row.unBlockSize),
              row.unExpected);
  }
}

TEST(DecodeLogQueueTest, SetAsideFilesGiveWayBeforeAnyQueuedRecord) {
  const uint64_t unCost = RecordDiskUse(288);
  const std::vector<uint8_t> arrFile = EncodeSpoolRecord(MakeRecord(500, 288));
  struct Row {
    const char* szName;
    unsigned unSetAside;      // files in rejected/ and bad/ at the start, oldest first
    unsigned unEarlier;       // records queued by an earlier run
    unsigned unBoundRecords;  // the bound, in record files (and half of one more)
    unsigned unPushed;        // new records
    unsigned unRemoved;       // expected: set-aside files removed, the oldest ones
    unsigned unDropped;       // expected: queued records dropped, the oldest ones
  };
  const Row rows[] = {
      {"below the bound nothing goes", 2, 0, 10, 3, 0, 0},
      {"set-aside files go first, oldest first", 3, 0, 4, 3, 2, 0},
      {"every set-aside file goes before a queued record", 2, 0, 4, 4, 2, 0},
      {"queued records are dropped once none is left", 1, 0, 3, 5, 1, 2},
      {"a start-up over the bound removes set-aside files, not records", 4, 2, 2, 0, 4, 0},
      {"a start-up with records over the bound drops the oldest records", 2, 4, 3, 0, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    TempDir dir;
    const std::string strSpool = dir.File("spool/");
    ASSERT_EQ(::mkdir(strSpool.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((strSpool + "rejected").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((strSpool + "bad").c_str(), 0755), 0);
    // Alternately refused and unreadable, each an hour older than the next; names do not order
    // them (the oldest has the highest number).
    std::vector<std::string> arrSetAside;  // oldest first
    const time_t tmNow = std::time(nullptr);
    for (unsigned i = 0; i < row.unSetAside; ++i) {
      char szName[64];
      std::snprintf(szName, sizeof(szName), "%s/%016x.rec", i % 2 == 0 ? "rejected" : "bad",
                    100 - i);
      WriteFile(strSpool + szName, std::string(arrFile.begin(), arrFile.end()));
      struct timeval arrTimes[2] = {{tmNow - 3600 * static_cast<time_t>(row.unSetAside - i), 0},
                                    {tmNow - 3600 * static_cast<time_t>(row.unSetAside - i), 0}};
      ASSERT_EQ(::utimes((strSpool + szName).c_str(), arrTimes), 0);
      arrSetAside.push_back(szName);
    }
    if (row.unEarlier > 0) {
      // Without the set-aside files, to leave them as they are.
      TempDir earlier;
      CDecodeLogQueue queue;
      ::testing::internal::CaptureStdout();
      queue.Open(earlier.File("spool"), 1u << 20);
      for (unsigned i = 1; i <= row.unEarlier; ++i) {
        ASSERT_TRUE(queue.Push(MakeRecord(i, 288)));
      }
      (void)::testing::internal::GetCapturedStdout();
      for (const auto& entry : boost::filesystem::directory_iterator(earlier.File("spool"))) {
        if (entry.path().extension() == ".rec") {
          boost::filesystem::copy_file(entry.path(), strSpool + entry.path().filename().string());
        }
      }
    }

    CDecodeLogQueue queue;
    ::testing::internal::CaptureStdout();
    queue.Open(strSpool, row.unBoundRecords * unCost + unCost / 2);
    for (unsigned i = 1; i <= row.unPushed; ++i) {
      ASSERT_TRUE(queue.Push(MakeRecord(row.unEarlier + i, 288)));
    }
    const std::string strOut = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(queue.SetAsideRemoved(), row.unRemoved);
    EXPECT_EQ(queue.Dropped(), row.unDropped);
    EXPECT_EQ(CountOccurrences(strOut, "was removed"), row.unRemoved) << strOut;
    for (size_t i = 0; i < arrSetAside.size(); ++i) {
      EXPECT_EQ(boost::filesystem::exists(strSpool + arrSetAside[i]), i >= row.unRemoved)
          << arrSetAside[i];
      if (i < row.unRemoved) {
        EXPECT_NE(strOut.find("the oldest set-aside file " + arrSetAside[i] + " was removed, " +
                              std::to_string(i + 1) + " removed so far"),
                  std::string::npos)
            << strOut;
      }
    }
    // The queue keeps the newest records, in their order.
    const unsigned unRecords = row.unEarlier + row.unPushed;
    EXPECT_EQ(queue.Size(), unRecords - row.unDropped);
    const CDecodeLogQueue::Figures figures = queue.GetFigures();
    EXPECT_EQ(figures.unSetAsideFiles, row.unSetAside - row.unRemoved);
    EXPECT_EQ(figures.unBytes + figures.unSetAsideBytes, DiskUse(strSpool));
    EXPECT_LE(DiskUse(strSpool), row.unBoundRecords * unCost + unCost / 2);
    for (unsigned unAccount = row.unDropped + 1; unAccount <= unRecords; ++unAccount) {
      uint64_t unTicket = 0;
      EXPECT_EQ(TakeAccount(queue, &unTicket), unAccount);
      queue.Delivered(unTicket);
    }
  }
}

TEST(DecodeLogQueueTest, ARefusingLogServerKeepsTheSpoolWithinItsBoundAsDuCountsIt) {
  // Every record refused for good, as by a server with a wrong URL or key: the files set aside
  // take their room in the spool, and the newest records always find theirs.
  for (uint32_t unLength : {288u, 1311u, 2354u}) {
    SCOPED_TRACE(unLength);
    const uint64_t unCost = RecordDiskUse(unLength);
    const uint64_t unBound = 6 * unCost;
    TempDir dir;
    const std::string strSpool = dir.File("spool");
    CDecodeLogQueue queue;
    ::testing::internal::CaptureStdout();
    queue.Open(strSpool, unBound);
    for (uint32_t i = 1; i <= 40; ++i) {
      ASSERT_TRUE(queue.Push(MakeRecord(i, unLength)));
      // The last two wait, the others are refused.
      if (i >= 3) {
        uint64_t unTicket = 0;
        ASSERT_EQ(TakeAccount(queue, &unTicket), i - 2);
        queue.Reject(unTicket);
      }
      ASSERT_LE(DiskUse(strSpool), unBound + unCost) << "after record " << i;
    }
    const std::string strOut = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(queue.Dropped(), 0u) << strOut;
    EXPECT_EQ(queue.Size(), 2u);
    EXPECT_EQ(CountFiles(strSpool + "/rejected", ".rec"), 4u);
    EXPECT_EQ(queue.SetAsideRemoved(), 34u);
    // The newest refusals are the ones kept.
    EXPECT_TRUE(boost::filesystem::exists(strSpool + "/rejected/0000000000000026.rec"));
    EXPECT_FALSE(boost::filesystem::exists(strSpool + "/rejected/0000000000000022.rec"));
  }
}
