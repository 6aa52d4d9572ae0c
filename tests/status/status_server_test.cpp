// The status listener over real sockets on 127.0.0.1, with readings made by the test: what each
// request gets, and the bounds on connections, request size and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status/status_server.h"
#include "support/emulation.h"
#include "support/http_exchange.h"
#include "support/test_util.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connected socket that sends nothing (or what the test gives it).
class IdleConnection {
 public:
  // From szFrom (any loopback address: 127.0.0.0/8 is all this host's).
  explicit IdleConnection(uint16_t unPort, const char* szFrom = "127.0.0.1") {
    // Binding to szFrom with port 0 lets the system pick the port while fixing the source address.
    // That lets tests act as several clients of the per-address bounds. Errors from bind are
    // ignored, and only the connect result is kept.
    m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    (void)::inet_pton(AF_INET, szFrom, &from.sin_addr);
    (void)::bind(m_nFd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(unPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect. The result tells whether the listener accepted the connection at the TCP
    // level, not whether it will answer.
    m_bConnected = ::connect(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Copies are deleted so each descriptor is closed exactly once, by its owner.
  ~IdleConnection() { ::close(m_nFd); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  bool Connected() const { return m_bConnected; }
  // MSG_NOSIGNAL makes a send on a connection the server already closed fail instead of raising
  // SIGPIPE. The result is ignored.
  void Send(const std::string& strText) {
    (void)::send(m_nFd, strText.data(), strText.size(), MSG_NOSIGNAL);
  }
  // True when the server ended the connection within the time (nothing or only an answer came).
  bool ClosedByServerWithin(milliseconds timeout) {
    // Polls in 50 ms steps until the deadline and keeps any bytes that arrive. A recv of 0 or an
    // error counts as closed. False means the connection was still open at the deadline, even if
    // an answer came.
    const auto tmEnd = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < tmEnd) {
      pollfd pfd{m_nFd, POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0) {
        const ssize_t n = ::recv(m_nFd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          return true;
        }
        m_strReceived.append(buffer, static_cast<size_t>(n));
      }
    }
    return false;
  }
  // The same, looking once without waiting.
  bool ClosedByServerNow() {
    // Drains whatever is already readable. It returns false as soon as nothing is pending, so a
    // pass over many connections never waits on any one of them.
    char buffer[4096];
    for (;;) {
      pollfd pfd{m_nFd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) {
        return false;
      }
      const ssize_t n = ::recv(m_nFd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return true;
      }
      m_strReceived.append(buffer, static_cast<size_t>(n));
    }
  }
  // Holds everything received by both methods, so an answer read before the close can still be
  // checked.
  const std::string& Received() const { return m_strReceived; }

 private:
  int m_nFd = -1;
  bool m_bConnected = false;
  std::string m_strReceived;
};

class StatusServerTest : public ::testing::Test {
 protected:
  // Starts a listener on a free loopback port whose readings come from m_stReading.
  void StartServer(const std::string& strAllow = "") {
    // Each reading the listener takes is counted. Tests use the count to check which requests read
    // the gateway at all.
    m_upServer.reset(new CStatusServer(
        [this] {
          ++m_unReads;
          return m_stReading;
        },
        "9.9.9", "2026-12-11 00:00:00 UTC", 600));
    std::string strError;
    // Port 0 lets the system choose a free port. LocalPort reports the bound one, and it stays 0
    // when Start fails.
    ASSERT_TRUE(m_upServer->Start(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), strAllow,
        &strError))
        << strError;
    m_unPort = m_upServer->LocalPort();
    ASSERT_NE(m_unPort, 0);
  }

  // The default reading is accepting with one module, which is healthy, so "/health" answers
  // "ok\n" unless a test breaks it.
  void SetUp() override {
    m_stReading.bAccepting = true;
    ModuleMetrics module;
    module.strAddress = "127.0.0.1";
    module.unPort = 16000;
    m_stReading.stMetrics.arrModules = {module};
  }

  GatewayStatus m_stReading;
  std::atomic<uint32_t> m_unReads{0};
  std::unique_ptr<CStatusServer> m_upServer;
  uint16_t m_unPort = 0;
};

}  // namespace

// Every case goes once over a socket and once through AnswerRequestBytes, and both must give the
// same status.
TEST_F(StatusServerTest, AnswersEachRequestAsItShould) {
  StartServer();
  // This one header line alone is longer than kMaxHeaderBytes, so the head is over the limit
  // whatever else it holds.
  const std::string kBigHeader = "X-Filler: " + std::string(CStatusServer::kMaxHeaderBytes, 'a');
  struct Case {
    const char* szName;
    std::string strRequest;
    int nStatus;
    const char* szContentType;  // prefix; "" to skip
    const char* szBodyPart;     // "" to skip
  };
  // Connection: close makes the server close after its answer, which is how ExchangeHttp knows the
  // answer is complete.
  auto get = [](const std::string& strMethod, const std::string& strTarget,
                const std::string& strExtra = "") {
    return strMethod + " " + strTarget + " HTTP/1.1\r\nHost: x\r\n" + strExtra +
           "Connection: close\r\n\r\n";
  };
  // Some cases check rules that are easy to break when changing the parser. HTTP/1.0 needs no
  // Host. The query is dropped before matching the path. A path with ".." is simply unknown. A
  // POST with an empty body still gets 405. Any body, stated by length or chunked, is refused with
  // 413.
  const std::vector<Case> kCases = {
      {"page", get("GET", "/"), 200, "text/html", "<html"},
      {"metrics", get("GET", "/metrics"), 200, "text/plain; version=0.0.4",
       "cardgate_build_info{version=\"9.9.9\""},
      {"health", get("GET", "/health"), 200, "text/plain", "ok\n"},
      {"status", get("GET", "/status"), 200, "application/json", "\"version\": \"9.9.9\""},
      {"a query is ignored", get("GET", "/health?verbose=1"), 200, "", "ok\n"},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", 200, "", "ok\n"},
      {"unknown path", get("GET", "/admin"), 404, "text/plain", "not found"},
      {"path with a dot dot", get("GET", "/../etc/passwd"), 404, "", ""},
      {"post", get("POST", "/", "Content-Length: 0\r\n"), 405, "", ""},
      {"delete", get("DELETE", "/metrics"), 405, "", ""},
      {"unknown method", get("BREW", "/"), 405, "", ""},
      {"not http", "HELLO\r\n\r\n", 400, "", ""},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400, "", ""},
      {"head too large", get("GET", "/", kBigHeader + "\r\n"), 431, "", ""},
      {"a body", get("GET", "/", "Content-Length: 5\r\n") + "hello", 413, "", ""},
      {"a chunked body", get("GET", "/", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
       413, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    const HttpExchange answer = ExchangeHttp(m_unPort, c.strRequest);
    ASSERT_TRUE(answer.bConnected);
    EXPECT_EQ(answer.nStatus, c.nStatus) << answer.strRaw.substr(0, 200);
    // Even refusals end with the close, so no client is left waiting on a half-used connection.
    EXPECT_TRUE(answer.bClosed) << "the answer is followed by the close";
    if (c.szContentType[0] != '\0') {
      EXPECT_EQ(answer.Header("content-type").compare(0, std::strlen(c.szContentType),
                                                          c.szContentType),
                0)
          << answer.Header("content-type");
    }
    if (c.szBodyPart[0] != '\0') {
      EXPECT_NE(answer.strBody.find(c.szBodyPart), std::string::npos) << answer.strBody;
    }
    if (c.nStatus == 405) {
      // The 405 answer names the methods that are served.
      EXPECT_EQ(answer.Header("allow"), "GET, HEAD");
    }
    // The request path on bytes alone (the fuzz target's) answers as the socket does.
    bool bAnswered = false;
    const StatusAnswer pure = AnswerRequestBytes(c.strRequest, [this] { return m_stReading; },
                                                 &bAnswered);
    EXPECT_TRUE(bAnswered);
    EXPECT_EQ(static_cast<int>(pure.unStatus), c.nStatus);
    // Every answer, refusals included, forbids caching.
    EXPECT_EQ(answer.Header("cache-control"), "no-store");
  }
}

TEST_F(StatusServerTest, HeadGivesTheHeadOfGetWithoutItsBody) {
  StartServer();
  for (const char* szPath : {"/", "/metrics", "/health", "/status"}) {
    SCOPED_TRACE(szPath);
    const HttpExchange full = GetHttp(m_unPort, szPath);
    // Each path is requested twice on separate connections, once by GET and once by HEAD.
    const HttpExchange head = GetHttp(m_unPort, szPath, "HEAD");
    EXPECT_EQ(head.nStatus, full.nStatus);
    EXPECT_EQ(head.Header("content-type"), full.Header("content-type"));
    EXPECT_TRUE(head.strBody.empty());
    // The page and the JSON carry the uptime and the like, but the reading is the same here.
    EXPECT_EQ(head.Header("content-length"), std::to_string(full.strBody.size()));
  }
}

// Two faults at once give 503 with both reasons, and the JSON document agrees.
TEST_F(StatusServerTest, HealthTurnsRedWithItsReasons) {
  m_stReading.stMetrics.arrModules[0].eState = ModuleState::Error;
  m_stReading.bSpoolWriteFailing = true;
  StartServer();
  const HttpExchange answer = GetHttp(m_unPort, "/health");
  EXPECT_EQ(answer.nStatus, 503);
  EXPECT_NE(answer.strBody.find("every module is in ERROR"), std::string::npos) << answer.strBody;
  EXPECT_NE(answer.strBody.find("spool does not take writes"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(GetHttp(m_unPort, "/status").strBody)["healthy"], false);
}

TEST_F(StatusServerTest, RequestsThatAreRefusedNeverReadTheGateway) {
  StartServer();
  (void)GetHttp(m_unPort, "/admin");
  (void)GetHttp(m_unPort, "/", "POST");
  (void)ExchangeHttp(m_unPort, "HELLO\r\n\r\n");
  // The 404, the 405 and the 400 are decided from the request alone, before any reading is taken.
  EXPECT_EQ(m_unReads.load(), 1u) << "only the sample taken at the start";
}

TEST_F(StatusServerTest, KeepsAConnectionAliveForTheNextRequest) {
  StartServer();
  // Two requests are pipelined on one connection. The first leaves it open and the second asks for
  // the close, so exactly two answers must come before it.
  const HttpExchange answer = ExchangeHttp(
      m_unPort,
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n");
  EXPECT_EQ(CountOccurrences(answer.strRaw, "HTTP/1.1 200 OK"), 2u) << answer.strRaw.substr(0, 300);
  EXPECT_NE(answer.strRaw.find("cardgate_uptime_seconds"), std::string::npos);
  EXPECT_TRUE(answer.bClosed);
}

TEST_F(StatusServerTest, AnAddressOutsideTheAllowListIsClosedUnanswered) {
  StartServer("10.0.0.0/8, 192.168.1.7");
  IdleConnection connection(m_unPort);
  ASSERT_TRUE(connection.Connected());
  connection.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection.ClosedByServerWithin(seconds(5)));
  EXPECT_EQ(connection.Received(), "");
}

TEST_F(StatusServerTest, AnAllowListThatDoesNotReadStartsNothing) {
  CStatusServer server([] { return GatewayStatus(); }, "v", "t", 600);
  std::string strError;
  // A /33 prefix is impossible for IPv4, so Start fails, names the setting in its error and binds
  // no port.
  EXPECT_FALSE(server.Start(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), "10.0.0.0/33",
      &strError));
  EXPECT_NE(strError.find("STATUS.ALLOW"), std::string::npos) << strError;
  EXPECT_EQ(server.LocalPort(), 0);
}

TEST_F(StatusServerTest, ConnectionsBeyondTheBoundsAreRefusedAndAFullListenerMakesRoom) {
  StartServer();
  // One address fills its share: the next from it is refused with 503 though there is room.
  std::vector<std::unique_ptr<IdleConnection>> arrIdle;
  for (size_t i = 0; i < CStatusServer::kMaxConnectionsPerAddress; ++i) {
    arrIdle.emplace_back(new IdleConnection(m_unPort, "127.0.0.1"));
    ASSERT_TRUE(arrIdle.back()->Connected());
  }
  ASSERT_TRUE(WaitFor([&] { return m_upServer->Connections() == arrIdle.size(); }));
  {
    // Room remains in the listener, but this address has no share left. It is told 503 with
    // Retry-After: 5 rather than dropped silently.
    IdleConnection over(m_unPort, "127.0.0.1");
    EXPECT_TRUE(over.ClosedByServerWithin(seconds(5)));
    EXPECT_EQ(over.Received().compare(0, 12, "HTTP/1.1 503"), 0) << over.Received();
    EXPECT_NE(over.Received().find("\r\nRetry-After: 5\r\n"), std::string::npos);
  }
  // Three more addresses fill the listener.
  for (size_t i = 0; arrIdle.size() < CStatusServer::kMaxConnections; ++i) {
    // Round robin over three addresses keeps their counts within one of each other.
    const char* szFrom = i % 3 == 0 ? "127.0.0.2" : i % 3 == 1 ? "127.0.0.3" : "127.0.0.4";
    arrIdle.emplace_back(new IdleConnection(m_unPort, szFrom));
    ASSERT_TRUE(arrIdle.back()->Connected());
    // Waiting after each connection makes the server's order of arrival match arrIdle's, which the
    // eviction check below depends on.
    ASSERT_TRUE(WaitFor([&] { return m_upServer->Connections() == arrIdle.size(); }));
  }
  // A newcomer from a fifth address takes the place of the one that has waited longest from an
  // address that holds the most (127.0.0.1's first), and is answered.
  IdleConnection scraper(m_unPort, "127.0.0.9");
  ASSERT_TRUE(scraper.Connected());
  scraper.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(scraper.ClosedByServerWithin(seconds(5)));
  EXPECT_EQ(scraper.Received().compare(0, 15, "HTTP/1.1 200 OK"), 0) << scraper.Received();
  // The evicted connection is told 503 rather than just cut.
  EXPECT_TRUE(arrIdle.front()->ClosedByServerWithin(seconds(5)));
  EXPECT_EQ(arrIdle.front()->Received().compare(0, 12, "HTTP/1.1 503"), 0);
  EXPECT_FALSE(arrIdle[1]->ClosedByServerWithin(milliseconds(100))) << "one gave way, not more";
  // Full again, 127.0.0.1 one short of the others: it would hold as many as they do by taking
  // one of their places, so it gets none.
  ASSERT_TRUE(WaitFor([&] { return m_upServer->Connections() == CStatusServer::kMaxConnections - 1; }));
  // Fills that place, so the listener is full once more before the level check.
  arrIdle.emplace_back(new IdleConnection(m_unPort, "127.0.0.9"));
  ASSERT_TRUE(WaitFor([&] { return m_upServer->Connections() == CStatusServer::kMaxConnections; }));
  IdleConnection level(m_unPort, "127.0.0.1");
  EXPECT_TRUE(level.ClosedByServerWithin(seconds(5)));
  EXPECT_EQ(level.Received().compare(0, 12, "HTTP/1.1 503"), 0) << level.Received();
  // The refused newcomer took no place, so the count stays at the bound.
  EXPECT_EQ(m_upServer->Connections(), CStatusServer::kMaxConnections);
}

TEST_F(StatusServerTest, AScraperIsAnsweredWhileAThousandSlowConnectionsAreOpen) {
  StartServer();
  // The slow clients come from four addresses, none of them the scraper's 127.0.0.9.
  constexpr size_t kSlow = 1000;
  const char* const kSlowFrom[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<IdleConnection>> arrSlow;
  for (size_t i = 0; i < kSlow; ++i) {
    arrSlow.emplace_back(new IdleConnection(m_unPort, kSlowFrom[i % 4]));
    ASSERT_TRUE(arrSlow.back()->Connected()) << i;
    // Each slow connection holds a partial request, so it occupies a place while its request is
    // still being read.
    arrSlow.back()->Send("G");
  }
  // The slow side keeps its thousand open: a byte a second on each, and one that was refused is
  // opened again at once.
  std::atomic<bool> bStop{false};
  std::atomic<size_t> unRefusedWith503{0};
  std::thread slow([&] {
    while (!bStop.load()) {
      for (size_t i = 0; i < arrSlow.size() && !bStop.load(); ++i) {
        IdleConnection& connection = *arrSlow[i];
        // A slow connection the server closed is counted if it was told 503 with Retry-After. It
        // is then reopened at once, so the pressure on the listener never drops.
        if (connection.ClosedByServerNow()) {
          if (connection.Received().compare(0, 12, "HTTP/1.1 503") == 0 &&
              connection.Received().find("Retry-After:") != std::string::npos) {
            unRefusedWith503.fetch_add(1);
          }
          arrSlow[i].reset(new IdleConnection(m_unPort, kSlowFrom[i % 4]));
          arrSlow[i]->Send("G");
        } else {
          connection.Send("E");
        }
      }
      // Each pass sleeps 250 ms between rounds (1 s under the emulator), so every connection gets
      // about a byte per pass.
      std::this_thread::sleep_for(milliseconds(kUnderEmulator ? 1000 : 250));
    }
  });
  // The bound of the listener holds whatever the slow side does.
  const auto tmLimit = kUnderEmulator ? seconds(5) : seconds(1);
  size_t unAnswered = 0;
  for (int i = 0; i < 30; ++i) {
    const auto tmStart = std::chrono::steady_clock::now();
    IdleConnection scraper(m_unPort, "127.0.0.9");
    scraper.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const bool bClosed = scraper.ClosedByServerWithin(std::chrono::duration_cast<milliseconds>(tmLimit));
    if (bClosed && scraper.Received().compare(0, 15, "HTTP/1.1 200 OK") == 0 &&
        std::chrono::steady_clock::now() - tmStart <= tmLimit) {
      ++unAnswered;
    } else {
      ADD_FAILURE() << "scrape " << i << " got: " << scraper.Received().substr(0, 40);
    }
    // However the slow side churns, the open connections never exceed the listener's bound.
    EXPECT_LE(m_upServer->Connections(), CStatusServer::kMaxConnections);
    std::this_thread::sleep_for(milliseconds(100));
  }
  bStop.store(true);
  slow.join();
  EXPECT_EQ(unAnswered, 30u);
  // At least one slow connection must have been refused with 503 and Retry-After during the run.
  EXPECT_GT(unRefusedWith503.load(), 0u) << "refused slow connections are told to come back";
}

TEST_F(StatusServerTest, AConnectionKeptAliveIsClosedAfterItsShareOfRequests) {
  StartServer();
  IdleConnection client(m_unPort);
  ASSERT_TRUE(client.Connected());
  std::string strRequests;
  // One request more than the share is sent at once.
  for (uint32_t i = 0; i <= CStatusServer::kMaxRequestsPerConnection; ++i) {
    strRequests += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  client.Send(strRequests);
  EXPECT_TRUE(client.ClosedByServerWithin(seconds(20)));
  // Exactly the share is answered, and the extra request is left unanswered when the server
  // closes.
  EXPECT_EQ(CountOccurrences(client.Received(), "HTTP/1.1 200 OK"),
            CStatusServer::kMaxRequestsPerConnection);
  EXPECT_EQ(CountOccurrences(client.Received(), "Connection: close"), 1u) << "the last answer says so";
  // The start sample plus the readings shared within each second. Many requests must not each read
  // the gateway.
  EXPECT_LE(m_unReads.load(), 3u) << "requests within a second share one reading";
}

TEST_F(StatusServerTest, ARequestThatDoesNotComeWholeInTimeIsCut) {
  StartServer();
  IdleConnection slow(m_unPort);
  ASSERT_TRUE(slow.Connected());
  slow.Send("GET /health HTTP/1.1\r\n");
  const auto tmStart = std::chrono::steady_clock::now();
  // A byte now and then does not keep it alive: the bound is on the whole request.
  bool bClosed = false;
  // 40 rounds of 500 ms bound the wait at about 20 s. Each stray byte would reset a timeout on
  // idle time, but not one on the whole request.
  for (int i = 0; i < 40 && !bClosed; ++i) {
    slow.Send("X");
    bClosed = slow.ClosedByServerWithin(milliseconds(500));
  }
  EXPECT_TRUE(bClosed);
  // The cut comes no sooner than kRequestTimeoutS after the request began, less one polling step.
  EXPECT_GE(std::chrono::steady_clock::now() - tmStart,
            seconds(CStatusServer::kRequestTimeoutS) - milliseconds(500));
  // After cutting the slow client, the listener still answers a fresh request.
  EXPECT_EQ(GetHttp(m_unPort, "/health").nStatus, 200);
}

TEST(StatusRequestBytesTest, AnIncompleteRequestGetsNoAnswer) {
  for (const char* szBytes : {"", "GET / HTTP/1.1\r\nHost: x\r\n", "GET /heal",
                              "GET / HTTP/1.1\r\nContent-Length: 0\r\n"}) {
    SCOPED_TRACE(szBytes);
    // bAnswered starts true, so the test sees the call clear it.
    bool bAnswered = true;
    (void)AnswerRequestBytes(szBytes, [] { return GatewayStatus(); }, &bAnswered);
    // None of these holds a whole head ending in a blank line, the Content-Length one included, so
    // none gets an answer.
    EXPECT_FALSE(bAnswered);
  }
}

TEST(StatusListenTest, ReadsAddressAndPort) {
  struct Case {
    const char* szText;
    bool bOk;
    const char* szEndpoint;
  };
  // Accepted forms are a dotted IPv4 address and a port from 1 to 65535. A missing, empty, zero,
  // too large or trailing-junk port is rejected. So are a host name, a missing address and a
  // bracketed IPv6 address.
  const Case kCases[] = {
      {"127.0.0.1:8480", true, "127.0.0.1:8480"},
      {"0.0.0.0:1", true, "0.0.0.0:1"},
      {"192.168.1.1:65535", true, "192.168.1.1:65535"},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:0", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:80x", false, ""},
      {"localhost:8480", false, ""},
      {":8480", false, ""},
      {"[::1]:8480", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szText);
    boost::asio::ip::tcp::endpoint endpoint;
    std::string strError;
    EXPECT_EQ(ParseStatusListen(c.szText, &endpoint, &strError), c.bOk) << strError;
    if (c.bOk) {
      EXPECT_EQ(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()),
                c.szEndpoint);
    } else {
      // Every rejection must explain itself in strError.
      EXPECT_FALSE(strError.empty());
    }
  }
}
