/*
 * Keeps one mutex-guarded record of gateway events and hands out copies of it as snapshots. Each
 * event method takes the lock briefly to bump a counter or stamp a time. Module events go by pool
 * index and are dropped for an index outside the current pool, so SetModules or RearrangeModules
 * must have placed the module first. Two spans (refusals since the last delivery, and readers
 * turned away for want of a module) are held as first/last steady-clock pairs beside the snapshot
 * data and turned into seconds only inside Snapshot.
 */
#include "metrics/gateway_metrics.h"

#include <algorithm>
#include <chrono>

const char* ModuleStateName(ModuleState eState) {
  switch (eState) {
    case ModuleState::Free:
      return "free";
    case ModuleState::Busy:
      return "busy";
    case ModuleState::Error:
      return "error";
  }
  // A value cast into the enum from an integer that matches no enumerator ends up here.
  return "unknown";
}

const char* AdminCommandName(AdminCommand eCommand) {
  switch (eCommand) {
    case AdminCommand::Settings:
      return "settings";
    case AdminCommand::Accounts:
      return "accounts";
    case AdminCommand::Check:
      return "check";
  }
  return "unknown";
}

const char* AdminResultName(AdminResult eResult) {
  switch (eResult) {
    case AdminResult::Ok:
      return "ok";
    case AdminResult::Refused:
      return "refused";
    case AdminResult::Failed:
      return "failed";
  }
  return "unknown";
}

const char* TurnAwayName(TurnAway eReason) {
  switch (eReason) {
    case TurnAway::NoModule:
      return "no_module";
    case TurnAway::LoginRefused:
      return "login_refused";
    case TurnAway::LockedOut:
      return "locked_out";
    case TurnAway::NotAllowed:
      return "not_allowed";
    case TurnAway::OverShare:
      return "address_share";
  }
  return "unknown";
}

int64_t SteadyNowS() {
  // The steady clock's epoch is unspecified, so these seconds mean something only as differences
  // between two readings.
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}

int64_t UnixNowS() {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
}

CGatewayMetrics::CGatewayMetrics() { m_stData.nStartedS = UnixNowS(); }

void CGatewayMetrics::SetModules(const std::vector<ModuleMetrics>& arrModules) {
  // The clock is read before locking, so the critical section stays a copy and a loop.
  const int64_t nNow = UnixNowS();
  std::lock_guard<std::mutex> lock(m_mtx);
  m_stData.arrModules = arrModules;
  for (size_t i = 0; i < m_stData.arrModules.size(); ++i) {
    ModuleMetrics& module = m_stData.arrModules[i];
    // Index, state and state time are overwritten whatever the caller passed; the caller's
    // counters are kept as given.
    module.unIndex = static_cast<uint32_t>(i);
    module.eState = ModuleState::Free;
    module.nStateSinceS = nNow;
  }
}

void CGatewayMetrics::RearrangeModules(const std::vector<ModuleSeat>& arrSeats) {
  const int64_t nNow = UnixNowS();
  std::lock_guard<std::mutex> lock(m_mtx);
  std::vector<ModuleMetrics> arrModules(arrSeats.size());
  for (size_t i = 0; i < arrSeats.size(); ++i) {
    const ModuleSeat& seat = arrSeats[i];
    ModuleMetrics& module = arrModules[i];
    // kNewModule (and any index past the old pool) fails this test. Example: old pool of 3 and
    // seats {former 2, new}: entry 0 copies old entry 2 with its counters and state, while entry 1
    // starts at zero in the seat's state since now.
    if (seat.unFormerIndex < m_stData.arrModules.size()) {
      module = m_stData.arrModules[seat.unFormerIndex];
    } else {
      module.eState = seat.eState;
      module.nStateSinceS = nNow;
    }
    // A kept module still takes its new position, address and port from the seat.
    module.unIndex = static_cast<uint32_t>(i);
    module.strAddress = seat.strAddress;
    module.unPort = seat.unPort;
  }
  // Old entries that no seat names are dropped here.
  m_stData.arrModules.swap(arrModules);
}

void CGatewayMetrics::ModuleStateChanged(uint32_t unIndex, ModuleState eState) {
  const int64_t nNow = UnixNowS();
  std::lock_guard<std::mutex> lock(m_mtx);
  if (unIndex < m_stData.arrModules.size()) {
    ModuleMetrics& module = m_stData.arrModules[unIndex];
    // The time is stamped only on a real change, so repeating the same state keeps the time of the
    // first change.
    if (module.eState != eState) {
      module.eState = eState;
      module.nStateSinceS = nNow;
    }
  }
}

// The member pointer lets the four module counters share one bounds check and lock.
void CGatewayMetrics::CountForModule(uint32_t unIndex, uint64_t ModuleMetrics::*pField) {
  std::lock_guard<std::mutex> lock(m_mtx);
  if (unIndex < m_stData.arrModules.size()) {
    ++(m_stData.arrModules[unIndex].*pField);
  }
}

void CGatewayMetrics::ModuleSessionServed(uint32_t unIndex) {
  CountForModule(unIndex, &ModuleMetrics::unSessions);
}
void CGatewayMetrics::ModuleConnectFailed(uint32_t unIndex) {
  CountForModule(unIndex, &ModuleMetrics::unConnectFailures);
}
void CGatewayMetrics::ModuleResetSent(uint32_t unIndex) {
  CountForModule(unIndex, &ModuleMetrics::unResets);
}
void CGatewayMetrics::ModuleAnswerLate(uint32_t unIndex) {
  CountForModule(unIndex, &ModuleMetrics::unLateAnswers);
}

void CGatewayMetrics::ModuleSeenWorking(uint32_t unIndex) {
  const int64_t nNow = UnixNowS();
  std::lock_guard<std::mutex> lock(m_mtx);
  if (unIndex < m_stData.arrModules.size()) {
    m_stData.arrModules[unIndex].nLastWorkingS = nNow;
  }
}

void CGatewayMetrics::AllowListRefusal() {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_stData.unAllowRefusals;
}

void CGatewayMetrics::LoginFailure() {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_stData.unLoginFailures;
}

void CGatewayMetrics::AdminCheckFailure() {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_stData.unAdminCheckFailures;
}

void CGatewayMetrics::LockoutStarted() {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_stData.unLockouts;
}

void CGatewayMetrics::AdminCommandDone(AdminCommand eCommand, AdminResult eResult) {
  const size_t unCommand = static_cast<size_t>(eCommand);
  const size_t unResult = static_cast<size_t>(eResult);
  // Without this check, an enum cast from an out-of-range integer would index past arrAdmin.
  if (unCommand >= kAdminCommandKinds || unResult >= kAdminResultKinds) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_stData.arrAdmin[unCommand][unResult];
}

void CGatewayMetrics::ReaderTurnedAway(TurnAway eReason) {
  ReaderTurnedAway(eReason, SteadyNowS());
}

void CGatewayMetrics::ReaderTurnedAway(TurnAway eReason, int64_t nSteadyS) {
  const size_t unReason = static_cast<size_t>(eReason);
  if (unReason >= kTurnAwayKinds) {
    return;
  }
  // Shifting by one keeps steady second 0 apart from the 0 that means no spell; Snapshot applies
  // the same shift.
  const int64_t nNow = nSteadyS + 1;  // 0 marks "no spell"
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_stData.arrTurnedAway[unReason];
  // Other reasons are only counted; only NoModule feeds the spell.
  if (eReason != TurnAway::NoModule) {
    return;
  }
  // Example: readers turned away at steady 100, 130 and 250 are stored as 101, 131 and 251. The
  // gap of 30 keeps first at 101, but 251 - 131 = 120 > 60, so a new spell starts at 251.
  if (m_nFirstNoModuleSteadyS == 0 || nNow - m_nLastNoModuleSteadyS > kNoModuleSpellGapS) {
    m_nFirstNoModuleSteadyS = nNow;
  }
  m_nLastNoModuleSteadyS = nNow;
}

void CGatewayMetrics::ReaderPaired() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_nFirstNoModuleSteadyS = 0;
  m_nLastNoModuleSteadyS = 0;
}

void CGatewayMetrics::UploadAttempt(double dSeconds) {
  // A negative duration is counted as 0, so it lands in the first bucket and adds nothing to the
  // sum.
  dSeconds = std::max(0.0, dSeconds);
  // lower_bound picks the first bound that is not below the duration, so a duration equal to a
  // bound goes in that bound's bucket: 0.01 gives bucket 1. Anything above 10.0 gives index 11,
  // the extra last slot of arrUploadBuckets.
  const size_t unBucket = static_cast<size_t>(
      std::lower_bound(kUploadDurationBuckets.begin(), kUploadDurationBuckets.end(), dSeconds) -
      kUploadDurationBuckets.begin());
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_stData.arrUploadBuckets[unBucket];
  m_stData.dUploadSecondsSum += dSeconds;
  ++m_stData.unUploadAttempts;
}

void CGatewayMetrics::RecordDelivered() {
  const int64_t nNow = UnixNowS();
  std::lock_guard<std::mutex> lock(m_mtx);
  m_stData.nLastDeliveryS = nNow;
  // Clearing the pair makes the next Snapshot report nRefusingForS as -1.
  m_nFirstRefusalSteadyS = 0;
  m_nLastRefusalSteadyS = 0;
}

void CGatewayMetrics::RecordRefused() {
  // The steady clock: a wall clock set at boot (a router without a battery) must not make a
  // single refusal look like hours of them.
  const int64_t nNow = SteadyNowS() + 1;  // 0 marks "none" below
  std::lock_guard<std::mutex> lock(m_mtx);
  // Unlike the no-module spell, no gap restarts this span; only a delivery or Reset does.
  if (m_nFirstRefusalSteadyS == 0) {
    m_nFirstRefusalSteadyS = nNow;
  }
  m_nLastRefusalSteadyS = nNow;
}

void CGatewayMetrics::TlsFailure() {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_stData.unTlsFailures;
}

void CGatewayMetrics::NoteError(const std::string& strText) {
  RecentError error;
  error.nUnixS = UnixNowS();
  error.strText = strText.substr(0, kErrorTextLimit);
  std::lock_guard<std::mutex> lock(m_mtx);
  // The search is linear over at most kRecentErrors entries. It compares the cut text, so two long
  // texts that share their first kErrorTextLimit bytes count as repeats.
  for (auto it = m_arrErrors.begin(); it != m_arrErrors.end(); ++it) {
    if (it->strText == error.strText) {
      error.unRepeats = it->unRepeats + 1;
      m_arrErrors.erase(it);
      break;
    }
  }
  // After a repeat has been erased the deque is below the limit, so a repeat never pushes out
  // another entry.
  if (m_arrErrors.size() >= kRecentErrors) {
    m_arrErrors.pop_front();
  }
  m_arrErrors.push_back(std::move(error));
}

MetricsSnapshot CGatewayMetrics::Snapshot() const { return Snapshot(SteadyNowS()); }

MetricsSnapshot CGatewayMetrics::Snapshot(int64_t nSteadyS) const {
  std::lock_guard<std::mutex> lock(m_mtx);
  MetricsSnapshot stCopy = m_stData;
  stCopy.arrErrors.assign(m_arrErrors.begin(), m_arrErrors.end());
  // A single refusal gives 0, not -1.
  stCopy.nRefusingForS =
      m_nFirstRefusalSteadyS == 0 ? -1 : m_nLastRefusalSteadyS - m_nFirstRefusalSteadyS;
  // Example: with last stored 251 and a Snapshot at steady 320, 321 - 251 = 70 > 60, so the result
  // is -1. The stored pair stays until the next turn-away or pairing.
  const bool bSpell = m_nFirstNoModuleSteadyS != 0 &&
                      nSteadyS + 1 - m_nLastNoModuleSteadyS <= kNoModuleSpellGapS;
  stCopy.nNoModuleForS = bSpell ? m_nLastNoModuleSteadyS - m_nFirstNoModuleSteadyS : -1;
  return stCopy;
}

void CGatewayMetrics::Reset() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_stData = MetricsSnapshot();
  // The start time is stamped again, so uptime counts from the reset.
  m_stData.nStartedS = UnixNowS();
  m_arrErrors.clear();
  m_nFirstRefusalSteadyS = 0;
  m_nLastRefusalSteadyS = 0;
  m_nFirstNoModuleSteadyS = 0;
  m_nLastNoModuleSteadyS = 0;
}

CGatewayMetrics& GatewayMetrics() {
  // A function-local static is built on the first call, and C++11 builds it only once even when
  // several threads make that first call together.
  static CGatewayMetrics s_metrics;
  return s_metrics;
}
