// Readers that reconnect at once after each busy reply, from several addresses: the run log keeps
// a bounded number of their lines a second and names what it left out, and the gateway's own
// error lines still come through.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connection_log_limit.h"
#include "fault_rig.h"
#include "support/test_util.h"

TEST(LogFloodTest, ReconnectingReadersAreBoundedPerAddressAndTheRealErrorStillReachesTheLog) {
  std::unique_ptr<CSamvSim> upSamv = FaultRig::StartSamv(SamvSimMode::Card);
  // Bound but not listening: the log server is down, and each upload attempt says so.
  std::unique_ptr<CLogServerSim> upLog = FaultRig::MakeLogServer(false);
  FaultRig rig;
  ASSERT_TRUE(rig.Start({{upSamv->Port(), 0}}, upLog->Port()));

  // A reader below the limit: its lines are written as ever. It keeps the only module, so every
  // other connection gets the busy reply.
  CDeviceSimClient reader;
  ASSERT_TRUE(rig.Connect(reader));
  ASSERT_TRUE(rig.ReadCard(reader));
  EXPECT_EQ(rig.Gateway().CountLog("[Device Accept Ip:127.0.0.1 Port: "), 1u) << rig.Output();
  ASSERT_TRUE(rig.WaitForLogCount("Connect False", 1)) << rig.Output();

  const std::vector<std::string> arrFlooders = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                                                "127.0.0.5"};
  const size_t unFailuresBefore = rig.Gateway().CountLog("Connect False");
  std::atomic<bool> bStop{false};
  std::atomic<unsigned> unAttempts{0};
  std::vector<std::thread> arrThreads;
  const auto tmStart = std::chrono::steady_clock::now();
  for (const std::string& strAddress : arrFlooders) {
    arrThreads.emplace_back([&rig, &bStop, &unAttempts, strAddress] {
      while (!bStop.load()) {
        CDeviceSimClient flooder;
        flooder.SetLocalAddress(strAddress);
        if (rig.Connect(flooder)) {
          (void)flooder.WaitForClose(FaultRig::kDeviceTimeout);
          unAttempts.fetch_add(1);
        }
      }
    });
  }
  // The flood runs until the upload has failed again under it, at least three seconds.
  const bool bFailedUnderFlood = WaitFor(
      [&] {
        return std::chrono::steady_clock::now() - tmStart >= std::chrono::seconds(3) &&
               rig.Gateway().CountLog("Connect False") > unFailuresBefore;
      },
      std::chrono::seconds(20));
  bStop = true;
  for (std::thread& thread : arrThreads) {
    thread.join();
  }
  const double dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tmStart).count();
  EXPECT_TRUE(bFailedUnderFlood) << "the log server's failure is still logged";
  // Each connection writes three lines (its accept, the pool report, no module free): far more
  // connections than the bound allows.
  ASSERT_GT(unAttempts.load(),
            arrFlooders.size() * 4 * CConnectionLogLimit::kConnectionsPerSecond)
      << "the flood must pass the bound for this test to mean anything";

  // Every address is named for what was left out of it, at once when it connects again or by
  // the main loop once it has gone quiet.
  for (const std::string& strAddress : arrFlooders) {
    SCOPED_TRACE(strAddress);
    EXPECT_TRUE(rig.Gateway().WaitForLog("Device Ip:" + strAddress + ": ",
                                         FaultRig::kDeviceTimeout));
    const size_t unAccepts = rig.Gateway().CountLog("[Device Accept Ip:" + strAddress + " Port: ");
    EXPECT_GE(unAccepts, 1u);
    // Connections of one address in a second: at most the bound (a second's window starts with
    // its first connection, so the flood's span holds at most one window more than its whole
    // seconds).
    EXPECT_LE(unAccepts,
              (static_cast<size_t>(dSeconds) + 2) * CConnectionLogLimit::kConnectionsPerSecond)
        << unAttempts.load() << " attempts";
  }
  ASSERT_TRUE(WaitFor([&] {
    size_t unNamed = 0;
    for (const std::string& strAddress : arrFlooders) {
      unNamed += rig.Gateway().CountLog("Device Ip:" + strAddress + ": ");
    }
    return unNamed >= arrFlooders.size();
  })) << rig.Output();
  EXPECT_NE(rig.Output().find(" connections were left out (more than 20 a second)]"),
            std::string::npos);
  // Every connection is either in the log or in a count of those left out, once the main loop
  // has named the last ones.
  size_t unAccounted = 0;
  EXPECT_TRUE(WaitFor([&] {
    const std::string strOut = rig.Output();
    unAccounted = 0;
    for (const std::string& strAddress : arrFlooders) {
      unAccounted += rig.Gateway().CountLog("[Device Accept Ip:" + strAddress + " Port: ");
      const std::string strNamed = "Device Ip:" + strAddress + ": the lines of ";
      for (size_t unAt = strOut.find(strNamed); unAt != std::string::npos;
           unAt = strOut.find(strNamed, unAt + 1)) {
        unAccounted += std::stoul(strOut.substr(unAt + strNamed.size()));
      }
    }
    return unAccounted == unAttempts.load();
  })) << unAccounted << " of " << unAttempts.load() << " connections accounted for";
  // The reader below the limit lost nothing.
  EXPECT_EQ(rig.Gateway().CountLog("Device Ip:127.0.0.1: "), 0u);
  reader.Close();
}
