// What the status listener says, from readings made by hand: the health rules, the exposition
// format and the JSON document.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status/gateway_status.h"
#include "status/status_render.h"

namespace {

// A fixed clock for every reading in this file, so ages and history times such as kNow - 90 or
// kNow - 3500 come out the same on every run.
constexpr int64_t kNow = 1800000000;

// The port is 16000 plus the index, so each module in a list gets its own port label. For example,
// index 1 gives 16001, the port in the JSON test's error text. The state is dated 90 seconds
// before kNow.
ModuleMetrics Module(uint32_t unIndex, ModuleState eState, const std::string& strAddress = "10.0.0.5") {
  ModuleMetrics module;
  module.unIndex = unIndex;
  module.strAddress = strAddress;
  module.unPort = 16000 + unIndex;
  module.eState = eState;
  module.nStateSinceS = kNow - 90;
  return module;
}

// A gateway that is well: accepting, one module free, a durable spool, nothing old waiting.
GatewayStatus HealthyReading() {
  // Every fault case starts from this reading and breaks one thing, so a case that reports more
  // than one problem means the reading itself is not fully healthy.
  GatewayStatus stStatus;
  stStatus.strVersion = "1.0.0";
  stStatus.strBuildTime = "2026-12-11 01:00:00 UTC";
  stStatus.nNowS = kNow;
  stStatus.unUptimeS = 3600;
  stStatus.bAccepting = true;
  // Module 1 is already in ERROR, so breaking module 0 alone puts every module in ERROR. That is
  // where the count of 2 in that case's reason comes from.
  stStatus.stMetrics.arrModules = {Module(0, ModuleState::Free), Module(1, ModuleState::Error)};
  stStatus.bSpoolConfigured = true;
  stStatus.bSpoolDurable = true;
  stStatus.bLogServerConfigured = true;
  // This is the limit both for the oldest queued record and for the refusing spell. The 599 and
  // 600 cases show it is inclusive, and 600 renders as "10 min 0 s".
  stStatus.unMaxRecordAgeS = 600;
  return stStatus;
}

}  // namespace

// Each case gets a fresh healthy reading and applies its one break. It then expects either no
// problem and "ok\n", or exactly one problem that contains the reason, with RenderHealth giving
// that same line plus a line feed.
TEST(StatusHealthTest, EachFaultGivesItsOwnReason) {
  struct Case {
    const char* szName;
    // The breaks are lambdas that capture nothing, so they convert to plain function pointers and
    // the table can be a const array.
    void (*fnBreak)(GatewayStatus&);
    const char* szReason;  // empty: healthy
  };
  // The "memory by choice", "limit off" and "no log server" cases show that a fact is a fault only
  // together with its setting. A non-durable spool is a fault only when a spool is configured. A
  // long busy spell is a fault only while unMaxTurnedAwayS is not 0. The key length is checked
  // only when a log server is configured.
  const Case kCases[] = {
      {"well", [](GatewayStatus&) {}, ""},
      {"port closed", [](GatewayStatus& s) { s.bAccepting = false; }, "does not accept readers"},
      {"every module in error",
       [](GatewayStatus& s) { s.stMetrics.arrModules[0].eState = ModuleState::Error; },
       "every module is in ERROR (2)"},
      {"busy counts as usable",
       [](GatewayStatus& s) { s.stMetrics.arrModules[0].eState = ModuleState::Busy; }, ""},
      {"no modules", [](GatewayStatus& s) { s.stMetrics.arrModules.clear(); },
       "no module is configured"},
      {"spool write failing", [](GatewayStatus& s) { s.bSpoolWriteFailing = true; },
       "spool does not take writes: "},
      {"spool write failing, its cause and what is held",
       [](GatewayStatus& s) {
         // With 5 queued and 2 spooled, the reason says 3 records are kept in memory only, the
         // queued count less the spooled one. The errno is shown as its standard message text.
         s.bSpoolWriteFailing = true;
         s.nSpoolWriteError = ENOSPC;
         s.unQueued = 5;
         s.unSpooled = 2;
       },
       "the spool does not take writes (No space left on device): 3 card records are kept in "
       "memory only"},
      {"spool directory unusable", [](GatewayStatus& s) { s.bSpoolDurable = false; },
       "spool directory cannot be used"},
      {"memory by choice",
       [](GatewayStatus& s) {
         // A spool that was never configured is expected not to be durable, so this pair is
         // healthy. Only bSpoolDurable false with a configured spool is a fault.
         s.bSpoolConfigured = false;
         s.bSpoolDurable = false;
       },
       ""},
      {"oldest just under the limit", [](GatewayStatus& s) { s.nOldestAgeS = 599; }, ""},
      {"oldest at the limit", [](GatewayStatus& s) { s.nOldestAgeS = 600; },
       "oldest queued record is 10 min 0 s old"},
      {"refusing just under the limit", [](GatewayStatus& s) { s.stMetrics.nRefusingForS = 599; },
       ""},
      {"refusing for the limit", [](GatewayStatus& s) { s.stMetrics.nRefusingForS = 600; },
       "refused every record for 10 min 0 s"},
      {"a key AES cannot use", [](GatewayStatus& s) { s.unSecretKeyLength = 15; },
       "LOG_SERVER.SECRET_KEY is 15 characters long, AES needs 16, 24 or 32: card records are "
       "held"},
      {"no key at all", [](GatewayStatus& s) { s.unSecretKeyLength = 0; },
       "LOG_SERVER.SECRET_KEY is 0 characters long"},
      {"a 32-character key", [](GatewayStatus& s) { s.unSecretKeyLength = 32; }, ""},
      {"busy replies just under the limit",
       [](GatewayStatus& s) { s.stMetrics.nNoModuleForS = 59; }, ""},
      {"busy replies for the limit", [](GatewayStatus& s) { s.stMetrics.nNoModuleForS = 60; },
       "readers have been turned away for want of a free module for 1 min 0 s (limit 1 min 0 s)"},
      {"busy replies with the limit off",
       [](GatewayStatus& s) {
         // A day of busy replies is no fault here, because a limit of 0 switches the rule off
         // rather than making every spell a fault.
         s.stMetrics.nNoModuleForS = 86400;
         s.unMaxTurnedAwayS = 0;
       },
       ""},
      {"no key needed without a log server",
       [](GatewayStatus& s) {
         // Without a log server no key is needed, so even a 0-length key gives no reason.
         s.bLogServerConfigured = false;
         s.unSecretKeyLength = 0;
       },
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    GatewayStatus stStatus = HealthyReading();
    c.fnBreak(stStatus);
    const std::vector<std::string> arrProblems = HealthProblems(stStatus);
    // An empty reason marks a case that must stay healthy.
    if (c.szReason[0] == '\0') {
      // gtest streams the message only when the check fails, that is when the list is not empty,
      // so front() is then valid.
      EXPECT_TRUE(arrProblems.empty()) << arrProblems.front();
      EXPECT_EQ(RenderHealth(stStatus), "ok\n");
    } else {
      // ASSERT stops the case here, so arrProblems[0] below always exists.
      ASSERT_EQ(arrProblems.size(), 1u);
      // The reason is matched as a substring, because the rendered line may carry more, such as
      // the errno text or the count held in memory.
      EXPECT_NE(arrProblems[0].find(c.szReason), std::string::npos) << arrProblems[0];
      EXPECT_EQ(RenderHealth(stStatus), arrProblems[0] + "\n");
    }
  }
}

// Three independent faults must give three lines, not one merged line. An age of 7200 s is shown
// in hours and minutes as "2 h 0 min".
TEST(StatusHealthTest, SeveralFaultsGiveOneLineEach) {
  GatewayStatus stStatus = HealthyReading();
  stStatus.bAccepting = false;
  stStatus.bSpoolWriteFailing = true;
  stStatus.nOldestAgeS = 7200;
  const std::string strHealth = RenderHealth(stStatus);
  EXPECT_EQ(std::count(strHealth.begin(), strHealth.end(), '\n'), 3) << strHealth;
  EXPECT_NE(strHealth.find("2 h 0 min"), std::string::npos) << strHealth;
}

namespace {

// The exposition text as families: name -> TYPE, and every sample line by its metric name.
struct Exposition {
  // TYPE word by family name.
  std::map<std::string, std::string> mapType;
  // The number of HELP lines per family, so a family described twice is caught.
  std::map<std::string, int> mapHelp;
  // Samples in their order in the text, which the histogram check relies on.
  std::vector<std::pair<std::string, std::string>> arrSamples;  // name{labels}, value
};

// Splits the text at line feeds and sorts each line into HELP, TYPE or sample. Every line, the
// last one included, must end with a line feed.
Exposition ParseExposition(const std::string& strText) {
  Exposition exp;
  size_t unPos = 0;
  while (unPos < strText.size()) {
    size_t unEnd = strText.find('\n', unPos);
    EXPECT_NE(unEnd, std::string::npos) << "the text ends with a line feed";
    const std::string strLine = strText.substr(unPos, unEnd - unPos);
    unPos = unEnd + 1;
    if (strLine.compare(0, 7, "# HELP ") == 0) {
      // The family name is the word between "# HELP " and the next space.
      ++exp.mapHelp[strLine.substr(7, strLine.find(' ', 7) - 7)];
    } else if (strLine.compare(0, 7, "# TYPE ") == 0) {
      const size_t unSpace = strLine.find(' ', 7);
      exp.mapType[strLine.substr(7, unSpace - 7)] = strLine.substr(unSpace + 1);
    } else {
      // The value is taken after the last space, so a space inside a label value does not split
      // the sample.
      const size_t unSpace = strLine.rfind(' ');
      exp.arrSamples.emplace_back(strLine.substr(0, unSpace), strLine.substr(unSpace + 1));
    }
  }
  return exp;
}

// Gives the family a sample belongs to. An exact typed name wins. Otherwise a histogram suffix is
// cut off, so "..._seconds_bucket{le=...}" maps to "..._seconds". The size check keeps a name that
// is only a suffix from becoming empty.
std::string FamilyOf(const std::string& strSample, const Exposition& exp) {
  std::string strName = strSample.substr(0, strSample.find('{'));
  if (exp.mapType.count(strName) != 0) {
    return strName;
  }
  for (const char* szSuffix : {"_bucket", "_sum", "_count"}) {
    const std::string strSuffix = szSuffix;
    if (strName.size() > strSuffix.size() &&
        strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0) {
      return strName.substr(0, strName.size() - strSuffix.size());
    }
  }
  return strName;
}

}  // namespace

// The reading holds per-bucket counts (2 in the first, 3 in bucket 5, 1 above every bound), while
// the exposition must be cumulative. The bucket lines should read 2, stay 2 until bucket 5 makes
// them 5, and end at +Inf with 6, the attempt count.
TEST(StatusMetricsTest, EveryFamilyIsDescribedAndNamedAsThePrometheusFormatWants) {
  GatewayStatus stStatus = HealthyReading();
  stStatus.stMetrics.arrUploadBuckets[0] = 2;
  stStatus.stMetrics.arrUploadBuckets[5] = 3;
  stStatus.stMetrics.arrUploadBuckets.back() = 1;
  stStatus.stMetrics.unUploadAttempts = 6;
  stStatus.stMetrics.dUploadSecondsSum = 31.5;
  const Exposition exp = ParseExposition(RenderMetrics(stStatus));
  ASSERT_FALSE(exp.arrSamples.empty());
  for (const auto& item : exp.mapType) {
    SCOPED_TRACE(item.first);
    // Every family is prefixed cardgate_.
    EXPECT_EQ(item.first.compare(0, 9, "cardgate_"), 0);
    EXPECT_EQ(exp.mapHelp.count(item.first), 1u) << "one HELP per family";
    const bool bTotal = item.first.size() > 6 &&
                        item.first.compare(item.first.size() - 6, 6, "_total") == 0;
    // A counter must end in _total, and a gauge or histogram must not.
    EXPECT_EQ(item.second == "counter", bTotal) << "counters, and only they, end in _total";
  }
  std::set<std::string> setSeen;
  for (const auto& sample : exp.arrSamples) {
    SCOPED_TRACE(sample.first);
    EXPECT_EQ(exp.mapType.count(FamilyOf(sample.first, exp)), 1u) << "a sample of a known family";
    // A series is its name with its labels, and it may appear only once.
    EXPECT_TRUE(setSeen.insert(sample.first).second) << "each series once";
    char* pEnd = nullptr;
    (void)std::strtod(sample.second.c_str(), &pEnd);
    // strtod must consume the whole value, leaving pEnd on the terminator.
    EXPECT_EQ(*pEnd, '\0') << "a number: " << sample.second;
  }
  // The histogram's buckets add up, and +Inf is the count.
  std::vector<uint64_t> arrBuckets;
  for (const auto& sample : exp.arrSamples) {
    // 48 is the length of this prefix, so only the histogram's bucket lines match.
    if (sample.first.compare(0, 48, "cardgate_upload_attempt_duration_seconds_bucket{") == 0) {
      arrBuckets.push_back(std::stoull(sample.second));
    }
  }
  // One line per bound plus the +Inf line.
  ASSERT_EQ(arrBuckets.size(), kUploadDurationBuckets.size() + 1);
  EXPECT_EQ(arrBuckets.front(), 2u);
  EXPECT_TRUE(std::is_sorted(arrBuckets.begin(), arrBuckets.end()));
  EXPECT_EQ(arrBuckets.back(), 6u);
  // The last finite bound still reads 5, because the one attempt above every bound joins only at
  // +Inf.
  EXPECT_EQ(arrBuckets[arrBuckets.size() - 2], 5u);
}

TEST(StatusMetricsTest, ModulesAreLabelledAndOddAddressesEscaped) {
  GatewayStatus stStatus = HealthyReading();
  stStatus.stMetrics.arrModules = {Module(0, ModuleState::Busy, "a\"b\\c\nd")};
  stStatus.stMetrics.arrModules[0].unSessions = 42;
  const std::string strText = RenderMetrics(stStatus);
  const std::string strLabels = "index=\"0\",address=\"a\\\"b\\\\c\\nd\",port=\"16000\"";
  EXPECT_NE(strText.find("cardgate_module_sessions_total{" + strLabels + "} 42\n"),
            std::string::npos)
      << strText;
  // Each module has one state series per state: 1 for its current state and 0 for the others.
  EXPECT_NE(strText.find("cardgate_module_state{" + strLabels + ",state=\"busy\"} 1\n"),
            std::string::npos);
  EXPECT_NE(strText.find("cardgate_module_state{" + strLabels + ",state=\"error\"} 0\n"),
            std::string::npos);
  // The per-state totals over all modules.
  EXPECT_NE(strText.find("cardgate_modules{state=\"busy\"} 1\n"), std::string::npos);
  EXPECT_NE(strText.find("cardgate_healthy 1\n"), std::string::npos) << "a busy module is usable";
}

// With 3 queued and 1 spooled, both the JSON and the metrics report 2 in memory. Unknown ages, a
// missing last delivery and an oldest age of -1 become JSON null. A non-UTF-8 address must still
// leave a document that parses.
TEST(StatusJsonTest, CarriesTheSameFactsAsAValidDocument) {
  GatewayStatus stStatus = HealthyReading();
  stStatus.unQueued = 3;
  stStatus.unSpooled = 1;
  stStatus.nOldestAgeS = 42;
  stStatus.arrLockouts = {{"192.0.2.9", 55}};
  stStatus.stMetrics.arrErrors = {{kNow - 5, "module 10.0.0.5:16001: did not connect", 3}};
  stStatus.stMetrics.arrModules[1].strAddress = "\xff\xfe";  // not UTF-8: still a document
  stStatus.arrHistory = {{kNow - 30, 1, 2}, {kNow, 4, 3}};
  const nlohmann::json doc = nlohmann::json::parse(RenderStatusJson(stStatus));
  EXPECT_EQ(doc["healthy"], true);
  EXPECT_EQ(doc["modules"].size(), 2u);
  EXPECT_EQ(doc["modules"][1]["state"], "error");
  EXPECT_EQ(doc["records"]["queued"], 3);
  EXPECT_EQ(doc["records"]["in_memory"], 2);
  EXPECT_NE(RenderMetrics(stStatus).find("cardgate_records_in_memory 2\n"), std::string::npos);
  EXPECT_EQ(doc["records"]["oldest_age_s"], 42);
  EXPECT_TRUE(doc["records"]["last_delivery"].is_null());
  EXPECT_EQ(doc["door"]["lockouts"][0]["address"], "192.0.2.9");
  EXPECT_EQ(doc["errors"][0]["text"], "module 10.0.0.5:16001: did not connect");
  EXPECT_EQ(doc["history"].size(), 2u);
  stStatus.nOldestAgeS = -1;
  EXPECT_TRUE(nlohmann::json::parse(RenderStatusJson(stStatus))["records"]["oldest_age_s"].is_null());
}

// The totals follow TurnAway order, which the metric lines show as no_module, login_refused,
// locked_out, not_allowed and address_share.
TEST(StatusTurnedAwayTest, EachReasonIsCountedWithItsLastHour) {
  GatewayStatus stStatus = HealthyReading();
  stStatus.stMetrics.arrTurnedAway = {48, 3, 2, 7, 1};  // by TurnAway
  stStatus.stMetrics.nNoModuleForS = 45;
  // The history: over an hour ago (left out), then the oldest of the last hour.
  stStatus.arrHistory = {{kNow - 3700, 0, 0, {0, 0, 0, 0, 0}},
                         {kNow - 3500, 0, 0, {40, 1, 2, 0, 0}},
                         {kNow - 30, 0, 0, {47, 3, 2, 7, 1}}};
  // The last hour is the current total less the oldest sample within the hour. The kNow - 3700
  // sample is too old, so {48,3,2,7,1} - {40,1,2,0,0} = {8,2,0,7,1}.
  const TurnAwayCounts arrLastHour = TurnedAwayLastHour(stStatus);
  EXPECT_EQ(arrLastHour, (TurnAwayCounts{8, 2, 0, 7, 1}));
  GatewayStatus stNoHistory = stStatus;
  stNoHistory.arrHistory.clear();
  // With no history there is nothing to subtract, so the hour equals the totals.
  EXPECT_EQ(TurnedAwayLastHour(stNoHistory), stStatus.stMetrics.arrTurnedAway)
      << "without a sample the count since start stands for the hour";

  const std::string strMetrics = RenderMetrics(stStatus);
  for (const char* szLine : {"cardgate_readers_turned_away_total{reason=\"no_module\"} 48\n",
                             "cardgate_readers_turned_away_total{reason=\"login_refused\"} 3\n",
                             "cardgate_readers_turned_away_total{reason=\"locked_out\"} 2\n",
                             "cardgate_readers_turned_away_total{reason=\"not_allowed\"} 7\n",
                             "cardgate_readers_turned_away_total{reason=\"address_share\"} 1\n"}) {
    EXPECT_NE(strMetrics.find(szLine), std::string::npos) << szLine;
  }
  const nlohmann::json doc = nlohmann::json::parse(RenderStatusJson(stStatus));
  EXPECT_EQ(doc["door"]["turned_away"]["no_module"]["total"], 48);
  EXPECT_EQ(doc["door"]["turned_away"]["no_module"]["last_hour"], 8);
  EXPECT_EQ(doc["door"]["turned_away"]["locked_out"]["last_hour"], 0);
  EXPECT_EQ(doc["door"]["no_module_for_s"], 45);
  // 60 is the reading's default limit, since HealthyReading leaves it unset.
  EXPECT_EQ(doc["door"]["max_turned_away_s"], 60);

  const std::string strPage = RenderStatusPage(stStatus);
  const size_t unRow = strPage.find("<tr id=\"turned-away-no_module\">");
  ASSERT_NE(unRow, std::string::npos);
  // The search is cut at the row's </tr>, so the numbers found belong to the no_module row only.
  const std::string strRow = strPage.substr(unRow, strPage.find("</tr>", unRow) - unRow);
  // The last-hour figure 8 is shown marked bad, and the total 48 sits in its own cell.
  EXPECT_NE(strRow.find("<strong class=\"bad\">8</strong>"), std::string::npos) << strRow;
  EXPECT_NE(strRow.find(">48</td>"), std::string::npos) << strRow;
}

// Set-aside files, their size and the count removed appear both as metrics and under records in
// the JSON.
TEST(StatusMetricsTest, SetAsideFilesAndTheirRemovalsAreShownWithTheSpool) {
  GatewayStatus stStatus = HealthyReading();
  stStatus.unSetAsideFiles = 3;
  stStatus.unSetAsideBytes = 12288;
  stStatus.unSetAsideRemoved = 7;
  const std::string strText = RenderMetrics(stStatus);
  EXPECT_NE(strText.find("cardgate_spool_set_aside_bytes 12288\n"), std::string::npos) << strText;
  EXPECT_NE(strText.find("cardgate_spool_set_aside_removed_total 7\n"), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(RenderStatusJson(stStatus));
  EXPECT_EQ(doc["records"]["set_aside_files"], 3);
  EXPECT_EQ(doc["records"]["set_aside_bytes"], 12288);
  EXPECT_EQ(doc["records"]["set_aside_removed"], 7);
}
