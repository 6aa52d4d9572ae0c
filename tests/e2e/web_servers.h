#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/test_util.h"
#include "tls_certificates.h"

// Debian's web servers as log servers' faces: each is a process of the test's own (its own
// configuration, logs and port; no system service is started or changed), in front of the log
// server simulator, which opens and counts the records. Each keeps the defaults the package ships
// for everything the test does not name.
enum class WebServerKind { Nginx, Apache, Lighttpd };

const char* WebServerName(WebServerKind eKind);
const char* WebServerProgram(WebServerKind eKind);

// Whether the server cannot be run here. Under CI (CI=true) that is a test failure: scripts/test
// installs every one of them.
bool WebServerMissing(WebServerKind eKind);

struct WebSite {
  // TLS: nullptr for plain HTTP; "default" for the server's own protocol range; otherwise the one
  // protocol allowed, "TLSv1.3" or "TLSv1.2".
  const char* szProtocols = nullptr;
  const char* szCert = nullptr;  // certificate (chain) and key: files of TlsCertificates
  const char* szKey = nullptr;
  // More lines for the site (the server's own syntax: nginx's server block, Apache's virtual
  // host, lighttpd's global settings).
  std::string strExtra{};
};

class WebServer {
 public:
  // unPort 0: a free loopback port.
  WebServer(WebServerKind eKind, const WebSite& site, const TlsCertificates& certs,
            uint16_t unUpstreamPort, uint16_t unPort = 0);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starts the server and waits until it listens. False, with a test failure, when it does not.
  bool Start();
  // Stops it as its service would (SIGTERM to the main process, which ends its workers) and
  // waits until nothing listens on the port any more.
  void Stop();
  uint16_t Port() const { return m_unPort; }
  const std::string& Directory() const { return m_strDir; }
  std::string ErrorLog() const;
  std::string AccessLog() const;
  // Whether a client's connection is open at the server's end.
  bool HoldsConnection() const;

 private:
  WebServerKind m_eKind;
  TempDir m_dir;
  std::string m_strDir;
  uint16_t m_unPort;
  std::unique_ptr<ChildProcess> m_upProcess;
};
