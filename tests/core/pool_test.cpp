/*
 * Drives the module pool of DataSwitch. Each argument combination of GetFreeTcpClient moves client
 * pointers between FREE, BUSY and ERROR, which the tests set directly and then compare in order.
 * The error list text, the printed pool report, start-up from configuration files and the module
 * states in GatewayMetrics are checked too.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/data_switch.h"
#include "metrics/gateway_metrics.h"
#include "support/test_util.h"

namespace {

// The unique_ptr array owns the three clients; A, B and C are the raw pointers that the pool lists
// hold.
class PoolTest : public ::testing::Test {
 protected:
  // m_dir is declared before m_ds, so it is built first and its path is ready when the switch is
  // constructed.
  PoolTest() : m_ds(m_dir.Path(), 0) {
    for (auto& c : m_clients) {
      c.reset(new CTcpClient());
    }
    A = m_clients[0].get();
    B = m_clients[1].get();
    C = m_clients[2].get();
  }
  std::vector<CTcpClient*> Free() { return m_ds.m_arrFreeTcpClient; }
  std::vector<CTcpClient*> Busy() { return m_ds.m_arrBusyTcpClient; }
  std::vector<CTcpClient*> Error() { return m_ds.m_arrErrorTcpClient; }

  TempDir m_dir;
  DataSwitch m_ds;
  std::unique_ptr<CTcpClient> m_clients[3];
  CTcpClient* A;
  CTcpClient* B;
  CTcpClient* C;
};

using List = std::vector<CTcpClient*>;

}  // namespace

// Taking pops from the front of FREE and releasing appends to the back. With FREE {A, B} the takes
// return A, then B, then nullptr once FREE is empty.
TEST_F(PoolTest, TakeMovesTheFrontOfFreeToBusy) {
  m_ds.m_arrFreeTcpClient = {A, B};
  EXPECT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, false), A);
  EXPECT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, false), B);
  EXPECT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, false), nullptr);
  EXPECT_EQ(Busy(), (List{A, B}));
  EXPECT_TRUE(Free().empty());
  // Released to the back of FREE, so the next device gets it.
  EXPECT_EQ(m_ds.GetFreeTcpClient(A, nullptr, false), nullptr);
  EXPECT_EQ(Free(), (List{A}));
  EXPECT_EQ(Busy(), (List{B}));
  EXPECT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, false), A);
}

// ERROR is handed out in the order the modules failed, so B, marked first, goes to the retry
// before C. A retried module leaves ERROR until it is recovered into FREE.
TEST_F(PoolTest, MarkErrorRecoverAndTakeError) {
  m_ds.m_arrBusyTcpClient = {A, B, C};
  m_ds.GetFreeTcpClient(B, B, false);  // mark error
  m_ds.GetFreeTcpClient(C, C, false);
  EXPECT_EQ(Busy(), (List{A}));
  EXPECT_EQ(Error(), (List{B, C}));
  EXPECT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, true), B);  // held by the retry
  EXPECT_EQ(Error(), (List{C}));
  m_ds.GetFreeTcpClient(nullptr, B, false);  // recover
  EXPECT_EQ(Free(), (List{B}));
  EXPECT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, true), C);
  EXPECT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, true), nullptr);
}

// C was never busy, yet it is appended to FREE. A is busy twice, loses both copies from BUSY, and
// is appended to FREE once.
TEST_F(PoolTest, ReleaseOfAClientNotInBusyStillAppendsAndRemovesEveryCopy) {
  m_ds.m_arrBusyTcpClient = {A, B, A};
  m_ds.GetFreeTcpClient(C, nullptr, false);
  EXPECT_EQ(Free(), (List{C}));
  m_ds.GetFreeTcpClient(A, nullptr, false);
  EXPECT_EQ(Busy(), (List{B}));
  EXPECT_EQ(Free(), (List{C, A}));
  m_ds.m_arrFreeTcpClient = {nullptr, A};
  EXPECT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, false), nullptr);  // a null front is not taken
}

// The text joins the hosts of the ERROR entries with commas and skips null entries, while the
// report's ERROR count of 3 includes the null.
TEST_F(PoolTest, ReportNamesTheErrorServersInRed) {
  A->Configure("10.0.0.1", 1, 2, 0);
  B->Configure("10.0.0.2", 1, 2, 1);
  m_ds.m_arrErrorTcpClient = {A, nullptr, B};
  m_ds.m_arrFreeTcpClient = {C};
  char szList[640] = "unchanged";
  m_ds.GetErrorListText(szList, sizeof(szList));
  EXPECT_STREQ(szList, "10.0.0.1,10.0.0.2");
  testing::internal::CaptureStdout();
  m_ds.WritePoolReport();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[BUSY 0 FREE 1 ERROR 3]\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[\033[1;31mERROR LIST: 10.0.0.1,10.0.0.2\033[0m]\r\n"), std::string::npos);

  m_ds.m_arrErrorTcpClient.clear();
  // With ERROR empty the buffer keeps its old text, and the report prints no error list line.
  char szEmpty[8] = "keep";
  m_ds.GetErrorListText(szEmpty, sizeof(szEmpty));
  EXPECT_STREQ(szEmpty, "keep");
  testing::internal::CaptureStdout();
  m_ds.WritePoolReport();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("ERROR LIST"), std::string::npos);
}

// Passing false still reads SamvList.ini and prints its count of three, but builds no clients and
// leaves FREE empty.
TEST_F(PoolTest, InitReadsConfigurationOnlyInCommandMode) {
  m_dir.Write("SamvList.ini",
              "[IP_LIST]\nSAMV_COUNT=3\nIP0=127.0.0.1\nPORT0=1\nVELM_PORT0=0\nIP1=127.0.0.1\n"
              "PORT1=2\nVELM_PORT1=0\nIP2=127.0.0.1\nPORT2=3\nVELM_PORT2=0\n");
  DataSwitch ds(m_dir.Path(), 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ds.DataSwitchInit(false));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Samv Device Size 3]"), std::string::npos);
  EXPECT_TRUE(ds.m_arrTcpClient.empty());
  EXPECT_TRUE(ds.m_arrFreeTcpClient.empty());
}

TEST_F(PoolTest, MalformedConfigurationStopsStartUp) {
  // Each file is broken alone in a fresh directory, so the failure and its message can be traced
  // to that one file.
  const char* files[] = {"SamvList.ini", "UserList.ini", "SystemConfig.ini"};
  for (const char* szFile : files) {
    SCOPED_TRACE(szFile);
    TempDir dir;
    dir.Write(szFile, "[BROKEN\n");
    DataSwitch ds(dir.Path(), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ds.DataSwitchInit(true));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string(szFile) + " Read Error: "), std::string::npos) << out;
    EXPECT_TRUE(ds.m_arrTcpClient.empty());
  }
}

// states() spells out each module's state in order, A first, so every pool move can be checked; a
// module held for retry still reads error.
TEST_F(PoolTest, EveryMoveShowsInTheModuleStatesOfTheMetrics) {
  GatewayMetrics().Reset();
  A->Configure("10.0.0.1", 1, 2, 0);
  B->Configure("10.0.0.2", 1, 2, 1);
  GatewayMetrics().SetModules(std::vector<ModuleMetrics>(2));
  auto states = [] {
    std::string strStates;
    for (const ModuleMetrics& module : GatewayMetrics().Snapshot().arrModules) {
      strStates += ModuleStateName(module.eState);
      strStates += ' ';
    }
    return strStates;
  };
  m_ds.m_arrFreeTcpClient = {A, B};
  EXPECT_EQ(states(), "free free ");
  ASSERT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, false), A);
  EXPECT_EQ(states(), "busy free ");
  m_ds.GetFreeTcpClient(A, A, false);  // mark error
  EXPECT_EQ(states(), "error free ");
  ASSERT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, true), A);  // on trial: still in error
  EXPECT_EQ(states(), "error free ");
  m_ds.GetFreeTcpClient(nullptr, A, false);  // recover
  ASSERT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, false), B);
  EXPECT_EQ(states(), "free busy ");
  m_ds.GetFreeTcpClient(B, nullptr, false);  // release
  EXPECT_EQ(states(), "free free ");
  // Reset again so that these module states do not carry into later tests.
  GatewayMetrics().Reset();
}
