// A configuration cut short at a line end (a copy stopped by a full disk, an editor that crashed)
// never runs: a gateway started on one stops with a line that names what is missing, the check
// fails it, and a running gateway refuses every such cut of its files on a reload while its
// reader reads on.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_sim.h"
#include "gateway_fixture.h"
#include "logserver_sim.h"
#include "samv_sim.h"
#include "support/notify_socket.h"
#include "support/test_util.h"

namespace {

using std::chrono::seconds;


// The lines of a bundled file, each with its line end.
std::vector<std::string> BundledLines(const std::string& strFile) {
  std::ifstream in(std::string(CARDGATE_SOURCE_DIR) + "/config/" + strFile);
  std::vector<std::string> arrLines;
  std::string strLine;
  while (std::getline(in, strLine)) {
    arrLines.push_back(strLine + "\n");
  }
  return arrLines;
}

// "SECTION.KEY" of a key line, "" for any other line; *pstrSection follows the section lines.
std::string KeyOfLine(const std::string& strLine, std::string* pstrSection) {
  const size_t unStart = strLine.find_first_not_of(" \t");
  if (unStart == std::string::npos || strLine[unStart] == ';' || strLine[unStart] == '#') {
    return "";
  }
  if (strLine[unStart] == '[') {
    *pstrSection = strLine.substr(unStart + 1, strLine.find(']') - unStart - 1);
    return "";
  }
  const size_t unEquals = strLine.find('=');
  return unEquals == std::string::npos ? "" : *pstrSection + "." + strLine.substr(0, unEquals);
}

// Whether the first unKept lines of the file leave out a key that the gateway requires: every
// key of the module and account lists; the eight keys of the settings record.
bool DropsRequiredKey(const std::string& strFile, const std::vector<std::string>& arrLines,
                      size_t unKept) {
  static const std::set<std::string> kRecordKeys = {
      "SYSTEM_ADMINISTRATOR.USER_NAME", "SYSTEM_ADMINISTRATOR.PASSWORD",
      "LOG_SERVER.IP_ADDRESS",          "LOG_SERVER.PORT",
      "LOG_SERVER.HTTP_LOG_URL",        "LOG_SERVER.APP_KEY",
      "LOG_SERVER.SECRET_KEY",          "LOG_SERVER.SIGN"};
  std::string strSection;
  for (size_t i = 0; i < arrLines.size(); ++i) {
    const std::string strKey = KeyOfLine(arrLines[i], &strSection);
    if (i >= unKept && !strKey.empty() &&
        (strFile != "SystemConfig.ini" || kRecordKeys.count(strKey) != 0)) {
      return true;
    }
  }
  return false;
}

// The bundled file with the values of some keys set for this run (same lines, same order).
std::vector<std::string> Adapted(
    const std::string& strFile, const std::vector<std::pair<std::string, std::string>>& arrValues) {
  std::vector<std::string> arrLines = BundledLines(strFile);
  std::string strSection;
  for (std::string& strLine : arrLines) {
    const std::string strKey = KeyOfLine(strLine, &strSection);
    for (const auto& value : arrValues) {
      if (strKey == value.first) {
        strLine = strKey.substr(strKey.find('.') + 1) + "=" + value.second + "\n";
      }
    }
  }
  return arrLines;
}

std::string Joined(const std::vector<std::string>& arrLines, size_t unKept) {
  std::string strText;
  for (size_t i = 0; i < unKept && i < arrLines.size(); ++i) {
    strText += arrLines[i];
  }
  return strText;
}

LoginRequest Login(uint32_t unAccount, const std::string& strPassword) {
  LoginRequest r;
  r.byCommand = 1;
  r.unAccountNo = unAccount;
  r.strPassword = strPassword;
  r.strDeviceId = "READER-" + std::to_string(unAccount);
  r.strTransData = "{}";
  return r;
}

std::unique_ptr<CSamvSim> StartTextCardModule() {
  SamvSimOptions options;
  options.eMode = SamvSimMode::Card;
  options.eCardKind = SamvCardKind::Text;
  return std::unique_ptr<CSamvSim>(new CSamvSim(options));
}

}  // namespace

TEST(ConfigCutTest, AGatewayStartedOnACutFileRefusesToRunAndSaysWhy) {
  const std::vector<std::string> arrLines = BundledLines("SystemConfig.ini");
  size_t unHeader = 0;
  while (unHeader < arrLines.size() && arrLines[unHeader][0] == ';') {
    ++unHeader;
  }
  ASSERT_GT(unHeader, 0u);
  GatewayRun gateway;
  gateway.Dir().Write("SystemConfig.ini", Joined(arrLines, unHeader));  // only its comments
  ASSERT_TRUE(gateway.Start({}, false));
  int nStatus = -1;
  ASSERT_TRUE(gateway.Process().Wait(seconds(60), &nStatus));
  EXPECT_NE(nStatus, 0);
  const std::string strOut = gateway.Process().Output();
  EXPECT_NE(strOut.find("SystemConfig.ini [LOG_SERVER] PORT is missing"), std::string::npos)
      << strOut;
  EXPECT_NE(strOut.find("SystemConfig.ini [SYSTEM_ADMINISTRATOR] PASSWORD is missing"),
            std::string::npos);
  EXPECT_NE(strOut.find("cannot be read: not started"), std::string::npos);
  EXPECT_EQ(strOut.find("Press any key to exit!"), std::string::npos);
  EXPECT_NE(gateway.Process().Errors().find("cardgate: cannot start"), std::string::npos);
}

// --check passes what start-up runs; --strict also fails what stops part of the work (here: no
// log server, so no card record is kept).
TEST(ConfigCutTest, CheckStrictFailsOnAWarning) {
  GatewayRun gateway;
  gateway.SetModules({{16000, 0}});
  gateway.SetLogServer(0, "site-key-4f9a2c1");  // a key of its own: the sample's is a warning
  int nStatus = -1;
  ASSERT_TRUE(gateway.Start({"--check"}, false));
  ASSERT_TRUE(gateway.Process().Wait(seconds(60), &nStatus));
  EXPECT_EQ(nStatus, 0) << gateway.Process().Output();
  EXPECT_NE(gateway.Process().Output().find(
                "SystemConfig.ini:6: warning: LOG_SERVER.PORT: 0: no log server is configured"),
            std::string::npos)
      << gateway.Process().Output();
  ASSERT_TRUE(gateway.Start({"--check", "--strict"}, false));
  ASSERT_TRUE(gateway.Process().Wait(seconds(60), &nStatus));
  EXPECT_EQ(nStatus, 1);
  EXPECT_NE(gateway.Process().Output().find("0 error(s), 1 warning(s): the gateway can start, but "
                                            "--strict fails the warnings"),
            std::string::npos)
      << gateway.Process().Output();

  gateway.SetLogServer(16200, "site-key-4f9a2c1");
  ASSERT_TRUE(gateway.Start({"--check", "--strict"}, false));
  ASSERT_TRUE(gateway.Process().Wait(seconds(60), &nStatus));
  EXPECT_EQ(nStatus, 0) << gateway.Process().Output();
}

// Each bundled file, cut after each of its lines in turn, given to a running gateway by SIGHUP
// while a reader reads cards without pause: a cut that drops a required key is refused (said in
// the service manager's status text) and one that drops only keys with defaults is taken. The
// reader is never dropped, and every card it read reaches the log server.
TEST(ConfigCutTest, EveryCutThatDropsARequiredKeyIsRefusedUnderReaderTraffic) {
  std::unique_ptr<CSamvSim> upFirst = StartTextCardModule();
  std::unique_ptr<CSamvSim> upSecond = StartTextCardModule();
  LogServerSimOptions logOptions;
  logOptions.strSecretKey = "0123456789abcdef";  // the bundled key
  CLogServerSim logServer(logOptions);
  logServer.Start();
  TempDir socketDir;
  NotifySocket manager(socketDir.File("notify"));
  ASSERT_TRUE(manager.Bound());

  const std::vector<std::string> kFiles = {"SamvList.ini", "SystemConfig.ini", "UserList.ini"};
  std::vector<std::vector<std::string>> arrFull = {
      Adapted("SamvList.ini", {{"IP_LIST.PORT0", std::to_string(upFirst->Port())},
                               {"IP_LIST.PORT1", std::to_string(upSecond->Port())},
                               {"IP_LIST.VELM_PORT0", "0"},
                               {"IP_LIST.VELM_PORT1", "0"}}),
      Adapted("SystemConfig.ini",
              {{"LOG_SERVER.PORT", std::to_string(logServer.Port())}, {"STATUS.LISTEN", ""}}),
      Adapted("UserList.ini", {})};
  GatewayRun gateway;
  for (size_t f = 0; f < kFiles.size(); ++f) {
    ASSERT_GT(arrFull[f].size(), 5u) << kFiles[f];
    gateway.Dir().Write(kFiles[f], Joined(arrFull[f], arrFull[f].size()));
  }
  gateway.SetEnvironment({"NOTIFY_SOCKET=" + socketDir.File("notify")});
  ASSERT_TRUE(gateway.Start());
  ASSERT_FALSE(manager.ReceiveUntil("READY=1").empty());

  std::atomic<bool> bStop{false};
  std::atomic<bool> bConnected{false};
  std::atomic<uint32_t> unReads{0};
  std::atomic<uint32_t> unFailed{0};
  std::thread reader([&] {
    CDeviceSimClient device;
    if (!device.Connect("127.0.0.1", 31213)) {
      ++unFailed;
      return;
    }
    bConnected = true;
    while (!bStop.load()) {
      CardReadResult result;
      if (device.ReadCard(Login(1001, "pass1001"), &result) != ReadStatus::Ok || result.bRefused ||
          result.arrAnswer.size() != 288u) {
        ++unFailed;
        return;
      }
      ++unReads;
    }
  });
  EXPECT_TRUE(WaitFor([&] { return unReads.load() > 0 || unFailed.load() > 0; }, seconds(30)));

  auto reload = [&](const std::string& strWhat) {
    gateway.Process().Signal(SIGHUP);
    const std::vector<std::string> arrMessages = manager.ReceiveUntil("READY=1");
    EXPECT_FALSE(arrMessages.empty()) << strWhat;
    return arrMessages.empty() ? std::string() : arrMessages.back();
  };
  size_t unRefused = 0;
  size_t unTaken = 0;
  for (size_t f = 0; f < kFiles.size(); ++f) {
    const std::vector<std::string>& arrLines = arrFull[f];
    for (size_t unKept = 0; unKept <= arrLines.size(); ++unKept) {
      const std::string strWhat = kFiles[f] + " cut after line " + std::to_string(unKept);
      SCOPED_TRACE(strWhat);
      const bool bDrops = DropsRequiredKey(kFiles[f], arrLines, unKept);
      gateway.Dir().Write(kFiles[f], Joined(arrLines, unKept));
      const std::string strStatus = reload(strWhat);
      const bool bRefused = strStatus.find("; reload refused: ") != std::string::npos;
      EXPECT_EQ(bRefused, bDrops) << strStatus;
      if (bRefused) {
        ++unRefused;
        continue;
      }
      ++unTaken;
      // Taken: the whole file again, before the next cut.
      gateway.Dir().Write(kFiles[f], Joined(arrLines, arrLines.size()));
      const std::string strBack = reload(strWhat + ", then whole");
      EXPECT_EQ(strBack.find("; reload refused: "), std::string::npos) << strBack;
    }
    gateway.Dir().Write(kFiles[f], Joined(arrLines, arrLines.size()));
  }
  EXPECT_GT(unRefused, 50u);
  EXPECT_GT(unTaken, 3u);  // each whole file, and the settings cut among keys with defaults

  // The reader read on through every reload.
  const uint32_t unBefore = unReads.load();
  EXPECT_TRUE(
      WaitFor([&] { return unReads.load() > unBefore + 2 || unFailed.load() > 0; }, seconds(30)));
  EXPECT_EQ(gateway.CountLog("Device Disconnect"), 0u);
  bStop = true;
  reader.join();
  EXPECT_TRUE(bConnected.load());
  EXPECT_EQ(unFailed.load(), 0u) << gateway.Process().Output();
  EXPECT_TRUE(WaitFor([&] { return logServer.ValidDocuments() >= unReads.load(); }, seconds(60)))
      << logServer.ValidDocuments() << " of " << unReads.load();
  EXPECT_EQ(logServer.ValidDocuments(), unReads.load());
}
