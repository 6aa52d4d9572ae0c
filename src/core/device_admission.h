#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/weak_ptr.hpp>

#include "core/login_throttle.h"
#include "net/tcp_server.h"

// Who may take a module at the device port, before any frame is read. A module is given at
// accept, before the reader logs in; without a bound, one host that opens connections and never
// logs in, and opens a new one each time the gateway closes one, keeps the whole pool from the
// real readers. So:
//
// - One address holds at most unPerAddress modules without a log-in (DEVICE.PENDING_LOGINS_PER_
//   ADDRESS; 0: no bound). A connection counts from its admission until it logs in
//   (DeviceSocket::LoggedIn) or is released; readers that log in at once never reach the bound.
// - An address locked out by the log-in throttle takes no module at all: its log-ins would be
//   refused unchecked anyway.
// - A connection the server closed for its idle or log-in limit before it logged in counts as a
//   failed check of its address in the throttle (SECURITY.MAX_FAILURES), so a host that keeps
//   coming back is locked out as a password guesser is.
//
// Internally locked: the accept thread admits, session threads release. Connections that end
// without a release (a pairing that raised) stop counting once their socket is gone.
class CDeviceAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kDefaultPerAddress = 1;
  static constexpr uint32_t kReportPeriodS = 60;  // one run-log line per address per minute
  static constexpr size_t kReportCapacity = 256;  // addresses remembered for that

  enum class Verdict { Admitted, LockedOut, OverShare };

  explicit CDeviceAdmission(CLoginThrottle& throttle) : m_Throttle(throttle) {}
  CDeviceAdmission(const CDeviceAdmission&) = delete;
  CDeviceAdmission& operator=(const CDeviceAdmission&) = delete;

  // Any thread; connections admitted before keep counting against the new bound.
  void SetPerAddress(uint32_t unPerAddress);
  uint32_t PerAddress();

  // Accept thread, for a connection from strAddress that has passed the allow-list. Admitted: it
  // counts from now until Release. Otherwise it is to get the busy reply and no module; the
  // refusal is logged (at most once a minute per address, with the count since the last line).
  Verdict Admit(const std::string& strAddress, const DeviceHandle& hDevice,
                Clock::time_point tmNow);
  // The connection gives its module back, or never got one. Records a failed check of its
  // address when the server closed it for a limit before it logged in. Unknown handles are
  // ignored, so a second release does nothing.
  void Release(const DeviceHandle& hDevice, Clock::time_point tmNow);

  // Connections of the address admitted and not yet logged in or released.
  size_t Waiting(const std::string& strAddress);

 private:
  struct Entry {
    const DeviceSocket* pSocket;
    boost::weak_ptr<DeviceSocket> wpSocket;
    std::string strAddress;
  };
  struct Report {
    Clock::time_point tmLogged;
    uint32_t unRefused = 0;
  };
  // REQUIRES: m_mtx held. Forgets connections that logged in or whose socket is gone.
  void PruneLocked();
  // REQUIRES: m_mtx held. True when the refusal (strKey: its reason and address) is to be logged
  // now; *punRefused then holds the refusals since the last line, this one included.
  bool NoteRefusalLocked(const std::string& strKey, Clock::time_point tmNow,
                         uint32_t* punRefused);

  CLoginThrottle& m_Throttle;
  boost::mutex m_mtx;
  uint32_t m_unPerAddress = kDefaultPerAddress;
  // At most one entry per session holding a module: as many as the pool has modules.
  std::vector<Entry> m_arrWaiting;
  boost::unordered_map<std::string, Report> m_mapReports;  // by reason and address
};
