/*
 * Turns a GatewayStatus into three outward forms: a plain-text health report, a text exposition of
 * metric families, and an ordered JSON document. HealthProblems is the one judge of health:
 * RenderHealth lists its texts, and the metrics and JSON views turn its emptiness into their
 * healthy fields, so all three agree for the same status. CExposition accumulates the exposition
 * text and remembers the current family name, which each sample line repeats. TurnedAwayLastHour
 * derives last-hour turn-away counts from the current totals and the sampled history.
 */
#include "status/status_render.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "config/system_config.h"
#include "status/utf8_text.h"

namespace {

// Waiting records that are in no spool file: the queue's count less the spooled ones.
uint64_t RecordsInMemory(const GatewayStatus& stStatus) {
  // Clamped at zero so that the unsigned subtraction cannot wrap. For example, queued 10 and
  // spooled 4 gives 6, while spooled above queued gives 0.
  return stStatus.unQueued > stStatus.unSpooled ? stStatus.unQueued - stStatus.unSpooled : 0;
}

// The three states in emission order. They are used to list every state for each module and,
// through their integer value, to index the three-slot per-state tally in RenderMetrics.
constexpr ModuleState kModuleStates[] = {ModuleState::Free, ModuleState::Busy,
                                         ModuleState::Error};

// A label value of the exposition format: valid UTF-8 (a scraper refuses the whole exposition
// over one bad byte), with backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& strRaw) {
  // Validation comes before escaping, so the loop works on repaired text. The escapes add only
  // ASCII bytes, so the result stays valid UTF-8.
  const std::string strText = ValidUtf8(strRaw);
  std::string strOut;
  strOut.reserve(strText.size());
  // A byte-wise loop is enough: backslash, quote and line feed are single ASCII bytes that never
  // occur inside a multi-byte UTF-8 sequence.
  for (char c : strText) {
    if (c == '\\') {
      strOut += "\\\\";
    } else if (c == '"') {
      strOut += "\\\"";
    } else if (c == '\n') {
      strOut += "\\n";
    } else {
      strOut += c;
    }
  }
  return strOut;
}

// Writes the exposition text of the metric families, one family at a time.
class CExposition {
 public:
  // Starts a family: its HELP and TYPE lines.
  void Family(const char* szName, const char* szType, const char* szHelp) {
    // The name is kept for every later sample line until the next Family call, so samples must
    // follow their own Family call.
    m_strName = szName;
    m_strText += "# HELP ";
    m_strText += szName;
    m_strText += ' ';
    m_strText += szHelp;
    m_strText += "\n# TYPE ";
    m_strText += szName;
    m_strText += ' ';
    m_strText += szType;
    m_strText += '\n';
  }
  // One sample of the current family; strLabels is "" or `a="x",b="y"` (values escaped).
  void Sample(const std::string& strLabels, uint64_t unValue, const char* szSuffix = "") {
    // 32 bytes hold any 64-bit unsigned decimal (at most 20 digits) plus the terminator.
    char szValue[32];
    std::snprintf(szValue, sizeof szValue, "%" PRIu64, unValue);
    Line(strLabels, szValue, szSuffix);
  }
  void SampleSigned(const std::string& strLabels, int64_t nValue) {
    char szValue[32];
    // Signed form for Unix times held as int64_t; a negative value prints with its minus sign.
    std::snprintf(szValue, sizeof szValue, "%" PRId64, nValue);
    Line(strLabels, szValue, "");
  }
  void SampleReal(const std::string& strLabels, double dValue, const char* szSuffix = "") {
    char szValue[48];
    // %.9g keeps nine significant digits and switches to exponent form when needed: 0.25 prints as
    // 0.25, and 1234567890.5 prints as 1.23456789e+09.
    std::snprintf(szValue, sizeof szValue, "%.9g", dValue);
    Line(strLabels, szValue, szSuffix);
  }
  // A whole family of one unlabelled sample.
  void Single(const char* szName, const char* szType, const char* szHelp, uint64_t unValue) {
    Family(szName, szType, szHelp);
    Sample("", unValue);
  }
  // Moves the text out, leaving the buffer valid but unspecified, so this is called once when all
  // families are written.
  std::string Take() { return std::move(m_strText); }

 private:
  // Builds the line as name, suffix, optional braced labels, a space and the value. For example,
  // family x with suffix _bucket, labels le="1" and value 5 gives x_bucket{le="1"} 5.
  void Line(const std::string& strLabels, const char* szValue, const char* szSuffix) {
    m_strText += m_strName;
    m_strText += szSuffix;
    if (!strLabels.empty()) {
      m_strText += '{';
      m_strText += strLabels;
      m_strText += '}';
    }
    m_strText += ' ';
    m_strText += szValue;
    m_strText += '\n';
  }

  std::string m_strName;
  std::string m_strText;
};

// Identifies one module in every per-module family. Index and port are plain digits, so only the
// address, which can hold arbitrary text, goes through LabelValue.
std::string ModuleLabels(const ModuleMetrics& module) {
  return "index=\"" + std::to_string(module.unIndex) + "\",address=\"" +
         LabelValue(module.strAddress) + "\",port=\"" + std::to_string(module.unPort) + "\"";
}

// Shows hours and minutes from an hour up, minutes and seconds from a minute up, and plain seconds
// below that; remainders are truncated. For example, 3725 gives "1 h 2 min" and 125 gives "2 min 5
// s". A negative value falls through to the seconds branch.
std::string HumanSeconds(int64_t nSeconds) {
  char szText[48];
  if (nSeconds >= 3600) {
    std::snprintf(szText, sizeof szText, "%" PRId64 " h %" PRId64 " min", nSeconds / 3600,
                  (nSeconds % 3600) / 60);
  } else if (nSeconds >= 60) {
    std::snprintf(szText, sizeof szText, "%" PRId64 " min %" PRId64 " s", nSeconds / 60,
                  nSeconds % 60);
  } else {
    std::snprintf(szText, sizeof szText, "%" PRId64 " s", nSeconds);
  }
  return szText;
}

}  // namespace

// Runs the checks in a fixed order and keeps the text of each one that fails. An empty vector
// means healthy, and /health, the healthy gauge and the JSON field all derive from this result.
std::vector<std::string> HealthProblems(const GatewayStatus& stStatus) {
  std::vector<std::string> arrProblems;
  if (!stStatus.bAccepting) {
    arrProblems.push_back("the device port does not accept readers");
  }
  const std::vector<ModuleMetrics>& arrModules = stStatus.stMetrics.arrModules;
  size_t unUsable = 0;
  // Free and Busy modules both count as usable; only Error excludes a module.
  for (const ModuleMetrics& module : arrModules) {
    if (module.eState != ModuleState::Error) {
      ++unUsable;
    }
  }
  // An empty pool and an all-Error pool give separate messages. For example, three modules all in
  // Error produce text ending in "(3)".
  if (arrModules.empty()) {
    arrProblems.push_back("no module is configured");
  } else if (unUsable == 0) {
    arrProblems.push_back("every module is in ERROR (" + std::to_string(arrModules.size()) + ")");
  }
  // A failing write takes precedence, so at most one spool problem is listed. The
  // unusable-directory message appears only when writes are not reported failing. strerror is
  // added only for a nonzero error number.
  if (stStatus.bSpoolWriteFailing) {
    arrProblems.push_back(
        std::string("the spool does not take writes") +
        (stStatus.nSpoolWriteError != 0
             ? std::string(" (") + std::strerror(stStatus.nSpoolWriteError) + ")"
             : std::string()) +
        ": " + std::to_string(RecordsInMemory(stStatus)) +
        " card records are kept in memory only");
  } else if (stStatus.bSpoolConfigured && !stStatus.bSpoolDurable) {
    arrProblems.push_back("the spool directory cannot be used: records are kept in memory only");
  }
  // The record-age limit also bounds how long the log server may refuse every record, in the last
  // check below.
  const int64_t nLimit = static_cast<int64_t>(stStatus.unMaxRecordAgeS);
  // The comparison is inclusive: with a limit of 600, an age of exactly 600 is already a problem.
  if (stStatus.nOldestAgeS >= nLimit) {
    arrProblems.push_back("the oldest queued record is " + HumanSeconds(stStatus.nOldestAgeS) +
                          " old (limit " + HumanSeconds(nLimit) + ")");
  }
  // The key length is checked only when a log server port is set; IsAesKeyLength decides which
  // lengths pass.
  if (stStatus.bLogServerConfigured && !IsAesKeyLength(stStatus.unSecretKeyLength)) {
    arrProblems.push_back("LOG_SERVER.SECRET_KEY is " + std::to_string(stStatus.unSecretKeyLength) +
                          " characters long, AES needs 16, 24 or 32: card records are held");
  }
  // A zero turn-away limit switches this check off. The refusal check below has no such switch,
  // because it reuses the record-age limit.
  if (stStatus.unMaxTurnedAwayS != 0 &&
      stStatus.stMetrics.nNoModuleForS >= static_cast<int64_t>(stStatus.unMaxTurnedAwayS)) {
    arrProblems.push_back("readers have been turned away for want of a free module for " +
                          HumanSeconds(stStatus.stMetrics.nNoModuleForS) + " (limit " +
                          HumanSeconds(stStatus.unMaxTurnedAwayS) + ")");
  }
  if (stStatus.stMetrics.nRefusingForS >= nLimit) {
    arrProblems.push_back("the log server has refused every record for " +
                          HumanSeconds(stStatus.stMetrics.nRefusingForS));
  }
  return arrProblems;
}

// Starts from the current totals and subtracts the first history sample that is at most an hour
// old. History is appended in order, so that sample is the oldest one inside the hour. If no
// sample is that recent, the full totals are returned. For example, a total of 50 and a sample
// holding 42 gives 8.
TurnAwayCounts TurnedAwayLastHour(const GatewayStatus& stStatus) {
  TurnAwayCounts arrCounts = stStatus.stMetrics.arrTurnedAway;
  for (const HistorySample& sample : stStatus.arrHistory) {
    // Compared without subtracting the sample's time, which may be any value at all.
    if (sample.nUnixS < stStatus.nNowS - 3600) {
      continue;
    }
    for (size_t i = 0; i < kTurnAwayKinds; ++i) {
      // A count only grows; a sample above it (a clock set back) takes nothing away.
      arrCounts[i] -= std::min(arrCounts[i], sample.arrTurnedAway[i]);
    }
    // Only that earliest in-hour sample is used, so the result is the increase since it was taken.
    break;
  }
  return arrCounts;
}

// The body is exactly "ok" and a line feed when healthy, otherwise one problem per line. The
// server picks 200 or 503 from the same HealthProblems result.
std::string RenderHealth(const GatewayStatus& stStatus) {
  const std::vector<std::string> arrProblems = HealthProblems(stStatus);
  if (arrProblems.empty()) {
    return "ok\n";
  }
  std::string strText;
  for (const std::string& strProblem : arrProblems) {
    strText += strProblem;
    strText += '\n';
  }
  return strText;
}

// Families follow a fixed order: build and uptime, the module pool, the reader door, then records
// and upload.
std::string RenderMetrics(const GatewayStatus& stStatus) {
  const MetricsSnapshot& stM = stStatus.stMetrics;
  CExposition out;
  out.Family("cardgate_build_info", "gauge", "Version and build time of the running gateway.");
  // The build facts travel as labels on a constant sample of 1.
  out.Sample("version=\"" + LabelValue(stStatus.strVersion) + "\",build_time=\"" +
                 LabelValue(stStatus.strBuildTime) + "\"",
             1);
  out.Family("cardgate_start_time_seconds", "gauge", "Unix time the gateway started.");
  out.SampleSigned("", stM.nStartedS);
  out.Single("cardgate_uptime_seconds", "gauge", "Seconds since the gateway started.",
             stStatus.unUptimeS);
  // HealthProblems is evaluated again here, so this gauge matches /health for the same status.
  out.Single("cardgate_healthy", "gauge",
             "1 when the health check passes, 0 when it does not (see /health).",
             HealthProblems(stStatus).empty() ? 1 : 0);

  // The pool.
  uint64_t arrByState[3] = {0, 0, 0};
  // Each module increments the slot at its state's integer value.
  for (const ModuleMetrics& module : stM.arrModules) {
    ++arrByState[static_cast<size_t>(module.eState)];
  }
  out.Family("cardgate_modules", "gauge", "Modules of the pool by state.");
  // Every state gets a sample even when its count is zero, so a series does not vanish when its
  // last module leaves that state.
  for (ModuleState eState : kModuleStates) {
    out.Sample(std::string("state=\"") + ModuleStateName(eState) + "\"",
               arrByState[static_cast<size_t>(eState)]);
  }
  out.Family("cardgate_module_state", "gauge",
             "1 for the state the module is in (free, busy or error), 0 for the others.");
  // Each module yields one sample per state: 1 for its current state and 0 for the other two. Two
  // modules therefore give six samples.
  for (const ModuleMetrics& module : stM.arrModules) {
    for (ModuleState eState : kModuleStates) {
      out.Sample(ModuleLabels(module) + ",state=\"" + ModuleStateName(eState) + "\"",
                 module.eState == eState ? 1 : 0);
    }
  }
  out.Family("cardgate_module_state_change_timestamp_seconds", "gauge",
             "Unix time of the module's last change of state.");
  for (const ModuleMetrics& module : stM.arrModules) {
    out.SampleSigned(ModuleLabels(module), module.nStateSinceS);
  }
  out.Family("cardgate_module_last_working_timestamp_seconds", "gauge",
             "Unix time the module last took a connection (a reader's, a retry's or an idle "
             "check's); 0 when it has not since the start.");
  for (const ModuleMetrics& module : stM.arrModules) {
    out.SampleSigned(ModuleLabels(module), module.nLastWorkingS);
  }
  // A pointer to a member lets one loop emit all four per-module counter families, each reading
  // its own field from every module.
  struct ModuleCounter {
    const char* szName;
    const char* szHelp;
    uint64_t ModuleMetrics::*pField;
  };
  static const ModuleCounter kModuleCounters[] = {
      {"cardgate_module_sessions_total", "Readers paired with the module.",
       &ModuleMetrics::unSessions},
      {"cardgate_module_connect_failures_total",
       "Connects to the module's decode server that failed.", &ModuleMetrics::unConnectFailures},
      {"cardgate_module_resets_total", "Restart requests sent to the module's controller.",
       &ModuleMetrics::unResets},
      {"cardgate_module_late_answers_total",
       "Card reads the module left unanswered past the answer time-out.",
       &ModuleMetrics::unLateAnswers},
  };
  for (const ModuleCounter& counter : kModuleCounters) {
    out.Family(counter.szName, "counter", counter.szHelp);
    for (const ModuleMetrics& module : stM.arrModules) {
      out.Sample(ModuleLabels(module), module.*counter.pField);
    }
  }

  // The door.
  out.Single("cardgate_device_port_accepting", "gauge",
             "1 while the device port accepts readers.", stStatus.bAccepting ? 1 : 0);
  out.Single("cardgate_readers_connected", "gauge", "Reader connections now.", stStatus.unReaders);
  out.Single("cardgate_allow_list_refusals_total", "counter",
             "Reader connections closed because their address is not in DEVICE.ALLOW.",
             stM.unAllowRefusals);
  out.Family("cardgate_readers_turned_away_total", "counter",
             "Readers turned away, by reason: no_module (busy reply, no free module), "
             "login_refused, locked_out, not_allowed (DEVICE.ALLOW), address_share (busy reply, "
             "the address holds its modules without a log-in).");
  // One sample per reason, from index 0 to kTurnAwayKinds - 1, labelled by TurnAwayName.
  for (size_t i = 0; i < kTurnAwayKinds; ++i) {
    out.Sample(std::string("reason=\"") + TurnAwayName(static_cast<TurnAway>(i)) + "\"",
               stM.arrTurnedAway[i]);
  }
  out.Single("cardgate_login_failures_total", "counter",
             "Card reads refused for a wrong account or password.", stM.unLoginFailures);
  out.Single("cardgate_admin_check_failures_total", "counter",
             "Administrator checks that failed.", stM.unAdminCheckFailures);
  out.Single("cardgate_lockouts_active", "gauge", "Reader addresses locked out now.",
             stStatus.arrLockouts.size());
  out.Single("cardgate_lockouts_total", "counter", "Lockouts started.", stM.unLockouts);
  out.Family("cardgate_admin_commands_total", "counter",
             "Administration commands by command and result.");
  // The full command-by-result grid is written, zeros included, giving commands times results
  // samples.
  for (size_t c = 0; c < kAdminCommandKinds; ++c) {
    for (size_t r = 0; r < kAdminResultKinds; ++r) {
      out.Sample(std::string("command=\"") + AdminCommandName(static_cast<AdminCommand>(c)) +
                     "\",result=\"" + AdminResultName(static_cast<AdminResult>(r)) + "\"",
                 stM.arrAdmin[c][r]);
    }
  }

  // The record store and the upload.
  out.Single("cardgate_records_queued", "gauge",
             "Card records waiting for the log server (the one being sent included).",
             stStatus.unQueued);
  out.Single("cardgate_records_spooled", "gauge", "Waiting card records kept in spool files.",
             stStatus.unSpooled);
  out.Single("cardgate_records_in_memory", "gauge",
             "Waiting card records kept in memory only, which a stop or a power cut loses.",
             RecordsInMemory(stStatus));
  out.Single("cardgate_spool_bytes", "gauge",
             "Disk bytes the waiting card records count against SPOOL.MAX_MB.",
             stStatus.unQueuedBytes);
  out.Single("cardgate_spool_set_aside_bytes", "gauge",
             "Disk bytes of the files set aside in the spool's rejected/ and bad/, counted against "
             "SPOOL.MAX_MB too.",
             stStatus.unSetAsideBytes);
  out.Single("cardgate_spool_set_aside_removed_total", "counter",
             "Set-aside files (rejected/, bad/) removed, oldest first, to make room for new "
             "records.",
             stStatus.unSetAsideRemoved);
  // Writable is 0 in exactly the two cases that produce a spool problem in HealthProblems. A spool
  // with no directory configured counts as writable, because memory was chosen.
  out.Single("cardgate_spool_writable", "gauge",
             "1 when new records reach storage (or memory is chosen), 0 when the spool fails.",
             (stStatus.bSpoolWriteFailing ||
              (stStatus.bSpoolConfigured && !stStatus.bSpoolDurable))
                 ? 0
                 : 1);
  // Negative ages are clamped to 0 before the unsigned cast, which would otherwise wrap.
  out.Single("cardgate_oldest_record_age_seconds", "gauge",
             "Age of the oldest waiting card record; 0 when none waits.",
             stStatus.nOldestAgeS < 0 ? 0 : static_cast<uint64_t>(stStatus.nOldestAgeS));
  out.Single("cardgate_records_delivered_total", "counter",
             "Card records the log server took (2xx).", stStatus.unDelivered);
  out.Single("cardgate_records_retried_total", "counter",
             "Upload attempts that left their record queued (no connection, no answer, 5xx).",
             stStatus.unRetried);
  out.Single("cardgate_records_rejected_total", "counter",
             "Card records the log server refused for good (4xx), set aside.",
             stStatus.unRejected);
  out.Single("cardgate_records_dropped_total", "counter",
             "Card records dropped because the spool bound was reached.", stStatus.unDropped);
  out.Single("cardgate_spool_read_shortages_total", "counter",
             "Spells in which waiting card records could not be read for a passing cause (no "
             "free descriptor, no memory); they waited in their place.",
             stStatus.unSpoolReadShortages);
  out.Family("cardgate_last_delivery_timestamp_seconds", "gauge",
             "Unix time of the last delivered card record; 0 when none since start.");
  out.SampleSigned("", stM.nLastDeliveryS);
  out.Family("cardgate_upload_attempt_duration_seconds", "histogram",
             "Duration of upload attempts, from the connect to the answer.");
  // Buckets are cumulative: each le sample adds its own bucket to a running sum. arrUploadBuckets
  // has one more slot than there are bounds, holding attempts above the highest bound, and only
  // +Inf includes it. For example, counts 2 and 3 with an overflow of 1 give 2, 5 and +Inf 6.
  uint64_t unCumulative = 0;
  for (size_t i = 0; i < kUploadDurationBuckets.size(); ++i) {
    unCumulative += stM.arrUploadBuckets[i];
    char szBound[32];
    // %g drops trailing zeros, so a bound of 0.5 prints as 0.5 and 1.0 prints as 1.
    std::snprintf(szBound, sizeof szBound, "%g", kUploadDurationBuckets[i]);
    out.Sample(std::string("le=\"") + szBound + "\"", unCumulative, "_bucket");
  }
  unCumulative += stM.arrUploadBuckets[kUploadDurationBuckets.size()];
  out.Sample("le=\"+Inf\"", unCumulative, "_bucket");
  out.SampleReal("", stM.dUploadSecondsSum, "_sum");
  // _count takes the separate attempts counter rather than the running bucket sum.
  out.Sample("", stM.unUploadAttempts, "_count");
  out.Single("cardgate_tls_failures_total", "counter",
             "Connections to the log server whose TLS handshake or verification failed.",
             stM.unTlsFailures);
  return out.Take();
}

// ordered_json keeps keys in insertion order, so the document lists its fields as they are written
// below.
std::string RenderStatusJson(const GatewayStatus& stStatus) {
  using json = nlohmann::ordered_json;
  const MetricsSnapshot& stM = stStatus.stMetrics;
  json modules = json::array();
  for (const ModuleMetrics& module : stM.arrModules) {
    // A last-working time of 0 means the module has not worked since start, and it is written as
    // null.
    modules.push_back({{"index", module.unIndex},
                       {"address", module.strAddress},
                       {"port", module.unPort},
                       {"state", ModuleStateName(module.eState)},
                       {"state_since", module.nStateSinceS},
                       {"last_working", module.nLastWorkingS == 0 ? json(nullptr)
                                                                  : json(module.nLastWorkingS)},
                       {"sessions", module.unSessions},
                       {"connect_failures", module.unConnectFailures},
                       {"resets", module.unResets},
                       {"late_answers", module.unLateAnswers}});
  }
  json lockouts = json::array();
  for (const LockoutStatus& lockout : stStatus.arrLockouts) {
    lockouts.push_back({{"address", lockout.strAddress}, {"remaining_s", lockout.unRemainingS}});
  }
  json admin = json::object();
  for (size_t c = 0; c < kAdminCommandKinds; ++c) {
    json results = json::object();
    for (size_t r = 0; r < kAdminResultKinds; ++r) {
      results[AdminResultName(static_cast<AdminResult>(r))] = stM.arrAdmin[c][r];
    }
    admin[AdminCommandName(static_cast<AdminCommand>(c))] = results;
  }
  json turnedAway = json::object();
  // Each turn-away reason carries both its lifetime total and its increase over the last hour.
  const TurnAwayCounts arrLastHour = TurnedAwayLastHour(stStatus);
  for (size_t i = 0; i < kTurnAwayKinds; ++i) {
    turnedAway[TurnAwayName(static_cast<TurnAway>(i))] = {{"total", stM.arrTurnedAway[i]},
                                                          {"last_hour", arrLastHour[i]}};
  }
  json errors = json::array();
  for (const RecentError& error : stM.arrErrors) {
    errors.push_back({{"time", error.nUnixS}, {"text", error.strText}, {"repeats", error.unRepeats}});
  }
  json history = json::array();
  for (const HistorySample& sample : stStatus.arrHistory) {
    history.push_back({{"time", sample.nUnixS},
                       {"delivered", sample.unDelivered},
                       {"queued", sample.unQueued}});
  }
  const std::vector<std::string> arrProblems = HealthProblems(stStatus);
  // A write failure outranks everything else, then a durable spool, then a configured but unusable
  // directory. Otherwise no spool directory was set.
  const char* szSpool = stStatus.bSpoolWriteFailing ? "failing"
                        : stStatus.bSpoolDurable    ? "files"
                        : stStatus.bSpoolConfigured ? "memory (directory unusable)"
                                                    : "memory";
  // Negative durations and a zero last delivery become null rather than numbers, marking them as
  // not applicable.
  json doc = {
      {"version", stStatus.strVersion},
      {"build_time", stStatus.strBuildTime},
      {"time", stStatus.nNowS},
      {"started", stM.nStartedS},
      {"uptime_s", stStatus.unUptimeS},
      {"healthy", arrProblems.empty()},
      {"problems", arrProblems},
      {"accepting", stStatus.bAccepting},
      {"readers", stStatus.unReaders},
      {"modules", modules},
      {"door",
       {{"allow_list_refusals", stM.unAllowRefusals},
        {"login_failures", stM.unLoginFailures},
        {"admin_check_failures", stM.unAdminCheckFailures},
        {"lockouts_total", stM.unLockouts},
        {"lockouts", lockouts},
        {"turned_away", turnedAway},
        {"no_module_for_s", stM.nNoModuleForS < 0 ? json(nullptr) : json(stM.nNoModuleForS)},
        {"max_turned_away_s", stStatus.unMaxTurnedAwayS},
        {"admin_commands", admin}}},
      {"records",
       {{"queued", stStatus.unQueued},
        {"spooled", stStatus.unSpooled},
        {"in_memory", RecordsInMemory(stStatus)},
        {"bytes", stStatus.unQueuedBytes},
        {"oldest_age_s", stStatus.nOldestAgeS < 0 ? json(nullptr) : json(stStatus.nOldestAgeS)},
        {"max_age_s", stStatus.unMaxRecordAgeS},
        {"spool", szSpool},
        {"log_server_configured", stStatus.bLogServerConfigured},
        {"delivered", stStatus.unDelivered},
        {"retried", stStatus.unRetried},
        {"rejected", stStatus.unRejected},
        {"dropped", stStatus.unDropped},
        {"spool_read_shortages", stStatus.unSpoolReadShortages},
        {"set_aside_files", stStatus.unSetAsideFiles},
        {"set_aside_bytes", stStatus.unSetAsideBytes},
        {"set_aside_removed", stStatus.unSetAsideRemoved},
        {"last_delivery", stM.nLastDeliveryS == 0 ? json(nullptr) : json(stM.nLastDeliveryS)},
        {"upload_attempts", stM.unUploadAttempts},
        {"tls_failures", stM.unTlsFailures}}},
      {"errors", errors},
      {"history", history},
  };
  // Texts from the configuration or the outside are not guaranteed UTF-8: replace what is not.
  return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}
