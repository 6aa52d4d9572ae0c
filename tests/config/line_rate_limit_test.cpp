// The bound on run-log lines that outside peers cause: per key, a number of lines a period, and
// a count of what was left out that is always named.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/line_rate_limit.h"

namespace {

using Clock = CLineRateLimit::Clock;
using std::chrono::milliseconds;

}  // namespace

TEST(LineRateLimitTest, LinesBeyondTheBoundAreCountedAndNamedWithTheNextWrittenLine) {
  struct Step {
    const char* szKey;
    // Offset in milliseconds from the row's start instant. A key's period counts from its first
    // written line, so in the third row the lines at 0 and 10 fill the period and the line at 1000
    // opens the next one.
    int nAtMs;
    bool bWritten;
    unsigned unLeftOut;  // named with a written line
  };
  struct Row {
    const char* szName;
    unsigned unLines;
    int nPeriodMs;
    std::vector<Step> arrSteps;
  };
  // Third row, traced: with 2 lines per 1000 ms, the lines at 20 and 999 are refused, so the line
  // at 1000 carries 2. Within that new period, 1002 is refused, so 5000 carries 1.
  const std::vector<Row> rows = {
      {"below the bound every line is written",
       3, 1000, {{"a", 0, true, 0}, {"a", 100, true, 0}, {"a", 900, true, 0}, {"a", 1000, true, 0}}},
      {"the bound is per key",
       2, 1000,
       {{"a", 0, true, 0}, {"a", 1, true, 0}, {"a", 2, false, 0}, {"b", 3, true, 0},
        {"b", 4, true, 0}, {"b", 5, false, 0}}},
      {"the count goes with the first line of the next period",
       2, 1000,
       {{"a", 0, true, 0}, {"a", 10, true, 0}, {"a", 20, false, 0}, {"a", 999, false, 0},
        {"a", 1000, true, 2}, {"a", 1001, true, 0}, {"a", 1002, false, 0}, {"a", 5000, true, 1}}},
      {"one line a minute, as refusals are named",
       1, 60000,
       {{"a", 0, true, 0}, {"a", 1000, false, 0}, {"a", 59999, false, 0}, {"a", 60000, true, 2},
        {"a", 60001, false, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    // A capacity of 16 is far above the two keys any row uses, so no key is dropped and only the
    // line bound and the period decide.
    CLineRateLimit limit(row.unLines, milliseconds(row.nPeriodMs), 16);
    // Steps pass explicit times from one base instant, so the verdicts don't depend on how fast
    // the test runs.
    const Clock::time_point tm0 = Clock::now();
    for (const Step& step : row.arrSteps) {
      SCOPED_TRACE(std::string(step.szKey) + " at " + std::to_string(step.nAtMs) + " ms");
      // 12345 is a marker: every written line must overwrite it, with 0 when nothing was left out.
      uint32_t unLeftOut = 12345;
      EXPECT_EQ(limit.Allow(step.szKey, tm0 + milliseconds(step.nAtMs), &unLeftOut),
                step.bWritten);
      // On refused steps the out value is not compared.
      if (step.bWritten) {
        EXPECT_EQ(unLeftOut, step.unLeftOut);
      }
    }
  }
}

TEST(LineRateLimitTest, SweepNamesKeysThatWentQuietWithLinesLeftOutOnce) {
  CLineRateLimit limit(1, milliseconds(1000), 16);
  const Clock::time_point tm0 = Clock::now();
  uint32_t unLeftOut = 0;
  // With one line per period, the line at 0 is written and the four at 1 to 4 are left out. Four
  // is the count Sweep must report.
  for (int i = 0; i < 5; ++i) {
    (void)limit.Allow("flood", tm0 + milliseconds(i), &unLeftOut);
  }
  EXPECT_TRUE(limit.Allow("calm", tm0, &unLeftOut));
  EXPECT_TRUE(limit.Sweep(tm0 + milliseconds(999)).empty()) << "nothing before the period ends";
  // At 1000 both keys' periods are over. Only flood had lines left out, so calm is forgotten
  // without being named.
  const std::vector<CLineRateLimit::LeftOut> arrLeftOut = limit.Sweep(tm0 + milliseconds(1000));
  ASSERT_EQ(arrLeftOut.size(), 1u);
  EXPECT_EQ(arrLeftOut[0].strKey, "flood");
  EXPECT_EQ(arrLeftOut[0].unLines, 4u);
  EXPECT_EQ(limit.Keys(), 0u) << "both periods are over: nothing to remember";
  EXPECT_TRUE(limit.Sweep(tm0 + milliseconds(5000)).empty()) << "named once";
  // The next line of the key starts afresh, with nothing left to name.
  EXPECT_TRUE(limit.Allow("flood", tm0 + milliseconds(1001), &unLeftOut));
  EXPECT_EQ(unLeftOut, 0u);
}

TEST(LineRateLimitTest, ManyKeysStayWithinTheCapacity) {
  // With a capacity of 4 and 100 distinct keys, each key's first line is written because the key
  // is new.
  CLineRateLimit limit(1, milliseconds(1000), 4);
  const Clock::time_point tm0 = Clock::now();
  uint32_t unLeftOut = 0;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limit.Allow("10.0.0." + std::to_string(i), tm0 + milliseconds(i), &unLeftOut));
    EXPECT_LE(limit.Keys(), 4u);
  }
  // The newest keys are the ones remembered.
  EXPECT_FALSE(limit.Allow("10.0.0.99", tm0 + milliseconds(100), &unLeftOut));
}

TEST(LineRateLimitTest, FurtherLinesFollowTheKeysLastVerdict) {
  CLineRateLimit limit(1, milliseconds(1000), 16);
  const Clock::time_point tm0 = Clock::now();
  uint32_t unLeftOut = 0;
  EXPECT_TRUE(limit.LastAllowed("a")) << "a key not seen is written";
  EXPECT_TRUE(limit.Allow("a", tm0, &unLeftOut));
  EXPECT_TRUE(limit.LastAllowed("a"));
  // A second line inside the period is refused, and LastAllowed stays false until the key's next
  // period.
  EXPECT_FALSE(limit.Allow("a", tm0 + milliseconds(1), &unLeftOut));
  EXPECT_FALSE(limit.LastAllowed("a"));
  EXPECT_TRUE(limit.LastAllowed("b")) << "per key";
  // At 1000 a new period begins, so this line is written and names the one line refused at 1.
  EXPECT_TRUE(limit.Allow("a", tm0 + milliseconds(1000), &unLeftOut));
  EXPECT_EQ(unLeftOut, 1u);
  EXPECT_TRUE(limit.LastAllowed("a"));
}
