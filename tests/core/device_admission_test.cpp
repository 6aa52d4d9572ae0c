#include "core/device_admission.h"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using Verdict = CDeviceAdmission::Verdict;
using std::chrono::seconds;

class DeviceAdmissionTest : public ::testing::Test {
 protected:
  DeviceAdmissionTest() : m_admission(m_throttle) {
    CLoginThrottle::Settings settings;
    settings.unMaxFailures = 3;
    settings.unLockoutS = 60;
    m_throttle.Configure(settings);
  }
  // A connection as the accept thread hands it over; never connected, which is all it takes.
  DeviceHandle NewDevice() { return DeviceHandle(new DeviceSocket(m_io)); }

  boost::asio::io_context m_io;
  CLoginThrottle m_throttle;
  CDeviceAdmission m_admission;
  const CDeviceAdmission::Clock::time_point m_tm0 = CDeviceAdmission::Clock::now();
};

// Connections from one address that have not logged in count against its share; logging in,
// leaving, or a socket that is gone ends the count. Other addresses are not touched.
TEST_F(DeviceAdmissionTest, AnAddressHoldsItsShareUntilALogInOrARelease) {
  struct Row {
    uint32_t unPerAddress;
    size_t unAdmittedInARow;  // from one address, none logging in
  } const rows[] = {{1, 1}, {2, 2}, {0, 12}};
  for (const Row& r : rows) {
    SCOPED_TRACE("per address " + std::to_string(r.unPerAddress));
    m_admission.SetPerAddress(r.unPerAddress);
    std::vector<DeviceHandle> arrHeld;
    size_t unAdmitted = 0;
    for (int i = 0; i < 12; ++i) {
      DeviceHandle h = NewDevice();
      if (m_admission.Admit("10.0.0.5", h, m_tm0) == Verdict::Admitted) {
        ++unAdmitted;
        arrHeld.push_back(h);
      }
    }
    EXPECT_EQ(unAdmitted, r.unAdmittedInARow);
    EXPECT_EQ(m_admission.Held("10.0.0.5"), r.unAdmittedInARow);
    EXPECT_EQ(m_admission.Admit("10.0.0.6", NewDevice(), m_tm0), Verdict::Admitted);

    if (r.unPerAddress != 0) {
      // One logs in: its place is free for the next connection.
      arrHeld[0]->MarkLoggedIn();
      DeviceHandle hNext = NewDevice();
      EXPECT_EQ(m_admission.Admit("10.0.0.5", hNext, m_tm0), Verdict::Admitted);
      EXPECT_EQ(m_admission.Admit("10.0.0.5", NewDevice(), m_tm0), Verdict::Wait);
      // One leaves: the same.
      m_admission.Release(hNext, m_tm0);
      arrHeld.push_back(NewDevice());
      EXPECT_EQ(m_admission.Admit("10.0.0.5", arrHeld.back(), m_tm0), Verdict::Admitted);
      // One whose socket is gone without a release (a pairing that raised): the same.
      arrHeld.back().reset();
      EXPECT_EQ(m_admission.Admit("10.0.0.5", NewDevice(), m_tm0), Verdict::Admitted);
    }
    for (DeviceHandle& h : arrHeld) {
      m_admission.Release(h, m_tm0);
    }
    EXPECT_EQ(m_admission.Held("10.0.0.5"), 0u);
  }
  EXPECT_EQ(m_throttle.Size(), 0u) << "releases without a missed log-in are no failures";
}

// A connection closed for a limit before it logged in is a failed check of its address: a host
// that keeps coming back is locked out like a guesser, and then takes no module at all. A
// connection that logged in, or one released twice, adds nothing.
TEST_F(DeviceAdmissionTest, ConnectionsClosedForNotLoggingInLockTheirAddressOut) {
  auto squat = [this](const std::string& strAddress, int nSecond, bool bMissed, bool bLoggedIn) {
    DeviceHandle h = NewDevice();
    EXPECT_EQ(m_admission.Admit(strAddress, h, m_tm0 + seconds(nSecond)), Verdict::Admitted);
    if (bLoggedIn) {
      h->MarkLoggedIn();
    }
    if (bMissed) {
      h->MarkLoginMissed();
    }
    m_admission.Release(h, m_tm0 + seconds(nSecond + 1));
    m_admission.Release(h, m_tm0 + seconds(nSecond + 1));  // a second release is ignored
  };
  squat("10.0.0.5", 0, true, false);
  squat("10.0.0.5", 2, false, false);  // left by itself: no failure
  squat("10.0.0.5", 4, false, true);   // logged in
  squat("10.0.0.5", 6, true, false);
  EXPECT_EQ(m_throttle.LockoutSeconds("10.0.0.5"), 0u);
  squat("10.0.0.5", 8, true, false);  // the third within a minute
  EXPECT_EQ(m_throttle.LockoutSeconds("10.0.0.5"), 60u);

  DeviceHandle h = NewDevice();
  EXPECT_EQ(m_admission.Admit("10.0.0.5", h, m_tm0 + seconds(10)), Verdict::LockedOut);
  EXPECT_EQ(m_admission.Held("10.0.0.5"), 0u) << "a refused connection holds nothing";
  EXPECT_EQ(m_admission.Admit("10.0.0.6", NewDevice(), m_tm0 + seconds(10)), Verdict::Admitted);
  // The lockout ends: the address is admitted again.
  EXPECT_EQ(m_admission.Admit("10.0.0.5", h, m_tm0 + seconds(70)), Verdict::Admitted);
}

// A connection that finds its address at its bound waits for its turn: it gets it when the one
// before logs in or leaves (readers behind one address that connect together), and the busy
// reply when nothing changes in time (a host that does not log in). Only so many wait.
TEST_F(DeviceAdmissionTest, AConnectionOverTheBoundWaitsForItsTurn) {
  DeviceHandle hFirst = NewDevice();
  ASSERT_EQ(m_admission.Admit("10.0.0.5", hFirst, m_tm0), Verdict::Admitted);
  DeviceHandle hSecond = NewDevice();
  ASSERT_EQ(m_admission.Admit("10.0.0.5", hSecond, m_tm0), Verdict::Wait);
  std::string strAddress;
  const auto tmStart = CDeviceAdmission::Clock::now();
  EXPECT_FALSE(m_admission.AwaitTurn(hSecond, 100, &strAddress));
  EXPECT_GE(CDeviceAdmission::Clock::now() - tmStart, std::chrono::milliseconds(100));
  EXPECT_FALSE(m_admission.AwaitTurn(hSecond, 100, &strAddress)) << "forgotten once refused";

  DeviceHandle hThird = NewDevice();
  ASSERT_EQ(m_admission.Admit("10.0.0.5", hThird, m_tm0), Verdict::Wait);
  std::thread login([hFirst] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hFirst->MarkLoggedIn();
  });
  EXPECT_TRUE(m_admission.AwaitTurn(hThird, 10000, &strAddress));
  login.join();
  EXPECT_EQ(strAddress, "10.0.0.5");
  EXPECT_EQ(m_admission.Held("10.0.0.5"), 1u);

  // Eight wait at most; the next gets the busy reply at once.
  std::vector<DeviceHandle> arrWaiting;
  for (size_t i = 0; i < CDeviceAdmission::kMaxWaitingPerAddress; ++i) {
    arrWaiting.push_back(NewDevice());
    EXPECT_EQ(m_admission.Admit("10.0.0.5", arrWaiting.back(), m_tm0), Verdict::Wait);
  }
  EXPECT_EQ(m_admission.Admit("10.0.0.5", NewDevice(), m_tm0), Verdict::OverShare);
  // A waiting connection that is released is forgotten, and its place is free.
  m_admission.Release(arrWaiting.back(), m_tm0);
  EXPECT_FALSE(m_admission.AwaitTurn(arrWaiting.back(), 0, &strAddress));
  EXPECT_EQ(m_admission.Admit("10.0.0.5", arrWaiting.back(), m_tm0), Verdict::Wait);
  // The one admitted leaves: the first to look takes its place.
  m_admission.Release(hThird, m_tm0);
  EXPECT_TRUE(m_admission.AwaitTurn(arrWaiting.front(), 0, &strAddress));
  EXPECT_FALSE(m_admission.AwaitTurn(arrWaiting[1], 0, &strAddress));
  EXPECT_EQ(m_throttle.Size(), 0u) << "no missed log-in among them";
}

// Refusals are named at most once a minute per address, with the count since the last line.
TEST_F(DeviceAdmissionTest, RefusalsAreNamedOncePerAddressPerMinute) {
  DeviceHandle hHeld = NewDevice();
  ASSERT_EQ(m_admission.Admit("10.0.0.5", hHeld, m_tm0), Verdict::Admitted);
  std::vector<DeviceHandle> arrWaiting;
  for (size_t i = 0; i < CDeviceAdmission::kMaxWaitingPerAddress; ++i) {
    arrWaiting.push_back(NewDevice());
    ASSERT_EQ(m_admission.Admit("10.0.0.5", arrWaiting.back(), m_tm0), Verdict::Wait);
  }
  testing::internal::CaptureStdout();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(m_admission.Admit("10.0.0.5", NewDevice(), m_tm0 + seconds(i)), Verdict::OverShare);
  }
  EXPECT_EQ(m_admission.Admit("10.0.0.5", NewDevice(), m_tm0 + seconds(61)), Verdict::OverShare);
  const std::string strOut = testing::internal::GetCapturedStdout();
  const std::string strLine = "Device Ip:10.0.0.5 holds 1 modules without a log-in: busy reply";
  const size_t unFirst = strOut.find(strLine);
  ASSERT_NE(unFirst, std::string::npos) << strOut;
  EXPECT_NE(strOut.find("(1 refused since this address was last named)"), std::string::npos);
  const size_t unSecond = strOut.find(strLine, unFirst + 1);
  ASSERT_NE(unSecond, std::string::npos) << strOut;
  EXPECT_NE(strOut.find("(30 refused since this address was last named)"), std::string::npos)
      << strOut;
  EXPECT_EQ(strOut.find(strLine, unSecond + 1), std::string::npos) << strOut;
}

}  // namespace
