#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "config/line_rate_limit.h"
#include "core/login_throttle.h"
#include "net/tcp_server.h"

// Who may take a module at the device port, before any frame is read. A module is given at
// accept, before the reader logs in; without a bound, one host that opens connections and never
// logs in, and opens a new one each time the gateway closes one, keeps the whole pool from the
// real readers. So:
//
// - One address holds at most unPerAddress modules without a log-in (DEVICE.PENDING_LOGINS_PER_
//   ADDRESS; 0: no bound). A connection counts from its admission until it logs in
//   (DeviceSocket::LoggedIn) or is released. A connection that finds its address at the bound
//   waits for its turn, on its own session thread, up to kTurnWaitMs: readers behind one address
//   that connect together and log in at once each get theirs as the one before logs in, while
//   a host that does not log in gets the busy reply for its further connections. At most
//   kMaxWaitingPerAddress connections of one address wait; more get the busy reply at once.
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
  static constexpr uint32_t kTurnWaitMs = 2000;     // see AwaitTurn
  static constexpr size_t kMaxWaitingPerAddress = 8;

  // Admitted: counted from now. Wait: to wait for its turn (AwaitTurn) before it takes a module.
  // LockedOut, OverShare: to get the busy reply and no module.
  enum class Verdict { Admitted, Wait, LockedOut, OverShare };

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
  // Session thread, for a connection told to Wait: polls until its address holds fewer than its
  // bound without a log-in (true: counted from now, its address in *pstrAddress) or unWaitMs
  // have passed (false, logged as a refusal; the connection is forgotten).
  bool AwaitTurn(const DeviceHandle& hDevice, uint32_t unWaitMs, std::string* pstrAddress);
  // The connection gives its module back, or never got one. Records a failed check of its
  // address when the server closed it for a limit before it logged in. Unknown handles are
  // ignored, so a second release does nothing.
  void Release(const DeviceHandle& hDevice, Clock::time_point tmNow);

  // Connections of the address admitted and not yet logged in or released (not those waiting).
  size_t Held(const std::string& strAddress);

 private:
  struct Entry {
    const DeviceSocket* pSocket;
    boost::weak_ptr<DeviceSocket> wpSocket;
    std::string strAddress;
    bool bAdmitted;  // else waiting for its turn
  };
  // REQUIRES: m_mtx held. Connections of the address admitted (bAdmitted) or waiting.
  size_t CountLocked(const std::string& strAddress, bool bAdmitted) const;
  // REQUIRES: m_mtx held. Logs the refusal at most once a minute per reason and address.
  void LogRefusalLocked(Verdict eVerdict, const std::string& strAddress, size_t unHeld,
                        Clock::time_point tmNow);
  // REQUIRES: m_mtx held. Forgets admitted connections that logged in, and connections whose
  // socket is gone.
  void PruneLocked();

  CLoginThrottle& m_Throttle;
  boost::mutex m_mtx;
  uint32_t m_unPerAddress = kDefaultPerAddress;
  // One entry per session holding a module (as many as the pool has modules) and per connection
  // waiting for its turn (at most kMaxWaitingPerAddress per address).
  std::vector<Entry> m_arrEntries;
  // Refusal lines, by reason and address.
  CLineRateLimit m_Reports{1, std::chrono::seconds(kReportPeriodS), kReportCapacity};
};
