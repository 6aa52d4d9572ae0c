#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_util.h"

// The forgetting file system of the power-cut tests, mounted at MOUNT over BACKING for as long
// as the object lives, and driven through its control socket (see forgetfs.cpp for the
// commands).
class ForgetFs {
 public:
  ForgetFs(const std::string& strBacking, const std::string& strMount);
  ~ForgetFs();
  ForgetFs(const ForgetFs&) = delete;
  ForgetFs& operator=(const ForgetFs&) = delete;

  // Whether the file system came up; Why() says why not.
  bool Mounted() const { return m_bMounted; }
  const std::string& Why() const { return m_strWhy; }
  // Sends one command and returns its answer without the final newline ("" when the file
  // system cannot be reached).
  std::string Command(const std::string& strLine);
  // Unmounts and stops the file system (also done when the object goes).
  void Unmount();

  // Whether the machine can mount it at all: /dev/fuse is there and may be opened. Outside CI a
  // test without it skips; in CI it fails.
  static bool Available(std::string* pstrWhy);

 private:
  std::string m_strMount;
  std::string m_strSocket;
  std::unique_ptr<ChildProcess> m_upProcess;
  bool m_bMounted = false;
  std::string m_strWhy;
};

// A test's mounted file system over a backing directory of its own.
class ForgetFsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strWhy;
    if (!ForgetFs::Available(&strWhy)) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << strWhy;
      }
      GTEST_SKIP() << strWhy;
    }
    ASSERT_EQ(::mkdir(m_dir.File("backing").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m_dir.File("mnt").c_str(), 0755), 0);
    m_upFs.reset(new ForgetFs(m_dir.File("backing"), m_dir.File("mnt")));
    ASSERT_TRUE(m_upFs->Mounted()) << m_upFs->Why();
  }
  void TearDown() override { m_upFs.reset(); }

  std::string Path(const std::string& strName) const { return m_dir.File("mnt/" + strName); }
  // Writes a file through the mount; bSync: and fsyncs it.
  bool Put(const std::string& strName, const std::string& strData, bool bSync) const {
    const int nFd = ::open(Path(strName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool bOk = nFd >= 0 && ::write(nFd, strData.data(), strData.size()) ==
                               static_cast<ssize_t>(strData.size());
    bOk = bOk && (!bSync || ::fsync(nFd) == 0);
    if (nFd >= 0) {
      ::close(nFd);
    }
    return bOk;
  }
  // The file's content, or "<absent>".
  std::string Get(const std::string& strName) const {
    const int nFd = ::open(Path(strName).c_str(), O_RDONLY | O_CLOEXEC);
    if (nFd < 0) {
      return "<absent>";
    }
    std::string str;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(nFd, buf, sizeof(buf))) > 0) {
      str.append(buf, static_cast<size_t>(n));
    }
    ::close(nFd);
    return str;
  }
  bool SyncDir(const std::string& strName) const {
    const int nFd = ::open(Path(strName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool bOk = nFd >= 0 && ::fsync(nFd) == 0;
    if (nFd >= 0) {
      ::close(nFd);
    }
    return bOk;
  }
  void Cut() { ASSERT_EQ(m_upFs->Command("restore"), "ok"); }

  TempDir m_dir;
  std::unique_ptr<ForgetFs> m_upFs;
};

