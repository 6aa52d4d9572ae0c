/*
 * Gathers one GatewayStatus from a DataSwitch: metrics snapshot, wall time, uptime, device
 * acceptance, active login lockouts, decode-log queue and spool figures, upload outcomes and
 * log-server key settings. The queue counts and byte figures come from a single GetFigures call,
 * so they describe one moment. The other queue accessors are read one by one after it.
 */
#include "status/status_probe.h"

#include <chrono>

#include "config/byte_io.h"
#include "core/data_switch.h"
#include "decodelog/log_upload.h"

const char* GatewayVersion() { return CARDGATE_VERSION; }
const char* GatewayBuildTime() { return CARDGATE_BUILD_TIME; }

GatewayStatus ReadGatewayStatus(DataSwitch& ds) {
  GatewayStatus stStatus;
  stStatus.stMetrics = GatewayMetrics().Snapshot();
  stStatus.nNowS = UnixNowS();
  // Uptime uses the steady clock, so changing the wall clock does not move it. The count is
  // truncated to whole seconds.
  stStatus.unUptimeS = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::steady_clock::now() - ds.m_tmStarted)
                                                 .count());
  stStatus.bAccepting = ds.AcceptsDevices();
  stStatus.unReaders = ds.SessionCount();
  for (CLoginThrottle::Lockout& lockout :
       ds.m_LoginThrottle.ActiveLockouts(CLoginThrottle::Clock::now())) {
    // Each address is moved out of the temporary vector that ActiveLockouts returned, which
    // nothing reads afterwards.
    stStatus.arrLockouts.push_back({std::move(lockout.strAddress), lockout.unRemainingS});
  }

  const CDecodeLogQueue::Figures figures = ds.m_DecodeLogQueue.GetFigures();
  stStatus.unQueued = figures.unQueued;
  stStatus.unSpooled = figures.unSpooled;
  stStatus.unQueuedBytes = figures.unBytes;
  stStatus.nOldestAgeS = figures.nOldestAgeS;
  stStatus.bSpoolConfigured = !ds.m_stSettings.strSpoolDir.empty();
  stStatus.bSpoolDurable = ds.m_DecodeLogQueue.Durable();
  stStatus.bSpoolWriteFailing = ds.m_DecodeLogQueue.WriteFailing();
  stStatus.nSpoolWriteError = ds.m_DecodeLogQueue.WriteError();
  const LogUploadOutcomes outcomes = GetLogUploadOutcomes();
  stStatus.unDelivered = outcomes.unDelivered;
  stStatus.unRetried = outcomes.unRetried;
  stStatus.unRejected = outcomes.unRejected;
  stStatus.unDropped = ds.m_DecodeLogQueue.Dropped();
  stStatus.unSpoolReadShortages = ds.m_DecodeLogQueue.ReadShortages();
  stStatus.unSetAsideFiles = figures.unSetAsideFiles;
  stStatus.unSetAsideBytes = figures.unSetAsideBytes;
  stStatus.unSetAsideRemoved = ds.m_DecodeLogQueue.SetAsideRemoved();
  const SystemConfigStruct stConfig = ds.GetSystemConfigCopy();
  // A port of zero means no log server is configured, and the key length is then ignored by the
  // health check.
  stStatus.bLogServerConfigured = stConfig.unLogServerPort != 0;
  stStatus.unSecretKeyLength = static_cast<uint32_t>(FieldLength(stConfig.szSecretKey));
  return stStatus;
}
