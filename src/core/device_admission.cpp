/*
 * Bounds how many connections from one address may hold a module before they log in, and keeps
 * addresses locked out by the log-in throttle from taking one at all. Admit, on accept, records
 * each admitted or waiting connection as an entry in one vector guarded by m_mtx. AwaitTurn polls
 * a waiting entry until a slot frees or its deadline passes, and Release removes the entry.
 * PruneLocked runs before every count, so connections that logged in or whose socket is gone stop
 * counting. Calls into the throttle happen outside m_mtx, and refusal lines are rate-limited per
 * reason and address.
 */
#include "core/device_admission.h"

#include <algorithm>
#include <thread>

#include "config/run_log.h"

namespace {

constexpr char kFunction[] = "DeviceAdmission";
constexpr uint32_t kTurnPollMs = 10;  // a waiting connection looks again this often

}  // namespace

void CDeviceAdmission::SetPerAddress(uint32_t unPerAddress) {
  boost::mutex::scoped_lock lock(m_mtx);
  m_unPerAddress = unPerAddress;
}

uint32_t CDeviceAdmission::PerAddress() {
  boost::mutex::scoped_lock lock(m_mtx);
  return m_unPerAddress;
}

// Waiting entries of live sockets are kept even if they logged in; only AwaitTurn or Release
// removes them.
void CDeviceAdmission::PruneLocked() {
  m_arrEntries.erase(std::remove_if(m_arrEntries.begin(), m_arrEntries.end(),
                                    [](const Entry& entry) {
                                      // An empty lock() means the socket's last owner is gone, so
                                      // a connection that ended without Release stops counting
                                      // here.
                                      boost::shared_ptr<DeviceSocket> sp = entry.wpSocket.lock();
                                      return !sp || (entry.bAdmitted && sp->LoggedIn());
                                    }),
                     m_arrEntries.end());
}

size_t CDeviceAdmission::CountLocked(const std::string& strAddress, bool bAdmitted) const {
  return static_cast<size_t>(
      std::count_if(m_arrEntries.begin(), m_arrEntries.end(), [&](const Entry& entry) {
        return entry.bAdmitted == bAdmitted && entry.strAddress == strAddress;
      }));
}

CDeviceAdmission::Verdict CDeviceAdmission::Admit(const std::string& strAddress,
                                                  const DeviceHandle& hDevice,
                                                  Clock::time_point tmNow) {
  // A null handle is refused with no entry and no log line.
  if (!hDevice) {
    return Verdict::OverShare;
  }
  // Asked outside this object's lock: the throttle logs the end of a lockout that ran out.
  const bool bLockedOut = m_Throttle.IsLockedOut(strAddress, tmNow);
  boost::mutex::scoped_lock lock(m_mtx);
  // Pruning first lets a reader that has logged in since the last call free its slot for this one.
  PruneLocked();
  const size_t unHeld = CountLocked(strAddress, true);
  Verdict eVerdict = Verdict::Admitted;
  if (bLockedOut) {
    eVerdict = Verdict::LockedOut;
  } else if (m_unPerAddress != 0 && unHeld >= m_unPerAddress) {
    eVerdict = CountLocked(strAddress, false) < kMaxWaitingPerAddress ? Verdict::Wait
                                                                       : Verdict::OverShare;
  }
  if (eVerdict == Verdict::Admitted || eVerdict == Verdict::Wait) {
    // The raw pointer only identifies the entry in AwaitTurn and Release; the weak pointer tells
    // whether the socket still exists.
    m_arrEntries.push_back(Entry{hDevice.get(), boost::weak_ptr<DeviceSocket>(hDevice),
                                 strAddress, eVerdict == Verdict::Admitted});
    return eVerdict;
  }
  // A lockout is reported in place of a share refusal even when both hold.
  LogRefusalLocked(eVerdict, strAddress, unHeld, tmNow);
  return eVerdict;
}

bool CDeviceAdmission::AwaitTurn(const DeviceHandle& hDevice, uint32_t unWaitMs,
                                 std::string* pstrAddress) {
  if (!hDevice) {
    return false;
  }
  // With unWaitMs 0 the loop makes a single check before giving up.
  const Clock::time_point tmDeadline = Clock::now() + std::chrono::milliseconds(unWaitMs);
  for (;;) {
    {
      boost::mutex::scoped_lock lock(m_mtx);
      PruneLocked();
      // Only this socket's waiting entry is found; one already admitted or released makes the call
      // return false.
      auto it = std::find_if(m_arrEntries.begin(), m_arrEntries.end(), [&](const Entry& entry) {
        return entry.pSocket == hDevice.get() && !entry.bAdmitted;
      });
      if (it == m_arrEntries.end()) {
        return false;  // not told to wait (or released meanwhile)
      }
      const std::string strAddress = it->strAddress;
      const size_t unHeld = CountLocked(strAddress, true);
      // A bound raised or set to 0 through SetPerAddress admits a waiting connection on its next
      // poll.
      if (m_unPerAddress == 0 || unHeld < m_unPerAddress) {
        it->bAdmitted = true;
        if (pstrAddress != nullptr) {
          *pstrAddress = strAddress;
        }
        return true;
      }
      const Clock::time_point tmNow = Clock::now();
      if (tmNow >= tmDeadline) {
        // The timed-out entry is erased so it no longer fills one of the waiting places; a later
        // Release of it finds nothing.
        m_arrEntries.erase(it);
        LogRefusalLocked(Verdict::OverShare, strAddress, unHeld, tmNow);
        return false;
      }
    }
    // Sleeping outside the lock lets Admit and Release proceed meanwhile; at 10 ms, kTurnWaitMs of
    // 2000 gives about 200 checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(kTurnPollMs));
  }
}

void CDeviceAdmission::Release(const DeviceHandle& hDevice, Clock::time_point tmNow) {
  if (!hDevice) {
    return;
  }
  std::string strAddress;
  bool bAdmitted = false;
  {
    boost::mutex::scoped_lock lock(m_mtx);
    // No prune here, so an entry is found whether it is admitted or waiting.
    auto it = std::find_if(m_arrEntries.begin(), m_arrEntries.end(),
                           [&hDevice](const Entry& entry) {
                             return entry.pSocket == hDevice.get();
                           });
    if (it != m_arrEntries.end()) {
      bAdmitted = it->bAdmitted;
      strAddress = it->strAddress;
      m_arrEntries.erase(it);
    }
  }
  // Only an admitted connection that missed its log-in counts as a failure; one that only waited,
  // or that logged in, does not.
  if (bAdmitted && hDevice->LoginMissed() && !hDevice->LoggedIn()) {
    // The throttle logs a lockout it starts; taken outside this object's lock.
    m_Throttle.RecordFailure(strAddress, tmNow);
  }
}

// Waiting connections are not counted.
size_t CDeviceAdmission::Held(const std::string& strAddress) {
  boost::mutex::scoped_lock lock(m_mtx);
  PruneLocked();
  return CountLocked(strAddress, true);
}

void CDeviceAdmission::LogRefusalLocked(Verdict eVerdict, const std::string& strAddress,
                                        size_t unHeld, Clock::time_point tmNow) {
  // Each reason is named on its own: a host turned away for its share and then locked out is
  // named for both.
  const std::string strKey = (eVerdict == Verdict::LockedOut ? "locked " : "share ") + strAddress;
  uint32_t unLeftOut = 0;
  if (!m_Reports.Allow(strKey, tmNow, &unLeftOut)) {
    return;
  }
  // Suppressed refusals plus this one: four left out since the last line gives "5 refused".
  const uint32_t unRefused = unLeftOut + 1;
  if (eVerdict == Verdict::LockedOut) {
    WriteLogF("FUNCTION %s  LINE %d Device Ip:%s is locked out: busy reply, no module (%u "
              "refused since this address was last named)",
              kFunction, __LINE__, strAddress.c_str(), unRefused);
  } else {
    WriteLogF("FUNCTION %s  LINE %d Device Ip:%s holds %u modules without a log-in: busy reply, "
              "no module (%u refused since this address was last named)",
              kFunction, __LINE__, strAddress.c_str(), static_cast<unsigned>(unHeld), unRefused);
  }
}
