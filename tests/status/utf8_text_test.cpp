// Texts of the configuration that are not UTF-8 reach the exposition, the JSON document and the
// page with their bad bytes replaced: one such byte no longer costs the whole scrape.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status/gateway_status.h"
#include "status/status_render.h"
#include "status/utf8_text.h"
#include "support/test_util.h"

namespace {

// The byte sequence that each rejected byte turns into; expected outputs below are built by
// concatenating one copy of it per bad input byte.
const std::string kFffd = "\xEF\xBF\xBD";

// One table row. szName is shown by SCOPED_TRACE when a check fails, and a row whose strOut equals
// strIn stands for text that is already valid.
struct Utf8Case {
  const char* szName;
  std::string strIn;
  std::string strOut;  // what ValidUtf8 makes of it
};

// Rejection is per byte, not per sequence. The cut-short sequence leaves two bytes and gets two
// replacements, and the overlong, surrogate and out-of-range rows get as many replacements as they
// have bytes. The NUL row uses the length constructor because a literal would end at the NUL.
const Utf8Case kCases[] = {
    {"plain ASCII", "10.0.0.5", "10.0.0.5"},
    {"two, three and four byte characters", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
    {"a byte that never leads", "10.0.0.\xFF", "10.0.0." + kFffd},
    {"a stray continuation byte", "a\x80z", "a" + kFffd + "z"},
    {"a lead byte whose next byte does not continue", "\xC3(", kFffd + "("},
    {"a sequence cut short at the end", "x\xE2\x82", "x" + kFffd + kFffd},
    {"an overlong slash", "\xC0\xAF", kFffd + kFffd},
    {"an overlong three-byte form", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
    {"a surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"a NUL stays (it is a character)", std::string("a\0b", 3), std::string("a\0b", 3)},
};

// promtool of Debian's prometheus package; "" when it is not installed (a failure under CI).
std::string Promtool() {
  // The candidate paths are tried in order, and the first one that is executable is used.
  for (const char* szPath : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (::access(szPath, X_OK) == 0) {
      return szPath;
    }
  }
  // A missing tool only fails the test when the CI variable is exactly "true"; otherwise the empty
  // result makes the caller skip.
  const char* szCi = std::getenv("CI");
  if (szCi != nullptr && std::strcmp(szCi, "true") == 0) {
    ADD_FAILURE() << "promtool (Debian package prometheus) is not installed; scripts/test "
                     "installs it";
  }
  return "";
}

// A reading whose module address, error text and lockout carry bytes that are not UTF-8.
GatewayStatus ReadingWithBadBytes() {
  GatewayStatus stStatus;
  stStatus.strVersion = "1.0.0";
  stStatus.strBuildTime = "2026-12-11 01:00:00 UTC";
  stStatus.nNowS = 1800000000;
  stStatus.bAccepting = true;
  ModuleMetrics module;
  // Two bad bytes: one that never leads, then a lead byte followed by '(', which does not continue
  // it. The address is therefore expected to render as "10.0.0." plus two replacements plus "(".
  module.strAddress = "10.0.0.\xFF\xC3(";
  module.unPort = 16000;
  stStatus.stMetrics.arrModules = {module};
  // The error entry carries the same bad bytes, five seconds before nNowS.
  stStatus.stMetrics.arrErrors = {{stStatus.nNowS - 5, "module 10.0.0.\xFF\xC3(:16000: did not connect", 1}};
  return stStatus;
}

}  // namespace

TEST(Utf8TextTest, ReplacesEachBadByteAndKeepsTheRest) {
  for (const Utf8Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(ValidUtf8(c.strIn), c.strOut);
    // The validity check must agree with the conversion: true exactly when ValidUtf8 left the
    // input unchanged.
    EXPECT_EQ(IsValidUtf8(c.strIn), c.strIn == c.strOut);
    EXPECT_TRUE(IsValidUtf8(c.strOut));
  }
}

TEST(Utf8TextTest, TheExpositionTheDocumentAndThePageAreUtf8) {
  const GatewayStatus stStatus = ReadingWithBadBytes();
  const std::string strMetrics = RenderMetrics(stStatus);
  EXPECT_TRUE(IsValidUtf8(strMetrics));
  EXPECT_NE(strMetrics.find("address=\"10.0.0." + kFffd + kFffd + "(\""), std::string::npos)
      << strMetrics;
  const std::string strJson = RenderStatusJson(stStatus);
  EXPECT_TRUE(IsValidUtf8(strJson));
  // parse throws on text that is not valid JSON, which fails the test.
  const nlohmann::json doc = nlohmann::json::parse(strJson);
  EXPECT_EQ(doc["modules"][0]["address"], "10.0.0." + kFffd + kFffd + "(");
  const std::string strPage = RenderStatusPage(stStatus);
  EXPECT_TRUE(IsValidUtf8(strPage));
  EXPECT_NE(strPage.find("10.0.0." + kFffd + kFffd + "("), std::string::npos);

  // The scraper's own parser takes the whole exposition.
  const std::string strPromtool = Promtool();
  // Outside CI this only skips; under CI, Promtool has already recorded a failure.
  if (strPromtool.empty()) {
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed; scripts/test installs it";
  }
  TempDir dir;
  dir.Write("metrics.txt", strMetrics);
  // The file is fed on standard input and standard error is merged, so every complaint lands in
  // strOutput.
  const std::string strCommand = strPromtool + " check metrics < " + dir.File("metrics.txt") + " 2>&1";
  FILE* pPipe = ::popen(strCommand.c_str(), "r");
  ASSERT_NE(pPipe, nullptr);
  std::string strOutput;
  char buffer[512];
  // fgets returns at most 511 characters per call; longer lines arrive in pieces, and appending
  // them keeps the output whole.
  while (std::fgets(buffer, sizeof buffer, pPipe) != nullptr) {
    strOutput += buffer;
  }
  // pclose gives the exit status; a nonzero status means promtool rejected the exposition, and its
  // output is shown.
  EXPECT_EQ(::pclose(pPipe), 0) << strOutput;
  // Even a zero exit must come with no output, so warnings fail the test too.
  EXPECT_EQ(strOutput, "") << "promtool has no complaint";
}
