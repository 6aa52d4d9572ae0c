/*
 * Writes a configuration for nginx, Apache httpd or lighttpd that listens on a loopback port, can
 * serve TLS with files from TlsCertificates, and passes each request to an upstream port.
 * WebServer writes that file into its own temporary directory when constructed. Start runs the
 * machine's program in the foreground on that file and waits until the port listens. Stop sends
 * SIGTERM, then waits for the exit and for the port to close. WebServerMissing tells a caller a
 * server cannot run here, and under CI also records a test failure.
 */
#include "web_servers.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "net/net_test_util.h"
#include "support/http_exchange.h"

namespace {

// Adds double quotes without escaping anything, as lighttpd's string settings need.
std::string Quoted(const std::string& strText) { return "\"" + strText + "\""; }

// nginx in one process (no master, no daemon); connections kept as its defaults say (75 s idle,
// 1000 requests each); its access log names each request's connection, protocol and whether its
// TLS session was resumed.
std::string NginxConfig(const std::string& strDir, uint16_t unPort, uint16_t unUpstream,
                        const WebSite& site, const TlsCertificates& certs) {
  // Stays empty for plain HTTP, so the server block gets no certificate lines and its listen line
  // no " ssl".
  std::string strTls;
  if (site.szProtocols != nullptr) {
    strTls = "    ssl_certificate " + certs.File(site.szCert) + ";\n    ssl_certificate_key " +
             certs.File(site.szKey) + ";\n";
    // "default" leaves ssl_protocols out, so nginx keeps its own range; "TLSv1.2" gives
    // "ssl_protocols TLSv1.2;".
    if (std::strcmp(site.szProtocols, "default") != 0) {
      strTls += std::string("    ssl_protocols ") + site.szProtocols + ";\n";
    }
  }
  // File names are appended to strDir with no separator added. The temp paths point into strDir,
  // so nothing is written to the server's system directories. keepalive 4, HTTP/1.1 and an empty
  // Connection header let nginx reuse its connections to the upstream.
  return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + strDir +
         "nginx.pid;\nerror_log " + strDir + "error.log info;\n" +
         "events { worker_connections 64; }\n"
         "http {\n"
         "  client_body_temp_path " + strDir + "body;\n  proxy_temp_path " + strDir +
         "proxy;\n  fastcgi_temp_path " + strDir + "fastcgi;\n  uwsgi_temp_path " + strDir +
         "uwsgi;\n  scgi_temp_path " + strDir + "scgi;\n" +
         "  log_format records '$connection $ssl_protocol $ssl_session_reused $status';\n"
         "  upstream logserver { server 127.0.0.1:" + std::to_string(unUpstream) +
         "; keepalive 4; }\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(unPort) +
         (site.szProtocols != nullptr ? " ssl" : "") + ";\n" + strTls + "    access_log " +
         strDir + "access.log records;\n    " + site.strExtra +
         "\n    location / {\n      proxy_pass http://logserver;\n"
         "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
         "      proxy_set_header Host $http_host;\n    }\n  }\n}\n";
}

// Apache httpd with the event MPM, mod_ssl as Debian's ssl.conf sets it up (its protocol range
// "all -SSLv3", ciphers "HIGH:!aNULL", a session cache, no tickets) and mod_proxy_http. Started
// as root, it serves as nobody, as the package's own service serves as www-data.
std::string ApacheConfig(const std::string& strDir, uint16_t unPort, uint16_t unUpstream,
                         const WebSite& site, const TlsCertificates& certs) {
  // The module directory is where Debian's apache2 package installs the modules.
  const std::string strModules = "/usr/lib/apache2/modules/";
  std::string strConfig =
      "ServerRoot " + strDir + "\nPidFile " + strDir + "httpd.pid\nDefaultRuntimeDir " + strDir +
      "\nErrorLog " + strDir + "error.log\nLogLevel info\n" +
      "LoadModule mpm_event_module " + strModules + "mod_mpm_event.so\n" +
      "LoadModule authz_core_module " + strModules + "mod_authz_core.so\n" +
      "LoadModule proxy_module " + strModules + "mod_proxy.so\n" +
      "LoadModule proxy_http_module " + strModules + "mod_proxy_http.so\n" +
      "LoadModule ssl_module " + strModules + "mod_ssl.so\n" +
      "LoadModule socache_shmcb_module " + strModules + "mod_socache_shmcb.so\n" +
      "User nobody\nGroup nogroup\nServerName logserver.test\nListen 127.0.0.1:" +
      std::to_string(unPort) +
      "\nStartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\n"
      "SSLSessionCache shmcb:" + strDir + "ssl_scache(512000)\nSSLSessionCacheTimeout 300\n"
      "SSLCipherSuite HIGH:!aNULL\nSSLProtocol all -SSLv3\nSSLSessionTickets off\n"
      "LogFormat \"%{remote}p %{SSL_PROTOCOL}x %{SSL_SESSION_RESUMED}x %>s\" records\n"
      "CustomLog " + strDir + "access.log records\n"
      "<VirtualHost 127.0.0.1:" + std::to_string(unPort) + ">\n";
  // The SSL lines go inside the VirtualHost, so without a szProtocols value the host serves plain
  // HTTP despite the global SSL settings.
  if (site.szProtocols != nullptr) {
    strConfig += "  SSLEngine on\n  SSLCertificateFile " + certs.File(site.szCert) +
                 "\n  SSLCertificateKeyFile " + certs.File(site.szKey) + "\n";
    // "SSLProtocol -all +TLSv1.3" inside the host overrides the global "all -SSLv3", leaving that
    // one protocol.
    if (std::strcmp(site.szProtocols, "default") != 0) {
      strConfig += std::string("  SSLProtocol -all +") + site.szProtocols + "\n";
    }
  }
  // strExtra lands inside the VirtualHost, before the ProxyPass that sends every path upstream.
  return strConfig + "  " + site.strExtra + "\n  ProxyPass / http://127.0.0.1:" +
         std::to_string(unUpstream) + "/\n</VirtualHost>\n";
}

// lighttpd with mod_openssl and mod_proxy; its own protocol range unless one is named.
std::string LighttpdConfig(const std::string& strDir, uint16_t unPort, uint16_t unUpstream,
                           const WebSite& site, const TlsCertificates& certs) {
  std::string strConfig =
      "server.document-root = " + Quoted(strDir) + "\nserver.port = " + std::to_string(unPort) +
      "\nserver.bind = \"127.0.0.1\"\nserver.pid-file = " + Quoted(strDir + "lighttpd.pid") +
      "\nserver.errorlog = " + Quoted(strDir + "error.log") +
      "\nserver.modules = (\"mod_proxy\", \"mod_openssl\", \"mod_accesslog\")\n"
      "accesslog.filename = " + Quoted(strDir + "access.log") +
      "\nproxy.server = (\"\" => ((\"host\" => \"127.0.0.1\", \"port\" => " +
      std::to_string(unUpstream) + ")))\n";
  // The empty prefix in proxy.server sends every path to the upstream.
  if (site.szProtocols != nullptr) {
    strConfig += "ssl.engine = \"enable\"\nssl.pemfile = " + Quoted(certs.File(site.szCert)) +
                 "\nssl.privkey = " + Quoted(certs.File(site.szKey)) + "\n";
    if (std::strcmp(site.szProtocols, "default") != 0) {
      // Setting MinProtocol and MaxProtocol to the same name pins the connection to exactly that
      // protocol.
      strConfig += std::string("ssl.openssl.ssl-conf-cmd = (\"MinProtocol\" => \"") +
                   site.szProtocols + "\", \"MaxProtocol\" => \"" + site.szProtocols + "\")\n";
    }
  }
  // strExtra is appended at the global level, after everything else.
  return strConfig + site.strExtra + "\n";
}

}  // namespace

// Every enumerator returns inside the switch; "?" is reached only for a value outside the enum.
const char* WebServerName(WebServerKind eKind) {
  switch (eKind) {
    case WebServerKind::Nginx:
      return "nginx";
    case WebServerKind::Apache:
      return "Apache httpd";
    case WebServerKind::Lighttpd:
      return "lighttpd";
  }
  return "?";
}

const char* WebServerProgram(WebServerKind eKind) {
  switch (eKind) {
    case WebServerKind::Nginx:
      return "/usr/sbin/nginx";
    case WebServerKind::Apache:
      return "/usr/sbin/apache2";
    case WebServerKind::Lighttpd:
      return "/usr/sbin/lighttpd";
  }
  return "";
}

// lighttpd also needs its mod_openssl module to be readable; the other two need only their
// executable.
bool WebServerMissing(WebServerKind eKind) {
  const bool bModules =
      eKind != WebServerKind::Lighttpd || ::access("/usr/lib/lighttpd/mod_openssl.so", R_OK) == 0;
  if (::access(WebServerProgram(eKind), X_OK) == 0 && bModules) {
    return false;
  }
  const char* szCi = std::getenv("CI");
  // Only the exact value "true" counts as CI. Otherwise the result is true with no failure, so the
  // caller can skip the test.
  if (szCi != nullptr && std::strcmp(szCi, "true") == 0) {
    ADD_FAILURE() << WebServerName(eKind) << " (" << WebServerProgram(eKind)
                  << ") is not installed; scripts/test installs it";
  }
  return true;
}

WebServer::WebServer(WebServerKind eKind, const WebSite& site, const TlsCertificates& certs,
                     uint16_t unUpstreamPort, uint16_t unPort)
    : m_eKind(eKind), m_strDir(m_dir.Path()), m_unPort(unPort != 0 ? unPort : FreeLoopbackPort()) {
  switch (eKind) {
    case WebServerKind::Nginx:
      m_dir.Write("server.conf", NginxConfig(m_strDir, m_unPort, unUpstreamPort, site, certs));
      break;
    case WebServerKind::Apache:
      m_dir.Write("server.conf", ApacheConfig(m_strDir, m_unPort, unUpstreamPort, site, certs));
      break;
    case WebServerKind::Lighttpd:
      m_dir.Write("server.conf", LighttpdConfig(m_strDir, m_unPort, unUpstreamPort, site, certs));
      break;
  }
}

WebServer::~WebServer() { Stop(); }

// nginx gets -p for its prefix and -e so early errors go to the test's log. Apache gets
// -DFOREGROUND and lighttpd -D, which keep each in the foreground as the child process, so Signal
// and Wait reach it.
bool WebServer::Start() {
  std::vector<std::string> arrArgs;
  switch (m_eKind) {
    case WebServerKind::Nginx:
      arrArgs = {"-p", m_strDir, "-c", m_dir.File("server.conf"), "-e", m_dir.File("error.log")};
      break;
    case WebServerKind::Apache:
      arrArgs = {"-f", m_dir.File("server.conf"), "-DFOREGROUND"};
      break;
    case WebServerKind::Lighttpd:
      arrArgs = {"-D", "-f", m_dir.File("server.conf")};
      break;
  }
  // The machine's program, never through the router build's emulator.
  m_upProcess.reset(new ChildProcess(WebServerProgram(m_eKind), arrArgs, std::string(), {},
                                     ChildProcess::Program::OfTheMachine));
  // Up to 10 s for nettest::CountTcpEnds to report exactly one end on the port. On failure, the
  // error log and the process's stderr are added to the message.
  if (!WaitFor([&] { return nettest::CountTcpEnds(m_unPort, 10) == 1; },
               std::chrono::seconds(10))) {
    ADD_FAILURE() << WebServerName(m_eKind) << " does not listen on " << m_unPort << ": "
                  << ErrorLog() << m_upProcess->Errors();
    return false;
  }
  return true;
}

// Resetting m_upProcess at the end makes a second call, including the destructor's after an
// explicit Stop, do nothing.
void WebServer::Stop() {
  if (!m_upProcess) {
    return;
  }
  m_upProcess->Signal(SIGTERM);
  int nStatus = 0;
  EXPECT_TRUE(m_upProcess->Wait(std::chrono::seconds(10), &nStatus))
      << WebServerName(m_eKind) << " did not stop";
  // Apache's workers end after the main process has told them to.
  EXPECT_TRUE(WaitFor([&] { return nettest::CountTcpEnds(m_unPort, 10) == 0; },
                      std::chrono::seconds(10)));
  m_upProcess.reset();
}

std::string WebServer::ErrorLog() const { return ReadFile(m_dir.File("error.log")); }

std::string WebServer::AccessLog() const { return ReadFile(m_dir.File("access.log")); }

// Any open end on the port counts, with a limit of 1 passed to CountTcpEnds.
bool WebServer::HoldsConnection() const { return nettest::CountTcpEnds(m_unPort, 1) > 0; }
