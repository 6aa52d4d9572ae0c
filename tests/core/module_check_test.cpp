// The idle check of FREE modules: a module whose decode port nothing listens on is found before a
// reader is paired with it, and a check never keeps a module from a reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/data_switch.h"
#include "metrics/gateway_metrics.h"
#include "samv_sim.h"
#include "support/http_exchange.h"
#include "support/test_util.h"

namespace {

using List = std::vector<CTcpClient*>;

class ModuleCheckTest : public ::testing::Test {
 protected:
  ModuleCheckTest() : m_ds(m_dir.Path(), 0) {
    GatewayMetrics().Reset();
    GatewayMetrics().SetModules(std::vector<ModuleMetrics>(2));
    m_dead.Configure("127.0.0.1", m_unDeadPort, 0, 0);
    m_ds.m_unSamvCheckIntervalS = 60;
  }
  ~ModuleCheckTest() override {
    // The probe's connection thread ends on its own once its connect is over.
    EXPECT_TRUE(WaitFor([&] { return m_ds.m_SamvProbe.ThreadCount() == 0; }));
  }
  // The clients' checks are due now, as an interval after they were last seen.
  void MakeDue(const List& arrClients) {
    boost::mutex::scoped_lock lock(m_ds.m_mtxPool);
    for (CTcpClient* pClient : arrClients) {
      m_ds.m_mapCheckDue[pClient] = std::chrono::steady_clock::now();
    }
  }
  List Free() {
    boost::mutex::scoped_lock lock(m_ds.m_mtxPool);
    return m_ds.m_arrFreeTcpClient;
  }
  List Error() {
    boost::mutex::scoped_lock lock(m_ds.m_mtxPool);
    return m_ds.m_arrErrorTcpClient;
  }

  TempDir m_dir;
  DataSwitch m_ds;
  const uint16_t m_unDeadPort = FreeLoopbackPort();  // nothing listens there
  CTcpClient m_dead;
  CTcpClient m_live;
};

}  // namespace

TEST_F(ModuleCheckTest, ADeadModuleGoesToErrorAndALiveOneStaysFreeUntilItsNextInterval) {
  SamvSimOptions options;
  options.eMode = SamvSimMode::Echo;
  CSamvSim samv(options);
  m_live.Configure("127.0.0.1", samv.Port(), 0, 1);
  m_ds.m_arrFreeTcpClient = {&m_dead, &m_live};

  m_ds.ProcessSamvCheckFreeClient();  // new to the pool: idle from now on, nothing checked yet
  EXPECT_EQ(Free(), (List{&m_dead, &m_live}));
  MakeDue({&m_dead, &m_live});
  m_ds.ProcessSamvCheckFreeClient();
  EXPECT_EQ(Free(), (List{&m_live}));
  EXPECT_EQ(Error(), (List{&m_dead})) << "the retry step resets and retries it from here";
  m_ds.ProcessSamvCheckFreeClient();
  EXPECT_EQ(Free(), (List{&m_live}));
  EXPECT_TRUE(WaitFor([&] { return samv.Accepted() == 1; })) << "the check's connect and close";

  MetricsSnapshot snapshot = GatewayMetrics().Snapshot();
  EXPECT_EQ(snapshot.arrModules[0].eState, ModuleState::Error);
  EXPECT_EQ(snapshot.arrModules[0].unConnectFailures, 1u);
  EXPECT_EQ(snapshot.arrModules[0].nLastWorkingS, 0);
  EXPECT_EQ(snapshot.arrModules[1].eState, ModuleState::Free);
  EXPECT_GT(snapshot.arrModules[1].nLastWorkingS, 0) << "the page shows when it last worked";
  ASSERT_FALSE(snapshot.arrErrors.empty());
  EXPECT_EQ(snapshot.arrErrors.back().strText,
            "module 127.0.0.1:" + std::to_string(m_unDeadPort) + ": failed its idle check; now ERROR");

  // Checked now: not again before the interval has passed.
  m_ds.ProcessSamvCheckFreeClient();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(samv.Accepted(), 1u);
  EXPECT_EQ(Free(), (List{&m_live}));
}

TEST_F(ModuleCheckTest, AnIntervalOfZeroChecksNothing) {
  m_ds.m_unSamvCheckIntervalS = 0;
  m_ds.m_arrFreeTcpClient = {&m_dead};
  MakeDue({&m_dead});
  m_ds.ProcessSamvCheckFreeClient();
  EXPECT_EQ(Free(), (List{&m_dead}));
  EXPECT_TRUE(Error().empty());
}

TEST_F(ModuleCheckTest, AModuleReleasedOrRecoveredIsNotCheckedBeforeItsInterval) {
  m_ds.m_arrBusyTcpClient = {&m_dead};
  m_ds.GetFreeTcpClient(&m_dead, nullptr, false);  // a reader left it just now
  m_ds.ProcessSamvCheckFreeClient();
  EXPECT_EQ(Free(), (List{&m_dead}));
  m_ds.GetFreeTcpClient(nullptr, nullptr, false);
  m_ds.GetFreeTcpClient(&m_dead, &m_dead, false);                // to ERROR
  ASSERT_EQ(m_ds.GetFreeTcpClient(nullptr, nullptr, true), &m_dead);  // held by the retry
  m_ds.GetFreeTcpClient(nullptr, &m_dead, false);                // recovered
  m_ds.ProcessSamvCheckFreeClient();
  EXPECT_EQ(Free(), (List{&m_dead}));
  EXPECT_TRUE(Error().empty());
}

TEST_F(ModuleCheckTest, AReaderTakesTheModuleWhileItsCheckRuns) {
  // A listener whose backlog is full: a further connect hangs (its SYN is dropped) until the
  // check's connect time runs out.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(boost::asio::ip::tcp::v4());
  acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
  acceptor.listen(0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(acceptor.local_endpoint().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> arrFilling;
  for (int i = 0; i < 2; ++i) {
    arrFilling.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(arrFilling.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  m_live.Configure("127.0.0.1", acceptor.local_endpoint().port(), 0, 1);
  m_ds.m_arrFreeTcpClient = {&m_live};
  MakeDue({&m_live});

  std::thread check([&] { m_ds.ProcessSamvCheckFreeClient(); });
  const auto tmEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_ds.m_SamvProbe.ThreadCount() == 0 && std::chrono::steady_clock::now() < tmEnd) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The module is still FREE while its check connects: the reader gets it at once.
  CTcpClient* pTaken = m_ds.GetFreeTcpClient(nullptr, nullptr, false);
  check.join();
  EXPECT_EQ(pTaken, &m_live);
  EXPECT_TRUE(Free().empty());
  EXPECT_TRUE(Error().empty()) << "a module a reader took is left to that reader's pairing";
  for (int nFd : arrFilling) {
    ::close(nFd);
  }
  boost::mutex::scoped_lock lock(m_ds.m_mtxPool);
  EXPECT_EQ(m_ds.m_arrBusyTcpClient, (List{&m_live}));
}
