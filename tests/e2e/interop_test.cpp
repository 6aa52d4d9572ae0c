// The upload against log servers that no one here wrote, as Debian installs them: nginx, Apache
// httpd (mod_ssl, mod_proxy_http) and lighttpd (mod_openssl, mod_proxy) in front of the log
// server simulator, plain and over TLS with RSA and ECDSA keys, each protocol version alone and
// the servers' own range, and a chain whose intermediate CA the server sends. Every record must
// arrive exactly once, across the server closing kept connections and a restart of the server.
// OpenSSL's own test server (s_server -www) answers no POST; the handshakes are checked with it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decodelog/log_server_link.h"
#include "fault_rig.h"
#include "support/http_exchange.h"
#include "support/process.h"
#include "support/test_util.h"
#include "net/net_test_util.h"
#include "tls_certificates.h"
#include "web_servers.h"

namespace {

// An RSA 2048 server key and certificate for 127.0.0.1 and logserver.test, and a chain through
// an intermediate CA (chain.crt: the leaf for server.key, then the intermediate); the gateway
// trusts the root (ca.crt) alone.
bool MakeServerCertificates(TlsCertificates& certs) {
  return certs.Make({
      "openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj '/CN=logserver'",
      "openssl x509 -req -in rsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 "
      "-extfile san.ext -out rsa.crt",
      std::string("openssl req ") + TlsCertificates::kEcKey +
          " -keyout inter.key -out inter.csr -subj '/CN=Test Intermediate CA'",
      "openssl x509 -req -in inter.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 "
      "-extfile ca.ext -out inter.crt",
      "openssl x509 -req -in server.csr -CA inter.crt -CAkey inter.key -CAcreateserial -days 3 "
      "-extfile san.ext -out leaf.crt",
      "cat leaf.crt inter.crt > chain.crt",
  });
}

struct SiteRow {
  const char* szName;
  WebSite site;
  const char* szServerName;  // the gateway's SERVER_NAME: empty checks the address
};

const SiteRow kSites[] = {
    {"plain", {}, ""},
    {"TLS, the server's range, RSA 2048", {"default", "rsa.crt", "rsa.key"}, "logserver.test"},
    {"TLS, the server's range, ECDSA P-256", {"default", "server.crt", "server.key"}, ""},
    {"TLS 1.3 only, RSA", {"TLSv1.3", "rsa.crt", "rsa.key"}, ""},
    {"TLS 1.2 only, RSA", {"TLSv1.2", "rsa.crt", "rsa.key"}, "logserver.test"},
    {"TLS, the server's range, intermediate CA sent", {"default", "chain.crt", "server.key"},
     "logserver.test"},
};

class InteropTest : public ::testing::TestWithParam<WebServerKind> {};

}  // namespace

TEST_P(InteropTest, EveryRecordArrivesOnceAcrossClosedConnectionsAndARestart) {
  const WebServerKind eKind = GetParam();
  if (WebServerMissing(eKind)) {
    GTEST_SKIP() << WebServerName(eKind) << " is not installed";
  }
  TlsCertificates certs;
  ASSERT_TRUE(certs.Ready());
  ASSERT_TRUE(MakeServerCertificates(certs));
  constexpr size_t kReadsEach = 2;  // before the restart and after it
  for (const SiteRow& row : kSites) {
    SCOPED_TRACE(std::string(WebServerName(eKind)) + ", " + row.szName);
    std::unique_ptr<CSamvSim> upSamv = FaultRig::StartSamv(SamvSimMode::Card);
    // The server in front passes each request on with its own header lines added.
    std::unique_ptr<CLogServerSim> upLog =
        FaultRig::MakeLogServer(true, 0, LogServerSimMode::Normal, HeadCheck::Proxied);
    std::unique_ptr<WebServer> upServer(new WebServer(eKind, row.site, certs, upLog->Port()));
    ASSERT_TRUE(upServer->Start());
    const uint16_t unPort = upServer->Port();
    FaultRig rig;
    if (row.site.szProtocols != nullptr) {
      rig.Gateway().SetExtraSystemConfig("TLS=1\nCA_FILE=" + certs.File("ca.crt") +
                                         "\nSERVER_NAME=" + row.szServerName + "\n");
    }
    ASSERT_TRUE(rig.Start({{upSamv->Port(), 0}}, unPort));
    CDeviceSimClient device;
    ASSERT_TRUE(rig.Connect(device));
    std::string strEarlierLogs;  // the server's own log from before its restart
    for (size_t i = 0; i < 2 * kReadsEach; ++i) {
      if (i == kReadsEach) {
        // The server restarts: whatever connection the gateway kept is gone. It restarts once
        // the gateway has its answers: a stop that ends a request the log server has already
        // taken, before its answer is through, makes the record go again, as it must.
        const std::string strSpool = rig.Gateway().Dir().File("spool");
        ASSERT_TRUE(WaitFor(
            [&] {
              return upLog->ValidDocuments() == kReadsEach && CountFiles(strSpool, ".rec") == 0;
            },
            FaultRig::kUploadDeadline))
            << rig.Output() << upServer->ErrorLog();
        strEarlierLogs += upServer->ErrorLog();
        upServer->Stop();
        upServer.reset(new WebServer(eKind, row.site, certs, upLog->Port(), unPort));
        ASSERT_TRUE(upServer->Start());
      }
      ASSERT_TRUE(rig.ReadCard(device)) << rig.Output();
    }
    rig.ExpectEveryCardUploaded({upLog.get()});
    EXPECT_EQ(rig.Gateway().CountLog("Receive False"), 0u)
        << rig.Output() << strEarlierLogs << upServer->ErrorLog();
    EXPECT_EQ(upLog->ValidDocuments(), 2 * kReadsEach) << upServer->AccessLog();
    EXPECT_EQ(upLog->MaxReceiveCount(), 1u) << upLog->DuplicateReport();
    EXPECT_EQ(rig.Gateway().CountLog("TLS False"), 0u) << rig.Output() << upServer->ErrorLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropTest,
                         ::testing::Values(WebServerKind::Nginx, WebServerKind::Apache,
                                           WebServerKind::Lighttpd),
                         [](const ::testing::TestParamInfo<WebServerKind>& param) {
                           return std::string(param.param == WebServerKind::Nginx    ? "Nginx"
                                              : param.param == WebServerKind::Apache ? "Apache"
                                                                                     : "Lighttpd");
                         });

// OpenSSL's test server with its defaults, as each row sets it: the handshake completes, the
// chain is verified, and an answer is read back over the connection.
TEST(OpensslServerTest, HandshakesWithEachKeyAndVersion) {
  TlsCertificates certs;
  ASSERT_TRUE(certs.Ready());
  ASSERT_TRUE(MakeServerCertificates(certs));
  struct Row {
    const char* szName;
    const char* szCert;
    const char* szKey;
    std::vector<std::string> arrOptions;
    const char* szProtocol;  // what s_server reports for the connection
  } const rows[] = {
      {"its range, RSA 2048", "rsa.crt", "rsa.key", {}, "TLSv1.3"},
      {"its range, ECDSA P-256", "server.crt", "server.key", {}, "TLSv1.3"},
      {"TLS 1.3 only, RSA", "rsa.crt", "rsa.key", {"-tls1_3"}, "TLSv1.3"},
      {"TLS 1.2 only, RSA", "rsa.crt", "rsa.key", {"-tls1_2"}, "TLSv1.2"},
      {"intermediate CA sent", "leaf.crt", "server.key", {"-cert_chain", "inter.crt"}, "TLSv1.3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    const uint16_t unPort = FreeLoopbackPort();
    std::vector<std::string> arrArgs = {"s_server", "-www", "-accept",
                                        "127.0.0.1:" + std::to_string(unPort), "-cert",
                                        certs.File(row.szCert), "-key", certs.File(row.szKey)};
    for (const std::string& strOption : row.arrOptions) {
      arrArgs.push_back(strOption == "inter.crt" ? certs.File("inter.crt") : strOption);
    }
    ChildProcess server("/usr/bin/openssl", arrArgs, std::string(), {},
                        ChildProcess::Program::OfTheMachine);
    ASSERT_TRUE(WaitFor([&] { return nettest::CountTcpEnds(unPort, 10) == 1; },
                        std::chrono::seconds(10)))
        << server.Errors();
    CLogServerLink link;
    LogServerTlsSettings tls;
    tls.bTls = true;
    tls.strCaFile = certs.File("ca.crt");
    tls.strServerName = "logserver.test";
    std::string strError;
    ASSERT_TRUE(link.Configure("127.0.0.1", unPort, tls, &strError)) << strError;
    std::atomic<bool> bStop{false};
    std::string strWhy;
    ASSERT_EQ(link.Connect(std::chrono::seconds(5), bStop, &strWhy),
              CLogServerLink::ConnectResult::Ok)
        << strWhy << server.Output() << server.Errors();
    const std::string strRequest = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(link.Write(reinterpret_cast<const uint8_t*>(strRequest.data()), strRequest.size(),
                         std::chrono::seconds(5)),
              strRequest.size());
    std::string strAnswer;
    uint8_t arrBuffer[4096];
    const auto tmEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    long n = 0;
    while ((n = link.Read(arrBuffer, sizeof(arrBuffer), std::chrono::milliseconds(200))) != 0 &&
           n != -2 && std::chrono::steady_clock::now() < tmEnd) {
      if (n > 0) {
        strAnswer.append(reinterpret_cast<const char*>(arrBuffer), static_cast<size_t>(n));
      }
    }
    link.Close();
    EXPECT_EQ(strAnswer.compare(0, 15, "HTTP/1.0 200 ok"), 0) << strAnswer;
    // The page describes the connection.
    EXPECT_NE(strAnswer.find(std::string("Protocol  : ") + row.szProtocol), std::string::npos)
        << strAnswer;
    // RSA-PSS is offered: TLS 1.3 with an RSA key has no other signature.
    const size_t unShared = strAnswer.find("Shared Signature Algorithms:");
    ASSERT_NE(unShared, std::string::npos) << strAnswer;
    EXPECT_NE(strAnswer.find("RSA-PSS+SHA256", unShared), std::string::npos) << strAnswer;
  }
}

// A server that fails the handshake says why in words an operator can act on; one that drops
// the connection, as a restarting server does, is no TLS failure.
TEST(OpensslServerTest, FailedHandshakesSayWhy) {
  TlsCertificates certs;
  ASSERT_TRUE(certs.Ready());
  ASSERT_TRUE(MakeServerCertificates(certs));
  struct Row {
    const char* szName;
    std::vector<std::string> arrOptions;
    const char* szCaFile;
    const char* szServerName;
    CLogServerLink::ConnectResult eResult;
    const char* szWhy;
  } const rows[] = {
      {"no signature algorithm in common",
       {"-cert", "rsa.crt", "-key", "rsa.key", "-tls1_3", "-sigalgs", "rsa_pkcs1_sha256"},
       "ca.crt", "logserver.test", CLogServerLink::ConnectResult::TlsFailed,
       "alert handshake_failure (40): no protocol version, cipher suite, group or signature"},
      {"unknown CA", {"-cert", "rsa.crt", "-key", "rsa.key"}, "other.crt", "logserver.test",
       CLogServerLink::ConnectResult::TlsFailed,
       "does not lead to a certificate of LOG_SERVER.CA_FILE"},
      {"name mismatch", {"-cert", "rsa.crt", "-key", "rsa.key"}, "ca.crt", "wrong.test",
       CLogServerLink::ConnectResult::TlsFailed, "does not name LOG_SERVER.SERVER_NAME"},
      {"intermediate CA not sent", {"-cert", "leaf.crt", "-key", "server.key"}, "ca.crt",
       "logserver.test", CLogServerLink::ConnectResult::TlsFailed,
       "does not send its intermediate CA"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    const uint16_t unPort = FreeLoopbackPort();
    std::vector<std::string> arrArgs = {"s_server", "-www", "-accept",
                                        "127.0.0.1:" + std::to_string(unPort)};
    for (const std::string& strOption : row.arrOptions) {
      const bool bFile = strOption.find(".crt") != std::string::npos ||
                         strOption.find(".key") != std::string::npos;
      arrArgs.push_back(bFile ? certs.File(strOption.c_str()) : strOption);
    }
    ChildProcess server("/usr/bin/openssl", arrArgs, std::string(), {},
                        ChildProcess::Program::OfTheMachine);
    ASSERT_TRUE(WaitFor([&] { return nettest::CountTcpEnds(unPort, 10) == 1; },
                        std::chrono::seconds(10)))
        << server.Errors();
    CLogServerLink link;
    LogServerTlsSettings tls;
    tls.bTls = true;
    tls.strCaFile = certs.File(row.szCaFile);
    tls.strServerName = row.szServerName;
    std::string strError;
    ASSERT_TRUE(link.Configure("127.0.0.1", unPort, tls, &strError)) << strError;
    std::atomic<bool> bStop{false};
    std::string strWhy;
    EXPECT_EQ(link.Connect(std::chrono::seconds(5), bStop, &strWhy), row.eResult) << strWhy;
    EXPECT_NE(strWhy.find(row.szWhy), std::string::npos) << strWhy;
  }
}
