/*
 * A Unix datagram socket, bound either to a filesystem path or, when the name starts with '@', to
 * an abstract name; tests read notification datagrams from it one at a time with a timeout. The
 * constructor creates and binds the socket, Bound reports whether binding worked, and both Receive
 * and ReceiveUntil poll before calling recv. The object cannot be copied and closes its descriptor
 * when destroyed.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// A datagram socket standing in for the service manager's: a path, or an abstract name ('@').
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& strName) : m_strName(strName) {
    m_nFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The name is copied without a terminating NUL, and the memset leaves the rest of sun_path
    // zero.
    std::memcpy(addr.sun_path, strName.data(), strName.size());
    // A leading NUL byte in place of '@' puts the name in the abstract namespace instead of the
    // filesystem.
    if (addr.sun_path[0] == '@') {
      addr.sun_path[0] = '\0';
    }
    // The address length counts exactly the name's bytes. For "@notify" it is the offset plus 7,
    // so the abstract name is the six characters after the NUL, with no trailing zeros.
    m_bBound = ::bind(m_nFd, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strName.size())) == 0;
  }
  ~NotifySocket() { ::close(m_nFd); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool Bound() const { return m_bBound; }
  // The next datagram, or "" when none comes within the time.
  std::string Receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    pollfd pfd{m_nFd, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; both give "".
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
      return "";
    }
    char buffer[4096];
    // A datagram longer than 4096 bytes is cut to that size, and an empty datagram also yields "",
    // the same as a timeout.
    const ssize_t n = ::recv(m_nFd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  // Every message until one that contains strUntil (included), or until the time runs out.
  std::vector<std::string> ReceiveUntil(const std::string& strUntil,
                                        std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::vector<std::string> arrMessages;
    const auto tmEnd = std::chrono::steady_clock::now() + timeout;
    // Each wait lasts at most 200 ms, so the deadline is checked at least that often and can be
    // overshot by up to one slice.
    while (std::chrono::steady_clock::now() < tmEnd) {
      const std::string strMessage = Receive(std::chrono::milliseconds(200));
      if (strMessage.empty()) {
        continue;
      }
      arrMessages.push_back(strMessage);
      // The matching message is pushed before the break. If the deadline passes first, the
      // messages collected so far are returned without a match.
      if (strMessage.find(strUntil) != std::string::npos) {
        break;
      }
    }
    return arrMessages;
  }


 private:
  std::string m_strName;
  int m_nFd = -1;
  bool m_bBound = false;
};

