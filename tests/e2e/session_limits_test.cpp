// Readers and modules that hold a session without using it: the gateway ends such sessions
// within its limits, and the module serves the next reader.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_rig.h"
#include "mcu_sim.h"

TEST(SessionLimitsTest, SilentReadersAreClosedAfterTheIdleLimitAndARealReaderIsServed) {
  std::unique_ptr<CSamvSim> upFirst = FaultRig::StartSamv(SamvSimMode::Card);
  std::unique_ptr<CSamvSim> upSecond = FaultRig::StartSamv(SamvSimMode::Card);
  std::unique_ptr<CLogServerSim> upLog = FaultRig::MakeLogServer();
  FaultRig rig;
  ASSERT_TRUE(rig.Start({{upFirst->Port(), 0}, {upSecond->Port(), 0}}, upLog->Port(),
                        "[DEVICE]\nIDLE_TIMEOUT_S=1\n"));

  // Two connections that never send a byte, from two hosts (one host holds one module at most
  // before it logs in), hold both modules; a third reader is turned away.
  CDeviceSimClient silent[2];
  silent[1].SetLocalAddress("127.0.0.2");
  for (CDeviceSimClient& device : silent) {
    ASSERT_TRUE(rig.Connect(device));
  }
  ASSERT_TRUE(rig.Gateway().WaitForLog("BUSY 2 FREE 0", FaultRig::kDeviceTimeout)) << rig.Output();
  {
    CDeviceSimClient turnedAway;
    turnedAway.SetLocalAddress("127.0.0.3");  // a third host: no module is free
    ASSERT_TRUE(rig.Connect(turnedAway));
    EXPECT_EQ(turnedAway.WaitForClose(FaultRig::kDeviceTimeout), ReadStatus::Closed);
  }
  // After the limit both are closed, each named in the run log, and the modules are free.
  for (CDeviceSimClient& device : silent) {
    EXPECT_EQ(device.WaitForClose(FaultRig::kDeviceTimeout), ReadStatus::Closed) << rig.Output();
  }
  EXPECT_TRUE(rig.WaitForLogCount("sent nothing for 1 s: connection closed", 2,
                                  FaultRig::kDeviceTimeout))
      << rig.Output();
  EXPECT_EQ(rig.Gateway().CountLog("[Device Idle Ip:127.0.0.1 Port: "), 1u) << rig.Output();
  EXPECT_EQ(rig.Gateway().CountLog("[Device Idle Ip:127.0.0.2 Port: "), 1u) << rig.Output();
  ASSERT_TRUE(rig.Gateway().WaitForLog("BUSY 0 FREE 2 ERROR 0", FaultRig::kDeviceTimeout))
      << rig.Output();

  // A reader that reads cards within the limit is served, and more than once.
  CDeviceSimClient reader;
  ASSERT_TRUE(rig.Connect(reader));
  ASSERT_TRUE(rig.ReadCard(reader));
  ASSERT_TRUE(rig.ReadCard(reader));
  reader.Close();
  rig.ExpectEveryCardUploaded({upLog.get()});
}

// Connections that never log in but send a byte now and then (never idle) hold their modules
// only for DEVICE.LOGIN_TIMEOUT_S; a reader that logged in at once keeps its module past it.
TEST(SessionLimitsTest, ConnectionsThatNeverLogInAreClosedAfterTheLogInLimit) {
  std::unique_ptr<CSamvSim> upSamv[3];
  std::vector<GatewayRun::Module> arrModules;
  for (auto& upModule : upSamv) {
    upModule = FaultRig::StartSamv(SamvSimMode::Card);
    arrModules.push_back({upModule->Port(), 0});
  }
  std::unique_ptr<CLogServerSim> upLog = FaultRig::MakeLogServer();
  FaultRig rig;
  ASSERT_TRUE(rig.Start(arrModules, upLog->Port(), "[DEVICE]\nLOGIN_TIMEOUT_S=2\n"));

  CDeviceSimClient reader;
  ASSERT_TRUE(rig.Connect(reader));
  ASSERT_TRUE(rig.ReadCard(reader));
  // From two hosts: one host holds one module at most before it logs in.
  CDeviceSimClient strays[2];
  strays[0].SetLocalAddress("127.0.0.2");
  strays[1].SetLocalAddress("127.0.0.3");
  for (CDeviceSimClient& stray : strays) {
    ASSERT_TRUE(rig.Connect(stray));
  }
  ASSERT_TRUE(rig.Gateway().WaitForLog("BUSY 3 FREE 0", FaultRig::kDeviceTimeout)) << rig.Output();
  {
    CDeviceSimClient turnedAway;
    ASSERT_TRUE(rig.Connect(turnedAway));
    EXPECT_EQ(turnedAway.WaitForClose(FaultRig::kDeviceTimeout), ReadStatus::Closed);
  }
  // A byte from each stray every half second or so, until the gateway has closed both.
  bool bOpen[2] = {true, true};
  const auto tmDeadline = std::chrono::steady_clock::now() + FaultRig::kDeviceTimeout;
  while ((bOpen[0] || bOpen[1]) && std::chrono::steady_clock::now() < tmDeadline) {
    for (int i = 0; i < 2; ++i) {
      const uint8_t byNoise = 0x5A;
      if (bOpen[i] && (!strays[i].Send(&byNoise, 1) ||
                       strays[i].WaitForClose(std::chrono::milliseconds(250)) ==
                           ReadStatus::Closed)) {
        bOpen[i] = false;
      }
    }
  }
  EXPECT_FALSE(bOpen[0] || bOpen[1]) << rig.Output();
  EXPECT_TRUE(rig.WaitForLogCount("did not log in within 2 s: connection closed", 2,
                                  FaultRig::kDeviceTimeout))
      << rig.Output();
  EXPECT_EQ(rig.Gateway().CountLog("[Device Ip:127.0.0.2 Port: "), 1u) << rig.Output();
  EXPECT_EQ(rig.Gateway().CountLog("[Device Ip:127.0.0.3 Port: "), 1u) << rig.Output();
  ASSERT_TRUE(rig.Gateway().WaitForLog("BUSY 1 FREE 2", FaultRig::kDeviceTimeout)) << rig.Output();

  // The reader that logged in at once is past the limit too, and reads on; a new reader is served.
  ASSERT_TRUE(rig.ReadCard(reader)) << rig.Output();
  CDeviceSimClient next;
  ASSERT_TRUE(rig.Connect(next));
  ASSERT_TRUE(rig.ReadCard(next)) << rig.Output();
  reader.Close();
  next.Close();
  rig.ExpectEveryCardUploaded({upLog.get()});
}

// A released module keeps nothing of its former reader: once every reader has left, however it
// left, the gateway has the descriptors and threads it started with.
TEST(SessionLimitsTest, DescriptorsReturnToTheStartUpCountOnceEveryReaderHasLeft) {
  std::unique_ptr<CSamvSim> upFirst = FaultRig::StartSamv(SamvSimMode::Card);
  std::unique_ptr<CSamvSim> upSecond = FaultRig::StartSamv(SamvSimMode::Card);
  FaultRig rig;
  // No log server: no upload connection comes and goes.
  ASSERT_TRUE(rig.Start({{upFirst->Port(), 0}, {upSecond->Port(), 0}}, 0));
  const std::string strProc = "/proc/" + std::to_string(rig.Gateway().Process().Pid());
  const int nStartFds = CountProcEntries(strProc + "/fd");
  const int nStartThreads = CountProcEntries(strProc + "/task");
  ASSERT_GT(nStartFds, 0);
  ASSERT_GT(nStartThreads, 0);

  size_t unRounds = 0;
  for (CloseMode eMode : {CloseMode::Normal, CloseMode::Reset, CloseMode::HalfClose}) {
    // Both modules serve a reader at once, so both are released.
    CDeviceSimClient readers[2];
    for (CDeviceSimClient& reader : readers) {
      ASSERT_TRUE(rig.Connect(reader));
      ASSERT_TRUE(rig.ReadCard(reader));
    }
    for (CDeviceSimClient& reader : readers) {
      reader.Close(eMode);
      if (eMode == CloseMode::HalfClose) {
        EXPECT_EQ(reader.WaitForClose(FaultRig::kDeviceTimeout), ReadStatus::Closed);
        reader.Close();
      }
    }
    ASSERT_TRUE(rig.WaitForLogCount("BUSY 0 FREE 2 ERROR 0", ++unRounds, FaultRig::kDeviceTimeout))
        << rig.Output();
  }
  ASSERT_TRUE(rig.WaitForLogCount("Device Disconnect", 6, FaultRig::kDeviceTimeout))
      << rig.Output();
  std::string strWhy;
  EXPECT_TRUE(WaitForProcCountsAtMost(strProc, nStartFds, nStartThreads, "at start-up",
                                      FaultRig::kDeviceTimeout, &strWhy))
      << strWhy;
  rig.ExpectFreshDeviceReadsCard();
  rig.ExpectGatewaySound();
}

// A module whose decode service accepts a card read and never answers: after the answer limit
// the reader is closed, the module goes to ERROR and is reset over its management port, and the
// next reader is paired with another module.
TEST(SessionLimitsTest, ModuleThatDoesNotAnswerGoesToErrorAndIsReset) {
  std::unique_ptr<CMcuSim> upMcu(new CMcuSim(0));
  upMcu->Start();
  std::unique_ptr<CSamvSim> upSilent = FaultRig::StartSamv(SamvSimMode::Silent);
  std::unique_ptr<CSamvSim> upGood = FaultRig::StartSamv(SamvSimMode::Card);
  std::unique_ptr<CLogServerSim> upLog = FaultRig::MakeLogServer();
  FaultRig rig;
  ASSERT_TRUE(rig.Start({{upSilent->Port(), upMcu->Port()}, {upGood->Port(), 0}}, upLog->Port(),
                        "[SAMV]\nANSWER_TIMEOUT_S=1\n"));

  CDeviceSimClient first;
  ASSERT_TRUE(rig.Connect(first));
  ASSERT_TRUE(first.SendLogin(rig.NextLogin(), FaultRig::kDeviceTimeout));
  EXPECT_EQ(first.WaitForClose(FaultRig::kDeviceTimeout), ReadStatus::Closed) << rig.Output();
  EXPECT_TRUE(rig.Gateway().WaitForLog("gave no answer in time", FaultRig::kDeviceTimeout))
      << rig.Output();
  ASSERT_TRUE(rig.Gateway().WaitForLog("BUSY 0 FREE 1 ERROR 1", FaultRig::kDeviceTimeout))
      << rig.Output();

  // The next reader gets the working module; the silent one is reset by the retry step.
  rig.ExpectFreshDeviceReadsCard();
  EXPECT_EQ(upGood->Accepted(), 1u);
  EXPECT_TRUE(WaitFor([&] { return upMcu->Resets() >= 1; }, FaultRig::kUploadDeadline))
      << rig.Output();
  rig.ExpectEveryCardUploaded({upLog.get()});
}

namespace {

// The largest BUSY count of the pool reports in a run log.
int MostBusy(const std::string& strOut) {
  int nMost = 0;
  for (size_t unAt = strOut.find("BUSY "); unAt != std::string::npos;
       unAt = strOut.find("BUSY ", unAt + 1)) {
    nMost = std::max(nMost, std::atoi(strOut.c_str() + unAt + 5));
  }
  return nMost;
}

}  // namespace

// One host holds four connections that never log in, and opens a new one each time the gateway
// closes one (or turns it away). It gets one module at a time, the busy reply for the rest, and
// is locked out after MAX_FAILURES closes for not logging in; meanwhile a reader at another
// address reads a card each time it comes, within seconds.
TEST(SessionLimitsTest, HostThatSquatsAndComesBackKeepsNoReaderOut) {
  std::unique_ptr<CSamvSim> upSamv[4];
  std::vector<GatewayRun::Module> arrModules;
  for (auto& upModule : upSamv) {
    upModule = FaultRig::StartSamv(SamvSimMode::Card);
    arrModules.push_back({upModule->Port(), 0});
  }
  std::unique_ptr<CLogServerSim> upLog = FaultRig::MakeLogServer();
  FaultRig rig;
  ASSERT_TRUE(rig.Start(arrModules, upLog->Port(),
                        "[DEVICE]\nLOGIN_TIMEOUT_S=1\n[SECURITY]\nMAX_FAILURES=3\nLOCKOUT_S=60\n"));

  std::atomic<bool> bStop{false};
  std::atomic<uint32_t> unConnections{0};
  std::thread squatter([&] {
    CDeviceSimClient slots[4];
    for (CDeviceSimClient& slot : slots) {
      slot.SetLocalAddress("127.0.0.2");
    }
    while (!bStop.load()) {
      for (CDeviceSimClient& slot : slots) {
        if (!slot.IsOpen() ||
            slot.WaitForClose(std::chrono::milliseconds(10)) == ReadStatus::Closed) {
          if (rig.Connect(slot)) {
            unConnections.fetch_add(1);
          }
        }
      }
    }
  });
  // The reader comes every 300 ms or so, on a connection of its own each time, and is served
  // every time. It begins while the squatter holds what it can and goes on into its lockout.
  size_t unRead = 0;
  for (int i = 0; i < 12; ++i) {
    CDeviceSimClient reader;
    if (rig.Connect(reader) && rig.ReadCard(reader)) {
      ++unRead;
    }
    reader.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const bool bLockedOut =
      rig.Gateway().WaitForLog("127.0.0.2 locked out for 60 s after 3 failed checks",
                               FaultRig::kDeviceTimeout);
  const bool bRefusedLockedOut = rig.Gateway().WaitForLog(
      "Device Ip:127.0.0.2 is locked out: busy reply, no module", FaultRig::kDeviceTimeout);
  bStop.store(true);
  squatter.join();
  EXPECT_EQ(unRead, 12u) << rig.Output();
  EXPECT_TRUE(bLockedOut) << rig.Output();
  EXPECT_TRUE(bRefusedLockedOut) << rig.Output();
  EXPECT_GT(unConnections.load(), 8u);
  const std::string strOut = rig.Output();
  EXPECT_NE(strOut.find("Device Ip:127.0.0.2 holds 1 modules without a log-in: busy reply"),
            std::string::npos)
      << strOut;
  EXPECT_GE(rig.Gateway().CountLog("[Device Ip:127.0.0.2 Port: "), 3u) << strOut;
  // The squatter's one module and the reader's: never more.
  EXPECT_LE(MostBusy(strOut), 2) << strOut;
  // Locked out, the host gets the busy reply at once, before any module is taken.
  CDeviceSimClient late;
  late.SetLocalAddress("127.0.0.2");
  ASSERT_TRUE(rig.Connect(late));
  DeviceReply reply;
  ASSERT_EQ(late.ReadReply(&reply, FaultRig::kDeviceTimeout), ReadStatus::Ok);
  EXPECT_EQ(reply.byCode, 50);
  EXPECT_EQ(late.WaitForClose(FaultRig::kDeviceTimeout), ReadStatus::Closed);
  rig.ExpectEveryCardUploaded({upLog.get()});
}

namespace {

// The bytes of a card read as the reader writes them: one whole request frame.
std::vector<uint8_t> CardReadBytes(const LoginRequest& request, uint8_t bySeed) {
  const uint8_t key[8] = {bySeed, 7, 1, 8, 2, 8, 1, 8};
  const std::vector<uint8_t> payload =
      BuildLoginPayload(request.unAccountNo, request.strPassword, request.strUserInfo,
                        request.strDeviceId, request.strTransData);
  return BuildDeviceRequest(key, request.byCommand, nullptr, payload.data(), payload.size());
}

}  // namespace

// A module that goes quiet while it still owes a later answer: two card reads in one write of
// which it answers only the first, or a fingerprint card whose second part never comes. The
// answer limit holds until everything owed has come, so the reader is closed within the limit
// and the module goes to ERROR and is reset, whether the idle limit is off or longer. Read
// apart, the same two reads close the same way; a module that answers both is not touched.
TEST(SessionLimitsTest, ModuleThatLeavesALaterAnswerOwedGoesToErrorWithinItsLimit) {
  struct Row {
    const char* szName;
    SamvCardKind eKind;
    uint32_t unCardReadsAnswered;  // 0: all
    bool bTwoReads;                // else one read
    int nApartMs;                  // -1: both in one write
    uint32_t unIdleS;
    bool bTimesOut;
  } const rows[] = {
      {"two reads in one write, first answered, no idle limit", SamvCardKind::Text, 1, true, -1,
       0, true},
      {"two reads in one write, first answered, idle limit 20 s", SamvCardKind::Text, 1, true,
       -1, 20, true},
      {"two reads apart, first answered", SamvCardKind::Text, 1, true, 200, 0, true},
      {"fingerprint without its second part, no idle limit", SamvCardKind::FingerprintPart1, 0,
       false, -1, 0, true},
      {"fingerprint without its second part, idle limit 20 s", SamvCardKind::FingerprintPart1, 0,
       false, -1, 20, true},
      {"two reads apart, both answered", SamvCardKind::Text, 0, true, 200, 0, false},
      {"whole fingerprint", SamvCardKind::Fingerprint, 0, false, -1, 0, false},
  };
  constexpr uint32_t kAnswerLimitS = 2;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.szName);
    std::unique_ptr<CMcuSim> upMcu(new CMcuSim(0));
    upMcu->Start();
    SamvSimOptions options;
    options.eMode = SamvSimMode::Card;
    options.eCardKind = r.eKind;
    options.unCardReadsAnswered = r.unCardReadsAnswered;
    std::unique_ptr<CSamvSim> upQuiet(new CSamvSim(options));
    std::unique_ptr<CSamvSim> upGood = FaultRig::StartSamv(SamvSimMode::Card);
    std::unique_ptr<CLogServerSim> upLog = FaultRig::MakeLogServer();
    FaultRig rig;
    ASSERT_TRUE(rig.Start({{upQuiet->Port(), upMcu->Port()}, {upGood->Port(), 0}}, upLog->Port(),
                          "[SAMV]\nANSWER_TIMEOUT_S=" + std::to_string(kAnswerLimitS) +
                              "\n[DEVICE]\nIDLE_TIMEOUT_S=" + std::to_string(r.unIdleS) + "\n"));

    CDeviceSimClient device;
    ASSERT_TRUE(rig.Connect(device));
    std::vector<uint8_t> arrFirst = CardReadBytes(rig.NextLogin(), 1);
    std::vector<uint8_t> arrSecond = CardReadBytes(rig.NextLogin(), 2);
    if (r.bTwoReads && r.nApartMs < 0) {
      arrFirst.insert(arrFirst.end(), arrSecond.begin(), arrSecond.end());
    }
    ASSERT_TRUE(device.Send(arrFirst));
    DeviceFrameKind eKind;
    std::vector<uint8_t> arrAnswer;
    ASSERT_EQ(device.ReadFrame(&eKind, &arrAnswer, FaultRig::kDeviceTimeout), ReadStatus::Ok);
    EXPECT_EQ(eKind, DeviceFrameKind::SamvAnswer);
    if (r.bTwoReads && r.nApartMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(r.nApartMs));
      ASSERT_TRUE(device.Send(arrSecond));
    }
    const auto tmOwed = std::chrono::steady_clock::now();
    if (!r.bTimesOut) {
      // Whatever else is owed comes; then the session outlives the answer limit untouched.
      ASSERT_EQ(device.ReadFrame(&eKind, &arrAnswer, FaultRig::kDeviceTimeout), ReadStatus::Ok);
      EXPECT_EQ(device.WaitForClose(std::chrono::seconds(kAnswerLimitS + 2)), ReadStatus::Timeout)
          << rig.Output();
      EXPECT_EQ(rig.Gateway().CountLog("gave no answer in time"), 0u) << rig.Output();
      device.Close();
      EXPECT_TRUE(rig.Gateway().WaitForLog("BUSY 0 FREE 2 ERROR 0", FaultRig::kDeviceTimeout))
          << rig.Output();
      continue;
    }
    ASSERT_EQ(device.WaitForClose(FaultRig::kDeviceTimeout), ReadStatus::Closed) << rig.Output();
    const auto elapsed = std::chrono::steady_clock::now() - tmOwed;
    // Within the answer limit of the last answer (or sending), not the idle limit; generous for
    // the router build under the emulator.
    EXPECT_LT(elapsed, std::chrono::seconds(kAnswerLimitS + 6)) << rig.Output();
    EXPECT_GE(elapsed, std::chrono::milliseconds(kAnswerLimitS * 1000 - 300)) << rig.Output();
    EXPECT_TRUE(rig.Gateway().WaitForLog("gave no answer in time", FaultRig::kDeviceTimeout))
        << rig.Output();
    ASSERT_TRUE(rig.Gateway().WaitForLog("BUSY 0 FREE 1 ERROR 1", FaultRig::kDeviceTimeout))
        << rig.Output();
    EXPECT_TRUE(WaitFor([&] { return upMcu->Resets() >= 1; }, FaultRig::kUploadDeadline))
        << rig.Output();
    rig.ExpectFreshDeviceReadsCard();
    EXPECT_EQ(upGood->Accepted(), 1u);
  }
}
