/*
 * Tests for the log server simulator, first its pure functions and then a started simulator driven
 * over loopback. ParseLogServerRequest is checked in its strict mode, which wants the gateway's
 * exact head, and in its proxied mode. RemoveTrailingCommas, DecodeLogServerBody and
 * DescribeLogServerDocument take the body apart, and each Envelope row changes one field of a good
 * body. The socket tests open connections with the blocking Client, read the simulator's counters
 * and events, and compare them. The command-line test runs RunLogServerSim with made-up argument
 * vectors.
 */
#include "logserver_sim.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "decodelog/card_document.h"
#include "sim.h"
#include "support/test_util.h"

namespace {

// Sixteen characters, a length AES accepts; the command-line rows rely on it passing as
// --secret-key where "short" fails.
const char kKey[] = "0123456789abcdef";

// Builds the head in the one shape the strict parse takes: POST, HTTP/1.1, then Host,
// Content-Length and Content-Type in that order. Content-Length is the body's byte size, so a
// multibyte character in the body counts for more than one.
std::string Request(const std::string& strBody, const std::string& strPath = "/log") {
  return "POST " + strPath +
         " HTTP/1.1\r\nHost: 127.0.0.1:80\r\nContent-Length: " + std::to_string(strBody.size()) +
         "\r\nContent-Type: application/json\r\n\r\n" + strBody;
}

// The inner document ends in ", }}", a comma before a closing brace, which
// OpensAndChecksTheEnvelope expects DecodeLogServerBody to remove and report; transdata is a
// number and comes back as the text "7".
const char kInner[] =
    "{\"transdata\": 7, \"cardInfo\" : {\"name\" : \"N\", \"gender\" : 1, \"nation\" : \"汉\", "
    "\"birthDate\" : \"B\", \"certAddr\" : \"A\", \"certNo\" : \"C\", \"headPic\" : \"P\", "
    "\"certOrg\" : \"O\", \"effDate\" : \"E\", \"expDate\" : \"X\", \"signCount\" : \"S\", "
    "\"passNum\" : \"Q\", \"certType\" : \"T\", \"deviceId\" : \"D\", }}";

// reqData goes in as given, so rows can pass empty, lower-case or cut hex and see each one
// refused.
std::string Envelope(const std::string& strTransactionId, const std::string& strReqTime,
                     const std::string& strReqData, const std::string& strAppKey = "ak") {
  return "{\"contractRoot\": {\"tcpCont\": {\"transactionId\": \"" + strTransactionId +
         "\", \"svcCode\": \"card.accept.cardData\", \"appKey\": \"" + strAppKey +
         "\", \"sign\": \"sg\", \"reqTime\": \"" + strReqTime +
         "\", \"version\": \"V1.0\"}, \"svcCont\": {\"reqData\": \"" + strReqData + "\"}}}";
}

// The transactionId begins with the appKey "ak" and reqTime has 17 digits; the bad rows change one
// of these at a time.
std::string GoodEnvelope() {
  return Envelope("ak202601020304056789", "20260102030405678", AesEcbEncryptToHex(kInner, kKey));
}

// A blocking client for one connection to the simulator.
class Client {
 public:
  // m_socket is built from m_io, which works because m_io is declared first and members are
  // initialised in declaration order. A refused connect throws boost::system::system_error, which
  // RefusesConnectionsUntilItListens expects.
  explicit Client(uint16_t unPort) : m_socket(m_io) {
    m_socket.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), unPort));
  }
  void Send(const std::string& strText) {
    boost::asio::write(m_socket, boost::asio::buffer(strText));
  }
  // Half-closes the connection: the server sees end of stream, and the client can still read
  // anything the server writes back.
  void ShutdownSend() { m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  // Everything until the server closes.
  std::string ReadToEnd() {
    std::string strOut;
    boost::system::error_code ec;
    char buf[1024];
    for (;;) {
      size_t n = m_socket.read_some(boost::asio::buffer(buf), ec);
      // Any error ends the loop, whether end of stream or a reset, and whatever came before it is
      // returned; a server that closes without answering therefore yields "".
      if (ec) {
        return strOut;
      }
      strOut.append(buf, n);
    }
  }
  // Reads until strEnd has arrived (or the server closes).
  std::string ReadUntil(const std::string& strEnd) {
    std::string strOut;
    boost::system::error_code ec;
    char buf[1024];
    // Searches everything gathered so far, so a marker split across two reads is still found;
    // bytes after the marker in the same read are returned with it.
    while (strOut.find(strEnd) == std::string::npos) {
      size_t n = m_socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) {
        break;
      }
      strOut.append(buf, n);
    }
    return strOut;
  }

 private:
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::socket m_socket;
};

std::unique_ptr<CLogServerSim> StartSim(
    LogServerSimMode mode, std::vector<std::string>* pEvents,
    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  LogServerSimOptions options;
  options.strSecretKey = kKey;
  options.mode = mode;
  options.startDelay = delay;
  std::unique_ptr<CLogServerSim> upSim(new CLogServerSim(options));
  // pEvents may be null for no sink. The lambda keeps the raw pointer, so the vector must outlive
  // the simulator; in the tests it is declared before it and so destroyed after it.
  if (pEvents != nullptr) {
    upSim->SetEventSink([pEvents](const std::string& s) { pEvents->push_back(s); });
  }
  upSim->Start();
  return upSim;
}

}  // namespace

TEST(LogServerSimTest, ReadsTheGatewayHeadStrictly) {
  const std::string strBody = "{}";
  struct Row {
    const char* szName;
    std::string strInput;
    HttpParse result;
  } const rows[] = {
      {"the gateway's request", Request(strBody), HttpParse::Complete},
      {"head not finished", Request(strBody).substr(0, 30), HttpParse::NeedMore},
      {"body not finished", Request(strBody).substr(0, Request(strBody).size() - 1),
       HttpParse::NeedMore},
      {"another method",
       "GET /log HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Type: application/json"
       "\r\n\r\n{}",
       HttpParse::Invalid},
      {"another version",
       "POST /log HTTP/1.0\r\nHost: h\r\nContent-Length: 2\r\nContent-Type: application/json"
       "\r\n\r\n{}",
       HttpParse::Invalid},
      {"no path",
       "POST  HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Type: "
       "application/json\r\n\r\n{}",
       HttpParse::Invalid},
      {"lines in another order",
       "POST /log HTTP/1.1\r\nContent-Length: 2\r\nHost: h\r\nContent-Type: application/json"
       "\r\n\r\n{}",
       HttpParse::Invalid},
      {"an extra line",
       "POST /log HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Type: application/json"
       "\r\nX: y\r\n\r\n{}",
       HttpParse::Invalid},
      {"no Content-Type", "POST /log HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
       HttpParse::Invalid},
      {"another Content-Type",
       "POST /log HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\n{}",
       HttpParse::Invalid},
      {"length not a number",
       "POST /log HTTP/1.1\r\nHost: h\r\nContent-Length: 2x\r\nContent-Type: application/json"
       "\r\n\r\n{}",
       HttpParse::Invalid},
      {"line end without CR", "POST /log HTTP/1.1\nHost: h\n", HttpParse::Invalid},
      {"body over 1 MiB",
       "POST /log HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\nContent-Type: "
       "application/json\r\n\r\n",
       HttpParse::Invalid},
      {"head over 8 KiB", "POST /" + std::string(9000, 'a'), HttpParse::Invalid},
  };
  // "body over 1 MiB" declares 1048577 bytes, one over 1 MiB, and is Invalid from the head alone.
  // "head over 8 KiB" has no blank line yet, and is Invalid instead of NeedMore because its length
  // is already past the limit.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    LogServerDocument doc;
    size_t unUsed = 0;
    std::string strError;
    EXPECT_EQ(ParseLogServerRequest(row.strInput, &doc, &unUsed, &strError), row.result);
    // A Complete parse uses the whole input, so unUsed equals its size.
    if (row.result == HttpParse::Complete) {
      EXPECT_EQ(doc.strPath, "/log");
      EXPECT_EQ(doc.strHost, "127.0.0.1:80");
      EXPECT_EQ(doc.strBody, strBody);
      EXPECT_EQ(unUsed, row.strInput.size());
    } else if (row.result == HttpParse::Invalid) {
      EXPECT_FALSE(strError.empty());
    }
  }
  // Two requests in one read: the first is taken, the second stays.
  std::string strTwo = Request("{\"a\":1}") + Request("{}");
  size_t unUsed = 0;
  LogServerDocument doc;
  // A null error pointer is passed here, and the parse still completes.
  ASSERT_EQ(ParseLogServerRequest(strTwo, &doc, &unUsed, nullptr), HttpParse::Complete);
  EXPECT_EQ(doc.strBody, "{\"a\":1}");
  // unUsed stops at the end of the first request. The caller erases that prefix and parses again
  // for the second, as CScriptedLogServer::Serve does.
  EXPECT_EQ(unUsed, Request("{\"a\":1}").size());
}

// Behind a web server the head arrives rewritten; the proxied check takes what such a server
// passes on and still refuses a body it cannot count.
TEST(LogServerSimTest, ProxiedHeadsTakeWhatAServerInFrontPassesOn) {
  struct Row {
    const char* szName;
    std::string strHead;
    HttpParse result;
  };
  const Row rows[] = {
      {"reordered, with forwarding lines",
       "POST /log HTTP/1.1\r\nHost: 127.0.0.1:80\r\nContent-Type: application/json\r\n"
       "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Host: 127.0.0.1:8080\r\nContent-Length: 2\r\n"
       "Connection: Keep-Alive\r\n\r\n",
       HttpParse::Complete},
      {"HTTP/1.0, names in lower case",
       "POST /log HTTP/1.0\r\ncontent-length: 2\r\nhost: 127.0.0.1:80\r\n"
       "content-type: application/json\r\nConnection: close\r\n\r\n",
       HttpParse::Complete},
      {"chunked",
       "POST /log HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
       HttpParse::Invalid},
      {"no Content-Length",
       "POST /log HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n\r\n",
       HttpParse::Invalid},
      {"two lengths",
       "POST /log HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: application/json\r\n"
       "Content-Length: 3\r\n\r\n",
       HttpParse::Invalid},
      {"another method",
       "GET /log HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n",
       HttpParse::Invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    LogServerDocument doc;
    size_t unUsed = 0;
    std::string strError;
    const std::string strInput = row.strHead + "{}";
    EXPECT_EQ(ParseLogServerRequest(strInput, &doc, &unUsed, &strError, HeadCheck::Proxied),
              row.result)
        << strError;
    if (row.result == HttpParse::Complete) {
      EXPECT_EQ(doc.strPath, "/log");
      EXPECT_EQ(doc.strHost, "127.0.0.1:80");
      EXPECT_EQ(doc.strBody, "{}");
      EXPECT_EQ(unUsed, strInput.size());
      // The gateway's own bytes never look like this.
      EXPECT_EQ(ParseLogServerRequest(strInput, &doc, &unUsed, &strError), HttpParse::Invalid);
    }
  }
}

// The two rows with ",}" inside a string, one after an escaped quote, must come back unchanged
// with nothing reported removed.
TEST(LogServerSimTest, RemovesOnlyCommasBeforeAClosingBrace) {
  struct Row {
    const char* szIn;
    const char* szOut;
    bool bRemoved;
  } const rows[] = {
      {"{\"a\": 1, }", "{\"a\": 1 }", true},
      {"[1, 2,\r\n\t]", "[1, 2\r\n\t]", true},
      {"{\"a\": {\"b\": 1,},}", "{\"a\": {\"b\": 1}}", true},
      {"{\"a\": \",}\"}", "{\"a\": \",}\"}", false},
      {"{\"a\": \"\\\",}\"}", "{\"a\": \"\\\",}\"}", false},
      {"{\"a\": 1, \"b\": 2}", "{\"a\": 1, \"b\": 2}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szIn);
    // Starts the flag at the opposite of the expected value, so the check proves the function
    // writes it.
    bool bRemoved = !row.bRemoved;
    EXPECT_EQ(RemoveTrailingCommas(row.szIn, &bRemoved), row.szOut);
    EXPECT_EQ(bRemoved, row.bRemoved);
  }
}

TEST(LogServerSimTest, OpensAndChecksTheEnvelope) {
  LogServerDocument doc;
  ASSERT_TRUE(DecodeLogServerBody(GoodEnvelope(), kKey, &doc)) << doc.strError;
  EXPECT_TRUE(doc.bTrailingCommaRemoved);
  EXPECT_EQ(doc.strTransData, "7");
  EXPECT_EQ(doc.mapCard["gender"], "1");
  EXPECT_EQ(doc.mapCard["nation"], "汉");
  EXPECT_EQ(doc.mapCard["deviceId"], "D");
  EXPECT_NE(DescribeLogServerDocument(doc).find("name N, male, nation 汉"), std::string::npos);

  const std::string strReqData = AesEcbEncryptToHex(kInner, kKey);
  // A lower-case copy of the valid hex; the "lower-case hex" row must fail, so only upper-case hex
  // decodes.
  std::string strLower = strReqData;
  for (char& c : strLower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  struct Row {
    const char* szName;
    std::string strBody;
    std::string strKey;
  } const rows[] = {
      {"not JSON", "{\"contractRoot\": ", kKey},
      {"stamp that is no date and time",
       Envelope("ak202613020304056799", "20260102030405680", strReqData), kKey},
      {"transactionId without the appKey",
       Envelope("xx202601020304056789", "20260102030405678", strReqData), kKey},
      {"reqTime too short", Envelope("ak202601020304056789", "2026010203040567", strReqData), kKey},
      {"empty reqData", Envelope("ak202601020304056789", "20260102030405678", ""), kKey},
      {"lower-case hex", Envelope("ak202601020304056789", "20260102030405678", strLower), kKey},
      {"cut cipher text",
       Envelope("ak202601020304056789", "20260102030405678", strReqData.substr(2)), kKey},
      {"another key", GoodEnvelope(), "fedcba9876543210"},
      {"inner document without cardInfo",
       Envelope("ak202601020304056789", "20260102030405678",
                AesEcbEncryptToHex("{\"transdata\": 1}", kKey)),
       kKey},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    LogServerDocument bad;
    // Each bad body must fail three ways at once: a false return, bValid false, and a non-empty
    // strError.
    EXPECT_FALSE(DecodeLogServerBody(row.strBody, row.strKey, &bad));
    EXPECT_FALSE(bad.bValid);
    EXPECT_FALSE(bad.strError.empty());
  }
}

TEST(LogServerSimTest, NormalModeAnswersEveryRequest) {
  std::vector<std::string> events;
  auto upSim = StartSim(LogServerSimMode::Normal, &events);
  Client client(upSim->Port());
  client.Send(Request(GoodEnvelope(), "/card/log"));
  std::string strAnswer = client.ReadUntil("accepted\"}");
  // Seventeen characters cover "HTTP/1.1 200 OK" and its CRLF; ReadUntil has already waited for
  // the end of the JSON answer body.
  EXPECT_EQ(strAnswer.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << strAnswer;
  // The same connection carries a second request; an unreadable record gets a 400.
  client.Send(Request(Envelope("ak1", "2", "00")));
  // This body is well-formed HTTP, but its envelope cannot be decoded; it still counts as a
  // request and a document, only not a valid one.
  strAnswer = client.ReadUntil("record\"}");
  EXPECT_EQ(strAnswer.compare(0, 26, "HTTP/1.1 400 Bad Request\r\n"), 0) << strAnswer;
  // A broken head is answered with 400 and the connection closed.
  client.Send("BREW /pot HTTP/1.1\r\n\r\n");
  strAnswer = client.ReadToEnd();
  EXPECT_EQ(strAnswer.compare(0, 26, "HTTP/1.1 400 Bad Request\r\n"), 0) << strAnswer;

  // The broken head is not counted as a request, but it is a bad request and gets an answer: 2
  // requests, 1 valid, 2 bad, 3 answers.
  EXPECT_EQ(upSim->Requests(), 2u);
  EXPECT_EQ(upSim->ValidDocuments(), 1u);
  EXPECT_EQ(upSim->BadRequests(), 2u);
  EXPECT_EQ(upSim->Answers(), 3u);
  std::vector<LogServerDocument> docs = upSim->Documents();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].strPath, "/card/log");
  EXPECT_TRUE(docs[0].bValid);
  // events is scanned only after Stop, so the sink has finished adding to it.
  upSim->Stop();
  bool bCardLine = false;
  for (const std::string& s : events) {
    bCardLine = bCardLine || s.find("card record for /card/log: name N") != std::string::npos;
  }
  EXPECT_TRUE(bCardLine);
}

TEST(LogServerSimTest, SilentAndCloseModesNeverAnswer) {
  struct Row {
    LogServerSimMode mode;
    bool bKeepsConnection;
  } const rows[] = {{LogServerSimMode::Silent, true}, {LogServerSimMode::Close, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(LogServerSimModeName(row.mode));
    auto upSim = StartSim(row.mode, nullptr);
    Client client(upSim->Port());
    client.Send(Request(GoodEnvelope()));
    ASSERT_TRUE(WaitFor([&] { return upSim->Requests() == 1; }));
    // Silent keeps the connection open until the client half-closes, while Close ends it after
    // reading; in both cases nothing is ever written back.
    if (row.bKeepsConnection) {
      // Still open: a second request on it is read as well.
      client.Send(Request(GoodEnvelope()));
      ASSERT_TRUE(WaitFor([&] { return upSim->Requests() == 2; }));
      EXPECT_EQ(upSim->OpenConnections(), 1u);
      client.ShutdownSend();
    }
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_TRUE(WaitFor([&] { return upSim->OpenConnections() == 0; }));
    EXPECT_EQ(upSim->Answers(), 0u);
    // Not answering still means decoding: every request read is counted as a valid document.
    EXPECT_EQ(upSim->ValidDocuments(), upSim->Requests());
  }
}

TEST(LogServerSimTest, RefusesConnectionsUntilItListens) {
  auto upSim = StartSim(LogServerSimMode::Normal, nullptr, std::chrono::hours(1));
  // With an hour's delay the port is bound but not listening, so the connect is refused.
  EXPECT_FALSE(upSim->Listening());
  EXPECT_THROW(Client client(upSim->Port()), boost::system::system_error);
  upSim->Stop();  // does not wait for the delay

  auto upLate = StartSim(LogServerSimMode::Normal, nullptr, std::chrono::milliseconds(50));
  ASSERT_TRUE(WaitFor([&] { return upLate->Listening(); }));
  Client client(upLate->Port());
  client.Send(Request(GoodEnvelope()));
  EXPECT_EQ(client.ReadUntil("accepted\"}").compare(0, 15, "HTTP/1.1 200 OK"), 0);
}

TEST(LogServerSimTest, CommandLineRejectsBadArguments) {
  struct Row {
    std::vector<std::string> args;
    int nStatus;
  } const rows[] = {
      {{"--help"}, 0},
      {{}, 2},
      {{"--port", "0"}, 2},
      {{"--secret-key", kKey}, 2},
      {{"--port", "65536", "--secret-key", kKey}, 2},
      {{"--port", "-1", "--secret-key", kKey}, 2},
      {{"--port", "0", "--secret-key", "short"}, 2},
      {{"--port", "0", "--secret-key", kKey, "--mode", "loud"}, 2},
      {{"--port", "0", "--secret-key", kKey, "--start-delay", "soon"}, 2},
      {{"--port", "0", "--secret-key", kKey, "--start-delay", "-1"}, 2},
      {{"--port", "0", "--secret-key", kKey, "--address", "localhost.x"}, 2},
      {{"--port", "0", "--secret-key", kKey, "--verbose"}, 2},
      {{"--port"}, 2},
  };
  // Prepends "logserver" as argv[0]. The pointers come from &s[0] into args, which lives through
  // the call. Status 0 prints usage to standard output, and status 2 prints a prefixed error to
  // standard error.
  for (const Row& row : rows) {
    std::string strTrace;
    std::vector<char*> argv;
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "logserver");
    for (std::string& s : args) {
      strTrace += s + " ";
      argv.push_back(&s[0]);
    }
    SCOPED_TRACE(strTrace);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    int nStatus = RunLogServerSim(static_cast<int>(argv.size()), argv.data());
    std::string strOut = ::testing::internal::GetCapturedStdout();
    std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nStatus, row.nStatus);
    if (row.nStatus == 2) {
      EXPECT_NE(strErr.find("cardgate-sim logserver: "), std::string::npos);
    } else {
      EXPECT_NE(strOut.find("usage: cardgate-sim logserver"), std::string::npos);
    }
  }
}

TEST(LogServerSimTest, SlowServerAnswersLateAndNotToAPeerThatLeft) {
  LogServerSimOptions options;
  options.strSecretKey = kKey;
  // Each answer waits 300 ms. The first client leaves before its answer is due, and the second
  // must wait at least that long.
  options.answerDelay = std::chrono::milliseconds(300);
  CLogServerSim sim(options);
  sim.Start();
  {
    Client leaver(sim.Port());
    leaver.Send(Request(GoodEnvelope()));
    ASSERT_TRUE(WaitFor([&] { return sim.Requests() == 1; }));
  }  // gone before its answer is due
  auto tmSent = std::chrono::steady_clock::now();
  Client client(sim.Port());
  client.Send(Request(GoodEnvelope()));
  std::string strAnswer = client.ReadUntil("accepted\"}");
  EXPECT_GE(std::chrono::steady_clock::now() - tmSent, std::chrono::milliseconds(300));
  EXPECT_EQ(strAnswer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << strAnswer;
  EXPECT_EQ(sim.Requests(), 2u);
  // The count follows the write the client has just read; none goes to the peer that left.
  EXPECT_TRUE(WaitFor([&] { return sim.Answers() >= 1; }));
  // Exactly one answer is counted, the one the second client read; the write due to the peer that
  // left is not counted.
  EXPECT_EQ(sim.Answers(), 1u);
}
