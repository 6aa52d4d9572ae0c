// The forgetting file system itself: after a simulated power cut it holds what the rules say
// storage holds (synced data, names whose directory was synced) and nothing else, it fails the
// calls it is told to, and it stops the world at a cut point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "forget_fs.h"
#include "support/test_util.h"

namespace {

using ForgetFsTest = ForgetFsFixture;

}  // namespace

TEST_F(ForgetFsTest, KeepsWhatWasSyncedAndForgetsTheRest) {
  struct Row {
    const char* szName;
    bool bSyncFile;
    bool bSyncDirectory;
    const char* szAfterCut;
  } const rows[] = {
      {"neither", false, false, "<absent>"},
      {"file only", true, false, "<absent>"},       // the name never reached storage
      {"directory only", false, true, ""},          // the name did, the data did not
      {"both", true, true, "data"},
  };
  // Each row in a directory of its own, made durable first.
  for (const Row& row : rows) {
    ASSERT_EQ(::mkdir(Path(row.szName).c_str(), 0755), 0);
  }
  ASSERT_TRUE(SyncDir(""));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    ASSERT_TRUE(Put(std::string(row.szName) + "/f", "data", row.bSyncFile));
    if (row.bSyncDirectory) {
      ASSERT_TRUE(SyncDir(row.szName));
    }
  }
  Cut();
  for (const Row& row : rows) {
    EXPECT_EQ(Get(std::string(row.szName) + "/f"), row.szAfterCut) << row.szName;
  }
  // A directory made but never synced into its parent is gone with all it held.
  ASSERT_EQ(::mkdir(Path("e").c_str(), 0755), 0);
  ASSERT_TRUE(Put("e/f", "x", true));
  ASSERT_TRUE(SyncDir("e"));
  Cut();
  struct stat st;
  EXPECT_NE(::stat(Path("e").c_str(), &st), 0);
  EXPECT_EQ(Get("both/f"), "data");  // what was durable stays so across cuts
}

TEST_F(ForgetFsTest, RenamesAndRemovalsHoldOnlyOnceTheDirectoryIsSynced) {
  ASSERT_TRUE(Put("old", "old content", true));
  ASSERT_TRUE(Put("target", "target content", true));
  ASSERT_TRUE(SyncDir(""));
  // The usual replace: a synced temporary renamed over the file, the directory not yet synced.
  ASSERT_TRUE(Put("target.tmp", "new content", true));
  ASSERT_EQ(::rename(Path("target.tmp").c_str(), Path("target").c_str()), 0);
  ASSERT_EQ(::unlink(Path("old").c_str()), 0);
  EXPECT_EQ(Get("target"), "new content");
  Cut();
  EXPECT_EQ(Get("target"), "target content");
  EXPECT_EQ(Get("target.tmp"), "<absent>");
  EXPECT_EQ(Get("old"), "old content");
  // The same with the directory synced: the new state holds. The inode numbers the backing
  // file system hands out again after the removal must not mix up the files.
  ASSERT_TRUE(Put("target.tmp", "new content", true));
  ASSERT_EQ(::rename(Path("target.tmp").c_str(), Path("target").c_str()), 0);
  ASSERT_EQ(::unlink(Path("old").c_str()), 0);
  ASSERT_TRUE(Put("later", "later content", true));
  ASSERT_TRUE(SyncDir(""));
  Cut();
  EXPECT_EQ(Get("target"), "new content");
  EXPECT_EQ(Get("old"), "<absent>");
  EXPECT_EQ(Get("later"), "later content");
}

TEST_F(ForgetFsTest, FailsTheCallsItIsToldTo) {
  ASSERT_TRUE(Put("f", "durable", true));
  ASSERT_TRUE(SyncDir(""));
  // ENOSPC on the second write from now.
  ASSERT_EQ(m_upFs->Command("fail write ENOSPC 2"), "ok");
  EXPECT_TRUE(Put("a", "1", false));
  const int nFd = ::open(Path("b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(nFd, 0);
  EXPECT_EQ(::write(nFd, "2", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::write(nFd, "3", 1), 1);  // only the second
  ::close(nFd);
  // A failed fsync drops the file's unsynced data: what is read next is what storage holds.
  ASSERT_EQ(m_upFs->Command("fail fsync EIO 1"), "ok");
  const int nF = ::open(Path("f").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(nF, 0);
  ASSERT_EQ(::write(nF, "changed", 7), 7);
  EXPECT_EQ(::fsync(nF), -1);
  EXPECT_EQ(errno, EIO);
  ::close(nF);
  EXPECT_EQ(Get("f"), "durable");
  // Every rename from the first on, and every read.
  ASSERT_EQ(m_upFs->Command("fail rename EIO 1 every"), "ok");
  ASSERT_EQ(m_upFs->Command("fail read EIO 1 every"), "ok");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(::rename(Path("a").c_str(), Path("c").c_str()), 0);
  }
  EXPECT_EQ(Get("f"), "");  // opens, but no read succeeds
  ASSERT_EQ(m_upFs->Command("clear"), "ok");
  EXPECT_EQ(::rename(Path("a").c_str(), Path("c").c_str()), 0);
  EXPECT_EQ(Get("f"), "durable");
  EXPECT_EQ(m_upFs->Command("fail fsync EBADF 1"),
            "error: fail write|fsync|rename|read ENOSPC|EIO N [every]");
}

TEST_F(ForgetFsTest, ATornWriteKeepsWholeBlocksOfTheNewDataOverTheOld) {
  const std::string strOld(2048, 'o');
  const std::string strNew(2048, 'n');
  bool bSawOld = false, bSawNew = false, bSawMixed = false;
  for (unsigned unSeed = 1; unSeed <= 12; ++unSeed) {
    ASSERT_TRUE(Put("f", strOld, true));
    ASSERT_TRUE(SyncDir(""));
    const int nFd = ::open(Path("f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(nFd, 0);
    ASSERT_EQ(::write(nFd, strNew.data(), strNew.size()), 2048);
    ::close(nFd);
    ASSERT_EQ(m_upFs->Command("restore torn " + std::to_string(unSeed)), "ok");
    const std::string strAfter = Get("f");
    ASSERT_EQ(strAfter.size(), 2048u);
    const size_t unNew = strAfter.find_first_not_of('n');
    const size_t unCut = unNew == std::string::npos ? 2048 : unNew;
    EXPECT_EQ(unCut % 512, 0u) << unSeed;
    EXPECT_EQ(strAfter.find_first_not_of('o', unCut), std::string::npos) << unSeed;
    bSawOld = bSawOld || unCut == 0;
    bSawNew = bSawNew || unCut == 2048;
    bSawMixed = bSawMixed || (unCut > 0 && unCut < 2048);
  }
  EXPECT_TRUE(bSawMixed);
  EXPECT_TRUE(bSawOld || bSawNew);
}

TEST_F(ForgetFsTest, HoldsEveryCallAtTheCutPointUntilTheRestore) {
  ASSERT_EQ(m_upFs->Command("cut 2"), "ok");
  ASSERT_TRUE(Put("a", "1", false));  // a create and a write: the cut point
  EXPECT_EQ(m_upFs->Command("frozen"), "yes");
  EXPECT_EQ(m_upFs->Command("count"), "2");
  EXPECT_EQ(m_upFs->Command("history"), "1 create /a\n2 write /a\nend");
  std::future<bool> held = std::async(std::launch::async, [&] { return Put("b", "2", true); });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Cut();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(held.get());  // the held call failed; nothing of it is on the disk
  EXPECT_EQ(Get("a"), "<absent>");
  EXPECT_EQ(Get("b"), "<absent>");
  EXPECT_EQ(m_upFs->Command("frozen"), "no");
}
