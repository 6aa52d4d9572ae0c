#include "core/device_admission.h"

#include <algorithm>

#include "config/run_log.h"

namespace {

constexpr char kFunction[] = "DeviceAdmission";

}  // namespace

void CDeviceAdmission::SetPerAddress(uint32_t unPerAddress) {
  boost::mutex::scoped_lock lock(m_mtx);
  m_unPerAddress = unPerAddress;
}

uint32_t CDeviceAdmission::PerAddress() {
  boost::mutex::scoped_lock lock(m_mtx);
  return m_unPerAddress;
}

void CDeviceAdmission::PruneLocked() {
  m_arrWaiting.erase(std::remove_if(m_arrWaiting.begin(), m_arrWaiting.end(),
                                    [](const Entry& entry) {
                                      boost::shared_ptr<DeviceSocket> sp = entry.wpSocket.lock();
                                      return !sp || sp->LoggedIn();
                                    }),
                     m_arrWaiting.end());
}

CDeviceAdmission::Verdict CDeviceAdmission::Admit(const std::string& strAddress,
                                                  const DeviceHandle& hDevice,
                                                  Clock::time_point tmNow) {
  if (!hDevice) {
    return Verdict::OverShare;
  }
  // Asked outside this object's lock: the throttle logs the end of a lockout that ran out.
  const bool bLockedOut = m_Throttle.IsLockedOut(strAddress, tmNow);
  boost::mutex::scoped_lock lock(m_mtx);
  PruneLocked();
  size_t unHeld = 0;
  for (const Entry& entry : m_arrWaiting) {
    if (entry.strAddress == strAddress) {
      ++unHeld;
    }
  }
  Verdict eVerdict = Verdict::Admitted;
  if (bLockedOut) {
    eVerdict = Verdict::LockedOut;
  } else if (m_unPerAddress != 0 && unHeld >= m_unPerAddress) {
    eVerdict = Verdict::OverShare;
  }
  if (eVerdict == Verdict::Admitted) {
    m_arrWaiting.push_back(Entry{hDevice.get(), boost::weak_ptr<DeviceSocket>(hDevice),
                                 strAddress});
    return eVerdict;
  }
  uint32_t unRefused = 0;
  // Each reason is named on its own: a host turned away for its share and then locked out is
  // named for both.
  const std::string strReportKey =
      (eVerdict == Verdict::LockedOut ? "locked " : "share ") + strAddress;
  if (NoteRefusalLocked(strReportKey, tmNow, &unRefused)) {
    if (eVerdict == Verdict::LockedOut) {
      WriteLogF("FUNCTION %s  LINE %d Device Ip:%s is locked out: busy reply, no module (%u "
                "refused since this address was last named)",
                kFunction, __LINE__, strAddress.c_str(), unRefused);
    } else {
      WriteLogF("FUNCTION %s  LINE %d Device Ip:%s holds %u modules without a log-in: busy "
                "reply, no module (%u refused since this address was last named)",
                kFunction, __LINE__, strAddress.c_str(), static_cast<unsigned>(unHeld),
                unRefused);
    }
  }
  return eVerdict;
}

void CDeviceAdmission::Release(const DeviceHandle& hDevice, Clock::time_point tmNow) {
  if (!hDevice) {
    return;
  }
  std::string strAddress;
  bool bFound = false;
  {
    boost::mutex::scoped_lock lock(m_mtx);
    auto it = std::find_if(m_arrWaiting.begin(), m_arrWaiting.end(),
                           [&hDevice](const Entry& entry) {
                             return entry.pSocket == hDevice.get();
                           });
    if (it != m_arrWaiting.end()) {
      bFound = true;
      strAddress = it->strAddress;
      m_arrWaiting.erase(it);
    }
  }
  if (bFound && hDevice->LoginMissed() && !hDevice->LoggedIn()) {
    // The throttle logs a lockout it starts; taken outside this object's lock.
    m_Throttle.RecordFailure(strAddress, tmNow);
  }
}

size_t CDeviceAdmission::Waiting(const std::string& strAddress) {
  boost::mutex::scoped_lock lock(m_mtx);
  PruneLocked();
  return static_cast<size_t>(std::count_if(
      m_arrWaiting.begin(), m_arrWaiting.end(),
      [&strAddress](const Entry& entry) { return entry.strAddress == strAddress; }));
}

bool CDeviceAdmission::NoteRefusalLocked(const std::string& strKey, Clock::time_point tmNow,
                                         uint32_t* punRefused) {
  auto it = m_mapReports.find(strKey);
  if (it == m_mapReports.end()) {
    if (m_mapReports.size() >= kReportCapacity) {
      // Forget the address named longest ago; at worst it is named once more within a minute.
      auto itOldest = m_mapReports.begin();
      for (auto itEntry = m_mapReports.begin(); itEntry != m_mapReports.end(); ++itEntry) {
        if (itEntry->second.tmLogged < itOldest->second.tmLogged) {
          itOldest = itEntry;
        }
      }
      m_mapReports.erase(itOldest);
    }
    Report& report = m_mapReports[strKey];
    report.tmLogged = tmNow;
    report.unRefused = 0;
    *punRefused = 1;
    return true;
  }
  Report& report = it->second;
  ++report.unRefused;
  if (tmNow - report.tmLogged < std::chrono::seconds(kReportPeriodS)) {
    return false;
  }
  *punRefused = report.unRefused;
  report.tmLogged = tmNow;
  report.unRefused = 0;
  return true;
}
