#pragma once

#include <memory>
#include <string>

#include "support/process.h"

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
