/*
 * Starts the forgetting file system as a child process, stops it, and talks to it over its control
 * socket. The constructor launches the program with the backing directory, the mount point and a
 * socket path beside the backing directory. It then polls for up to 10 seconds until the mount
 * shows the FUSE type and the socket answers. Command opens a new connection for each line, so no
 * connection state is kept between calls. Unmount first sends "restore", so that calls held at a
 * cut point end before the process is asked to stop.
 */
#include "forget_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/test_util.h"

namespace {

constexpr long kFuseMagic = 0x65735546;

bool IsFuseMount(const std::string& strPath) {
  struct statfs st;
  return ::statfs(strPath.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

}  // namespace

// Only checks that the device opens; it does not show whether a mount will be allowed.
bool ForgetFs::Available(std::string* pstrWhy) {
  const int nFd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (nFd < 0) {
    *pstrWhy = std::string("/dev/fuse: ") + std::strerror(errno);
    return false;
  }
  ::close(nFd);
  return true;
}

ForgetFs::ForgetFs(const std::string& strBacking, const std::string& strMount)
    : m_strMount(strMount), m_strSocket(strBacking + ".control") {
  m_upProcess.reset(new ChildProcess(CARDGATE_FORGETFS_EXE,
                                     {strBacking, strMount, m_strSocket},
                                     std::string(), {}, ChildProcess::Program::OfTheMachine));
  // The "count" answer of "0" also shows that the control socket answers and that no disk-changing
  // call has been counted yet.
  m_bMounted = WaitFor([&] { return IsFuseMount(m_strMount) && Command("count") == "0"; },
                       std::chrono::seconds(10));
  if (!m_bMounted) {
    m_strWhy = "the file system did not come up: " + m_upProcess->Errors();
  }
}

ForgetFs::~ForgetFs() { Unmount(); }

// m_upProcess is empty after a first Unmount, so the destructor's later call returns at once.
void ForgetFs::Unmount() {
  if (!m_upProcess) {
    return;
  }
  // Calls held at a cut point end first; then the file system unmounts itself on SIGTERM.
  (void)Command("restore");
  m_upProcess->Signal(SIGTERM);
  int nStatus = 0;
  // SIGKILL follows if SIGTERM has not ended the process within 10 seconds; a killed process can
  // leave its mount behind, so the lazy detach below covers that case.
  if (!m_upProcess->Wait(std::chrono::seconds(10), &nStatus)) {
    m_upProcess->Signal(SIGKILL);
    (void)m_upProcess->Wait(std::chrono::seconds(10), &nStatus);
  }
  if (IsFuseMount(m_strMount)) {
    (void)::umount2(m_strMount.c_str(), MNT_DETACH);
  }
  m_upProcess.reset();
  ::unlink(m_strSocket.c_str());
}

std::string ForgetFs::Command(const std::string& strLine) {
  const int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, m_strSocket.c_str(), sizeof(addr.sun_path) - 1);
  // The timeout applies to each read, so a hung process cannot block the test forever.
  struct timeval tv = {30, 0};  // a restore rebuilds the whole tree
  (void)::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string strAnswer;
  if (nFd >= 0 && ::connect(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string strSend = strLine + "\n";
    if (::write(nFd, strSend.data(), strSend.size()) == static_cast<ssize_t>(strSend.size())) {
      // One line answers, but "history" ends with the line "end".
      const bool bHistory = strLine == "history";
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(nFd, buf, sizeof(buf));
        if (n <= 0) {
          break;
        }
        strAnswer.append(buf, static_cast<size_t>(n));
        // For "history", a first read of "1 create /a\n" ends in a newline but not in "end\n", so
        // the loop keeps reading.
        if (!strAnswer.empty() && strAnswer.back() == '\n' &&
            (!bHistory || (strAnswer.size() >= 4 &&
                               strAnswer.compare(strAnswer.size() - 4, 4, "end\n") == 0))) {
          break;
        }
      }
    }
  }
  if (nFd >= 0) {
    ::close(nFd);
  }
  // Only the final newline is removed; the inner lines of a history answer stay, as in "1 create
  // /a\n2 write /a\nend".
  if (!strAnswer.empty() && strAnswer.back() == '\n') {
    strAnswer.pop_back();
  }
  return strAnswer;
}
