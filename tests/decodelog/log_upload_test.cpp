#include "decodelog/log_upload.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/byte_io.h"
#include "core/data_switch.h"
#include "core/device_frame.h"
#include "logserver_sim.h"
#include "support/test_util.h"

namespace {

const char kSecretKey[] = "0123456789abcdef";

// The upload against a real data switch (configuration from INI files in a temporary directory)
// and the log server simulator on 127.0.0.1.
class LogUploadTest : public ::testing::Test {
 protected:
  // A log server that answers as the mode says.
  std::unique_ptr<CLogServerSim> StartServer(
      LogServerSimMode mode, std::chrono::milliseconds startDelay = std::chrono::milliseconds(0)) {
    LogServerSimOptions options;
    options.strSecretKey = kSecretKey;
    options.mode = mode;
    options.startDelay = startDelay;
    std::unique_ptr<CLogServerSim> upSim(new CLogServerSim(options));
    upSim->Start();
    return upSim;
  }

  // A log server that refuses connections for the whole test: bound, never listening.
  std::unique_ptr<CLogServerSim> DownServer() {
    return StartServer(LogServerSimMode::Normal, std::chrono::hours(1));
  }

  // The data switch in command mode (no pool, no accept thread); the upload configures its
  // log-server client from the settings because the flag asks it to.
  std::unique_ptr<DataSwitch> MakeSwitch(uint16_t unLogPort,
                                         const std::string& strSecretKey = kSecretKey) {
    m_dir.Write("SystemConfig.ini",
                "[SYSTEM_ADMINISTRATOR]\nUSER_NAME=admin\nPASSWORD=admin123\n"
                "[LOG_SERVER]\nIP_ADDRESS=127.0.0.1\nPORT=" +
                    std::to_string(unLogPort) +
                    "\nHTTP_LOG_URL=/card/log\nAPP_KEY=appkey\nSECRET_KEY=" + strSecretKey +
                    "\nSIGN=sign\nANSWER_TIMEOUT_S=1\n");
    std::unique_ptr<DataSwitch> upDs(new DataSwitch(m_dir.Path(), 0));
    EXPECT_TRUE(upDs->DataSwitchInit(false));
    upDs->m_LogUpload.m_bLogServerReconfigure = true;
    return upDs;
  }

  // A record with a text-only answer whose device identifier names it.
  static DecodeLogRecord* NewRecord(const char* szDeviceId) {
    DecodeLogRecord* p = new DecodeLogRecord;
    std::memset(p, 0, sizeof(*p));
    // A scrambled text-only answer whose text block is all blanks.
    p->unSamvDataLength = 288;
    PutLe32(p->arrSamvData, 284);
    const uint8_t key[kDeviceKeySize] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(p->arrSamvData + 4, key, sizeof(key));
    for (size_t i = 30; i < 30 + 256; i += 2) {
      PutLe16(p->arrSamvData + i, 0x0020);
    }
    MaskDeviceBody(p->arrSamvData + 12, 284 - 8, key);
    CopyText(p->szDeviceId, szDeviceId);
    CopyText(p->szTransData, "{\"n\":1}");
    return p;
  }

  // The device identifiers of the queued records, head first. Taking every record and putting
  // each back in turn leaves the order as it was.
  static std::vector<std::string> Queue(DataSwitch& ds) {
    std::vector<std::string> arr;
    std::vector<uint64_t> arrTickets;
    std::unique_ptr<DecodeLogRecord> upRecord(new DecodeLogRecord);
    uint64_t unTicket = 0;
    while (ds.m_DecodeLogQueue.Take(&unTicket, upRecord.get())) {
      arr.emplace_back(upRecord->szDeviceId, FieldLength(upRecord->szDeviceId));
      arrTickets.push_back(unTicket);
    }
    for (uint64_t un : arrTickets) {
      ds.m_DecodeLogQueue.PutBack(un);
    }
    return arr;
  }

  // Runs one upload step with standard output captured.
  uint32_t Step(DataSwitch& ds, std::string* pstrOutput) {
    ::testing::internal::CaptureStdout();
    uint32_t unResult = ProcessSendSamvDecodeLog(ds);
    *pstrOutput = ::testing::internal::GetCapturedStdout();
    return unResult;
  }

  static bool Has(const std::string& strOutput, const std::string& strText) {
    return strOutput.find(strText) != std::string::npos;
  }

  TempDir m_dir;
};

const char kPrefix[] = "FUNCTION ProcessSendSamvDecodeLog  LINE ";

// A log server that answers each request with a scripted answer, written in the pieces given
// with a pause between them, then does as told with the connection. It reads every record and
// counts how often each device's record arrived.
class CScriptedLogServer {
 public:
  enum class After { Keep, Close, Reset };
  struct Answer {
    std::vector<std::string> arrPieces;
    After eAfter = After::Keep;
  };

  // Answer i goes to request i; the last one to every request after.
  explicit CScriptedLogServer(std::vector<Answer> arrAnswers) : m_arrAnswers(std::move(arrAnswers)) {
    m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    EXPECT_EQ(::bind(m_nListen, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(m_nListen, 8), 0);
    EXPECT_EQ(::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    m_unPort = ntohs(sa.sin_port);
    m_thread = std::thread([this] { Loop(); });
  }
  ~CScriptedLogServer() {
    m_bStop = true;
    m_thread.join();
    ::close(m_nListen);
  }
  uint16_t Port() const { return m_unPort; }
  uint32_t Connections() const { return m_unConnections.load(); }
  uint32_t Arrivals(const std::string& strDevice) const {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapArrivals.find(strDevice);
    return it == m_mapArrivals.end() ? 0 : it->second;
  }

 private:
  // Waits up to 50 ms for the descriptor; false when nothing came.
  static bool Readable(int nFd) {
    pollfd pfd{nFd, POLLIN, 0};
    return ::poll(&pfd, 1, 50) > 0;
  }
  void Loop() {
    while (!m_bStop) {
      if (!Readable(m_nListen)) {
        continue;
      }
      const int nFd = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (nFd < 0) {
        continue;
      }
      ++m_unConnections;
      Serve(nFd);
    }
  }
  // One connection at a time: requests in turn until the peer closes or the script ends it.
  void Serve(int nFd) {
    std::string strBuffer;
    char buf[4096];
    while (!m_bStop) {
      LogServerDocument doc;
      size_t unUsed = 0;
      std::string strError;
      if (ParseLogServerRequest(strBuffer, &doc, &unUsed, &strError) != HttpParse::Complete) {
        if (!Readable(nFd)) {
          continue;
        }
        const ssize_t n = ::recv(nFd, buf, sizeof(buf), 0);
        if (n <= 0) {
          break;
        }
        strBuffer.append(buf, static_cast<size_t>(n));
        continue;
      }
      strBuffer.erase(0, unUsed);
      DecodeLogServerBody(doc.strBody, kSecretKey, &doc);
      size_t unRequest = 0;
      {
        std::lock_guard<std::mutex> lock(m_mtx);
        ++m_mapArrivals[doc.mapCard["deviceId"]];
        unRequest = m_unRequests++;
      }
      const Answer& answer = m_arrAnswers[std::min(unRequest, m_arrAnswers.size() - 1)];
      for (size_t i = 0; i < answer.arrPieces.size(); ++i) {
        if (i > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        (void)::send(nFd, answer.arrPieces[i].data(), answer.arrPieces[i].size(), MSG_NOSIGNAL);
      }
      if (answer.eAfter == After::Reset) {
        linger stLinger{1, 0};
        ::setsockopt(nFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
        break;
      }
      if (answer.eAfter == After::Close) {
        break;
      }
    }
    ::close(nFd);
  }

  std::vector<Answer> m_arrAnswers;
  int m_nListen = -1;
  uint16_t m_unPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint32_t> m_unConnections{0};
  mutable std::mutex m_mtx;
  std::map<std::string, uint32_t> m_mapArrivals;
  size_t m_unRequests = 0;
  std::thread m_thread;
};

// Every piece one byte long.
std::vector<std::string> Bytewise(const std::string& strText) {
  std::vector<std::string> arr;
  for (char c : strText) {
    arr.emplace_back(1, c);
  }
  return arr;
}

}  // namespace

// Answers that are valid HTTP but not the most common shape, from a raw socket server: each
// record arrives as often as the answers say (once, unless an answer leaves it to be retried),
// and the run log says what happened.
TEST_F(LogUploadTest, OddButValidAnswersDeliverEachRecordOnce) {
  using After = CScriptedLogServer::After;
  using Answer = CScriptedLogServer::Answer;
  const std::string strOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  const std::string strKeepOk =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}";
  const std::string strPad = "X-Pad: " + std::string(9000, 'p') + "\r\n";
  const std::string strHugePad = "X-Pad: " + std::string(70000, 'p') + "\r\n";
  const std::string strChunkedHead =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* szName;
    std::vector<Answer> arrAnswers;
    uint32_t unArrivalsA;    // of the first record
    uint32_t unArrivalsB;    // of the second
    uint32_t unConnections;  // for the two records
    const char* szLog;        // the run log says this ("" for nothing to check)
  } const rows[] = {
      {"200 with a head over 8 KiB",
       {{{"HTTP/1.1 200 OK\r\n" + strPad + "Content-Length: 2\r\n\r\n{}"}, After::Keep}}, 1, 1, 2,
       ""},
      {"200 with a head over 64 KiB",
       {{{"HTTP/1.1 200 OK\r\n" + strHugePad + "Content-Length: 2\r\n\r\n{}"}, After::Keep}}, 1,
       1, 2, "cannot be read to its end (head over 64 KiB): the connection is closed; the card "
          "record is delivered"},
      {"chunk ending in 0 CRLF, last chunk apart",
       {{{strChunkedHead + "5\r\nab0\r\n\r\n", "0\r\n\r\n"}, After::Keep}}, 1, 1, 1, ""},
      {"chunked with extensions and trailers",
       {{{strChunkedHead + "2;a=b\r\n{}\r\n0;last\r\nX-Trailer: t\r\n\r\n"}, After::Keep}}, 1,
       1, 1, ""},
      {"204", {{{"HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"}, After::Keep}}, 1,
       1, 1, ""},
      {"304 then 200",
       {{{"HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\n\r\n"}, After::Keep},
        {{strKeepOk}, After::Keep}},
       2, 1, 1, "answered with HTTP status 304: the card record is retried"},
      {"HTTP/1.0 body ended by the close",
       {{{"HTTP/1.0 200 OK\r\n\r\naccepted"}, After::Close}}, 1, 1, 2, ""},
      {"Content-Length and chunked",
       {{{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"
          "0\r\n\r\n"},
         After::Keep}},
       1, 1, 2, "the card record is delivered"},
      {"reset after the status line of a 200", {{{"HTTP/1.1 200 OK\r\n"}, After::Reset}}, 1, 1,
       2, ""},
      {"reset inside the status line",
       {{{"HTTP/1.1 2"}, After::Reset}, {{strOk}, After::Close}}, 2, 1, 3,
       "log server answer is not HTTP: the card record is retried"},
      {"bytes after a complete answer on a kept connection",
       {{{strKeepOk + "HTTP/1.1 200 OK\r\n"}, After::Keep}}, 1, 1, 2, ""},
      {"a 200 written one byte per write", {{Bytewise(strKeepOk), After::Keep}}, 1, 1, 1, ""},
      {"200 with nothing said of the connection: closed after it",
       {{{strOk}, After::Keep}}, 1, 1, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    CScriptedLogServer server(row.arrAnswers);
    auto upDs = MakeSwitch(server.Port());
    upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
    upDs->SamvDecodeLogQueue(NewRecord("DEV-B"));
    std::string strAll;
    for (int i = 0; i < 6 && upDs->DecodeLogQueueSize() > 0; ++i) {
      std::string strOut;
      (void)Step(*upDs, &strOut);
      strAll += strOut;
    }
    EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u) << strAll;
    EXPECT_EQ(server.Arrivals("DEV-A"), row.unArrivalsA) << strAll;
    EXPECT_EQ(server.Arrivals("DEV-B"), row.unArrivalsB) << strAll;
    EXPECT_EQ(server.Connections(), row.unConnections) << strAll;
    EXPECT_TRUE(Has(strAll, row.szLog)) << strAll;
    EXPECT_FALSE(Has(strAll, "Receive False")) << strAll;
  }
}

TEST_F(LogUploadTest, EmptyQueueDoesNothing) {
  auto upSim = StartServer(LogServerSimMode::Normal);
  auto upDs = MakeSwitch(upSim->Port());
  LogUploadCounters before = GetLogUploadCounters();
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_EQ(strOut, "");
  EXPECT_EQ(GetLogUploadCounters().nSendCount, before.nSendCount);
  EXPECT_EQ(upSim->Connections(), 0u);
}

TEST_F(LogUploadTest, AnsweredRecordIsDeleted) {
  auto upSim = StartServer(LogServerSimMode::Normal);
  auto upDs = MakeSwitch(upSim->Port());
  upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
  LogUploadCounters before = GetLogUploadCounters();
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u);

  LogUploadCounters after = GetLogUploadCounters();
  EXPECT_EQ(after.nSendCount, before.nSendCount + 1);
  EXPECT_EQ(after.nReceiveSuccessCount, before.nReceiveSuccessCount + 1);
  EXPECT_EQ(after.nReceiveFalseCount, before.nReceiveFalseCount);
  EXPECT_TRUE(Has(strOut, "[delete psttSamvDecodeLog]"));
  EXPECT_FALSE(Has(strOut, "Receive False"));
  EXPECT_TRUE(Has(strOut, " nConnectFalseCount " + std::to_string(after.nConnectFalseCount) +
                              " nSendFalseCount " + std::to_string(after.nSendFalseCount) +
                              " nSendCount " + std::to_string(after.nSendCount) +
                              " nReceiveFalseCount " + std::to_string(after.nReceiveFalseCount) +
                              " nReceiveSuccessCount " +
                              std::to_string(after.nReceiveSuccessCount) + "]"));

  // The server got exactly the record, readable with the shared secret.
  ASSERT_TRUE(WaitFor([&] { return upSim->Documents().size() == 1; }));
  LogServerDocument doc = upSim->Documents()[0];
  EXPECT_TRUE(doc.bValid) << doc.strError;
  EXPECT_EQ(doc.strPath, "/card/log");
  EXPECT_EQ(doc.mapCard["deviceId"], "DEV-A");
  EXPECT_EQ(doc.strAppKey, "appkey");
}

TEST_F(LogUploadTest, UnansweredRecordGoesBackToTheTail) {
  struct Row {
    const char* szName;
    LogServerSimMode mode;
  } const rows[] = {{"server never answers", LogServerSimMode::Silent},
                    {"server closes without answering", LogServerSimMode::Close}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    auto upSim = StartServer(row.mode);
    auto upDs = MakeSwitch(upSim->Port());
    upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
    LogUploadCounters before = GetLogUploadCounters();
    std::string strOut;
    EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
    EXPECT_EQ(Queue(*upDs), std::vector<std::string>{"DEV-A"});
    LogUploadCounters after = GetLogUploadCounters();
    EXPECT_EQ(after.nSendCount, before.nSendCount + 1);
    EXPECT_EQ(after.nReceiveFalseCount, before.nReceiveFalseCount + 1);
    EXPECT_EQ(after.nReceiveSuccessCount, before.nReceiveSuccessCount);
    EXPECT_TRUE(Has(strOut, "[delete psttSamvDecodeLog]"));
    EXPECT_TRUE(Has(strOut, kPrefix));
    EXPECT_TRUE(Has(strOut, " Receive False]"));
    EXPECT_TRUE(Has(strOut, " nReceiveFalseCount " + std::to_string(after.nReceiveFalseCount)));
    // The request did arrive; only the answer was missing.
    EXPECT_TRUE(WaitFor([&] { return upSim->Requests() == 1; }));
    // The upload closed its connection.
    EXPECT_TRUE(WaitFor([&] { return upSim->OpenConnections() == 0; }));
  }
}

TEST_F(LogUploadTest, UnreachableServerKeepsTheRecord) {
  auto upSim = DownServer();
  auto upDs = MakeSwitch(upSim->Port());
  upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
  LogUploadCounters before = GetLogUploadCounters();
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_EQ(Queue(*upDs), std::vector<std::string>{"DEV-A"});
  LogUploadCounters after = GetLogUploadCounters();
  EXPECT_EQ(after.nConnectFalseCount, before.nConnectFalseCount + 1);
  EXPECT_EQ(after.nSendCount, before.nSendCount);
  EXPECT_TRUE(Has(strOut, kPrefix));
  EXPECT_TRUE(Has(strOut, " Connect False]"));
  EXPECT_FALSE(Has(strOut, "delete psttSamvDecodeLog"));
  EXPECT_FALSE(Has(strOut, "nConnectFalseCount")) << "no counter line without a connection";

  // The operator points the gateway at a log server that is up (device command 81): the same
  // record is delivered on the next pass.
  auto upLive = StartServer(LogServerSimMode::Normal);
  {
    boost::mutex::scoped_lock lock(upDs->m_mtxSystemConfig);
    upDs->m_stSystemConfig.unLogServerPort = upLive->Port();
  }
  upDs->m_LogUpload.m_bLogServerReconfigure = true;
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u);
  EXPECT_FALSE(upDs->m_LogUpload.m_bLogServerReconfigure.load());
  ASSERT_TRUE(WaitFor([&] { return upLive->ValidDocuments() == 1; }));
  EXPECT_EQ(upLive->Documents()[0].mapCard["deviceId"], "DEV-A");
}

TEST_F(LogUploadTest, TwoRecordsAlternateWhileTheServerIsDown) {
  auto upSim = DownServer();
  auto upDs = MakeSwitch(upSim->Port());
  upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
  upDs->SamvDecodeLogQueue(NewRecord("DEV-B"));
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_EQ(Queue(*upDs), (std::vector<std::string>{"DEV-B", "DEV-A"}));
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_EQ(Queue(*upDs), (std::vector<std::string>{"DEV-A", "DEV-B"}));
}

TEST_F(LogUploadTest, NoLogServerDrainsOneRecordPerPass) {
  auto upSim = StartServer(LogServerSimMode::Normal);
  auto upDs = MakeSwitch(0);
  upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
  upDs->SamvDecodeLogQueue(NewRecord("DEV-B"));
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_EQ(Queue(*upDs), std::vector<std::string>{"DEV-B"});
  EXPECT_TRUE(Has(strOut, "[delete psttSamvDecodeLog]"));
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u);
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_EQ(strOut, "");
  EXPECT_EQ(upSim->Connections(), 0u);
}

// Each attempt is made from one snapshot of the settings: a connection left pointing at another
// server is pointed at the one the settings name, even before a reconfiguration was asked for,
// and a pause that the old server asked for does not hold uploads to the new one.
TEST_F(LogUploadTest, EachAttemptGoesWhereItsOwnSettingsSay) {
  auto upSim = StartServer(LogServerSimMode::Normal);
  auto upDown = DownServer();
  auto upDs = MakeSwitch(upSim->Port());
  upDs->m_LogUpload.m_bLogServerReconfigure = false;
  upDs->m_LogUpload.m_LogServerLink.Configure("127.0.0.1", upDown->Port(), LogServerTlsSettings(),
                                              nullptr);
  upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u);
  EXPECT_TRUE(WaitFor([&] { return upSim->ValidDocuments() == 1; }));
  EXPECT_EQ(upDown->Connections(), 0u);

  // The old server asks for a pause of a minute; the new one is served at once.
  LogServerSimOptions options;
  options.strSecretKey = kSecretKey;
  options.nStatus = 503;
  options.strAnswerHeaders = "Retry-After: 60\r\n";
  CLogServerSim busy(options);
  busy.Start();
  auto upBusyDs = MakeSwitch(busy.Port());
  upBusyDs->SamvDecodeLogQueue(NewRecord("DEV-B"));
  EXPECT_EQ(Step(*upBusyDs, &strOut), 1u) << strOut;
  EXPECT_TRUE(Has(strOut, "asked to retry after 60 s")) << strOut;
  EXPECT_EQ(Step(*upBusyDs, &strOut), 0u) << strOut;  // paused
  SystemConfigStruct stConfig = upBusyDs->GetSystemConfigCopy();
  stConfig.unLogServerPort = upSim->Port();
  (void)upBusyDs->ApplySystemConfig(stConfig);
  EXPECT_EQ(Step(*upBusyDs, &strOut), 1u) << strOut;
  EXPECT_EQ(upBusyDs->DecodeLogQueueSize(), 0u) << strOut;
  EXPECT_TRUE(WaitFor([&] { return upSim->ValidDocuments() == 2; }));
}

TEST_F(LogUploadTest, NoLogServerKeepsTheSpoolUntilOneIsConfigured) {
  const std::string strSpool = m_dir.File("spool");
  {
    // A run with a log server that is down leaves two records in the spool.
    auto upDown = DownServer();
    auto upDs = MakeSwitch(upDown->Port());
    upDs->m_DecodeLogQueue.Open(strSpool, 1u << 20);
    upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
    upDs->SamvDecodeLogQueue(NewRecord("DEV-B"));
  }
  ASSERT_EQ(CountFiles(strSpool, ".rec"), 2u);

  // Started with LOG_SERVER.PORT=0, and the port cleared again later (command 81): the spool is
  // named once and kept, however many passes go by.
  auto upDs = MakeSwitch(0);
  upDs->m_DecodeLogQueue.Open(strSpool, 1u << 20);
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_TRUE(Has(strOut, std::string(kPrefix))) << strOut;
  EXPECT_TRUE(Has(strOut, "no log server configured (LOG_SERVER.PORT 0): 2 card records stay in "
                          "the spool " + strSpool + "/ until one is]"))
      << strOut;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
    EXPECT_EQ(strOut, "");
  }
  EXPECT_EQ(CountFiles(strSpool, ".rec"), 2u);
  EXPECT_EQ(upDs->DecodeLogQueueSize(), 2u);

  // A log server configured again receives both, oldest first, and the files go.
  auto upLive = StartServer(LogServerSimMode::Normal);
  auto setPort = [&](uint16_t unPort) {
    boost::mutex::scoped_lock lock(upDs->m_mtxSystemConfig);
    upDs->m_stSystemConfig.unLogServerPort = unPort;
  };
  setPort(upLive->Port());
  upDs->m_LogUpload.RequestReconfigure();
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  setPort(0);
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_TRUE(Has(strOut, ": 1 card records stay in the spool ")) << strOut;
  setPort(upLive->Port());
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  ASSERT_TRUE(WaitFor([&] { return upLive->ValidDocuments() == 2; }));
  EXPECT_EQ(upLive->Documents()[0].mapCard["deviceId"], "DEV-A");
  EXPECT_EQ(upLive->Documents()[1].mapCard["deviceId"], "DEV-B");
  EXPECT_EQ(CountFiles(strSpool, ".rec"), 0u);
}

// A record keeps one transaction identifier however often it is sent: after an answer that never
// came, and after a restart.
TEST_F(LogUploadTest, ARecordKeepsItsTransactionIdAcrossAttemptsAndRestarts) {
  const std::string strSpool = m_dir.File("spool");
  auto upClosing = StartServer(LogServerSimMode::Close);
  {
    auto upDs = MakeSwitch(upClosing->Port());
    upDs->m_DecodeLogQueue.Open(strSpool, 1u << 20);
    upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
    std::string strOut;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
      EXPECT_TRUE(Has(strOut, " Receive False]")) << strOut;
    }
  }
  auto upLive = StartServer(LogServerSimMode::Normal);
  auto upDs = MakeSwitch(upLive->Port());
  upDs->m_DecodeLogQueue.Open(strSpool, 1u << 20);
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  ASSERT_TRUE(WaitFor([&] { return upClosing->Requests() == 2 && upLive->ValidDocuments() == 1; }));
  std::vector<LogServerDocument> arrDocs = upClosing->Documents();
  arrDocs.push_back(upLive->Documents()[0]);
  for (const LogServerDocument& doc : arrDocs) {
    ASSERT_TRUE(doc.bValid) << doc.strError;
    EXPECT_EQ(doc.strTransactionId, arrDocs[0].strTransactionId);
  }
}

TEST_F(LogUploadTest, ConnectionCarriesTheNextRecordWhileTheServerKeepsIt) {
  using After = LogServerSimOptions::AfterAnswer;
  struct Row {
    const char* szName;
    After eAfter;
    uint32_t unConnections;  // for three records
  } const rows[] = {{"server keeps its connections", After::Keep, 1},
                    {"server closes after every answer", After::Close, 3},
                    {"server answers Connection: close", After::SayClose, 3},
                    {"server says nothing and reads until the client closes", After::Linger, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    LogServerSimOptions options;
    options.strSecretKey = kSecretKey;
    options.eAfterAnswer = row.eAfter;
    CLogServerSim sim(options);
    sim.Start();
    auto upDs = MakeSwitch(sim.Port());
    for (const char* szDevice : {"DEV-A", "DEV-B", "DEV-C"}) {
      upDs->SamvDecodeLogQueue(NewRecord(szDevice));
    }
    for (int i = 0; i < 3; ++i) {
      std::string strOut;
      EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
      EXPECT_FALSE(Has(strOut, " False")) << strOut;
    }
    EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u);
    ASSERT_TRUE(WaitFor([&] { return sim.ValidDocuments() == 3; }));
    EXPECT_EQ(sim.Requests(), 3u);
    EXPECT_EQ(sim.MaxReceiveCount(), 1u) << sim.DuplicateReport();
    EXPECT_EQ(sim.Connections(), row.unConnections);
  }
}

TEST_F(LogUploadTest, KeptConnectionThatTheServerClosedIsReplacedAtOnce) {
  LogServerSimOptions options;
  options.strSecretKey = kSecretKey;
  auto upSim = std::unique_ptr<CLogServerSim>(new CLogServerSim(options));
  upSim->Start();
  auto upDs = MakeSwitch(upSim->Port());
  upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
  upDs->SamvDecodeLogQueue(NewRecord("DEV-B"));
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  // The server goes away and comes back on the same port while the connection is idle.
  const uint16_t unPort = upSim->Port();
  upSim.reset();
  options.unPort = unPort;
  upSim.reset(new CLogServerSim(options));
  upSim->Start();
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  EXPECT_FALSE(Has(strOut, " False")) << strOut;
  EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u);
  EXPECT_EQ(upSim->ValidDocuments(), 1u);
}

TEST_F(LogUploadTest, TryAgainStatusesKeepTheRecordForTheirRetryAfter) {
  struct Row {
    int nStatus;
    const char* szHeaders;
    bool bHold;  // the next step waits for the Retry-After
  } const rows[] = {{408, "", false},
                    {429, "Retry-After: 1\r\n", true},
                    {503, "Retry-After: 1\r\n", true},
                    {429, "Retry-After: Thu, 01 Jan 1970 00:00:00 GMT\r\n", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.nStatus) + " " + row.szHeaders);
    LogServerSimOptions options;
    options.strSecretKey = kSecretKey;
    options.nStatus = row.nStatus;
    options.unStatusFirst = 1;  // then 200
    options.strAnswerHeaders = row.szHeaders;
    CLogServerSim sim(options);
    sim.Start();
    auto upDs = MakeSwitch(sim.Port());
    upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
    std::string strOut;
    EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
    EXPECT_TRUE(Has(strOut, "answered with HTTP status " + std::to_string(row.nStatus) +
                                ": the card record is retried"))
        << strOut;
    EXPECT_EQ(Queue(*upDs), std::vector<std::string>{"DEV-A"});
    const auto tmAnswered = std::chrono::steady_clock::now();
    uint32_t unResult = 0;
    ASSERT_TRUE(WaitFor([&] {
      unResult = Step(*upDs, &strOut);
      return unResult == 1u;
    })) << strOut;
    EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u) << strOut;
    if (row.bHold) {
      EXPECT_GE(std::chrono::steady_clock::now() - tmAnswered, std::chrono::milliseconds(900));
    }
    EXPECT_EQ(sim.Requests(), 2u);
  }
}

// A key that AES cannot use would send every record with an empty reqData: its card would be
// lost once the server took it. The records wait instead, a device cannot write such a key, and
// once the key is mended they go out.
TEST_F(LogUploadTest, AKeyAesCannotUseHoldsTheRecordsUntilItIsMended) {
  auto upSim = StartServer(LogServerSimMode::Normal);
  auto upDs = MakeSwitch(upSim->Port(), "short");
  upDs->SamvDecodeLogQueue(NewRecord("DEV-A"));
  upDs->SamvDecodeLogQueue(NewRecord("DEV-B"));
  std::string strAll;
  for (int i = 0; i < 3; ++i) {
    std::string strOut;
    EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
    strAll += strOut;
  }
  EXPECT_EQ(CountOccurrences(strAll,
                             "LOG_SERVER.SECRET_KEY is 5 characters long, AES needs 16, "
                             "24 or 32: card records are held until it is mended "
                             "(2 queued)"),
            1u)
      << strAll;
  EXPECT_EQ(Queue(*upDs), (std::vector<std::string>{"DEV-A", "DEV-B"}));
  EXPECT_EQ(upSim->Connections(), 0u);

  // A device cannot write another such key; the records still wait.
  SystemConfigStruct stConfig = upDs->GetSystemConfigCopy();
  CopyText(stConfig.szSecretKey, "0123456789abcde");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(upDs->ApplySystemConfig(stConfig), DataSwitch::SettingsWrite::NotSaved);
  (void)::testing::internal::GetCapturedStdout();
  std::string strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 0u) << strOut;
  EXPECT_EQ(upDs->DecodeLogQueueSize(), 2u);

  // Mended (here by a device; a reload does the same): both go out, each with its card.
  CopyText(stConfig.szSecretKey, kSecretKey);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(upDs->ApplySystemConfig(stConfig), DataSwitch::SettingsWrite::Written);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  EXPECT_TRUE(Has(strOut,
                  "LOG_SERVER.SECRET_KEY can be used again: the held card records go out "
                  "(2 queued)"))
      << strOut;
  EXPECT_EQ(Step(*upDs, &strOut), 1u) << strOut;
  EXPECT_EQ(upDs->DecodeLogQueueSize(), 0u);
  ASSERT_TRUE(WaitFor([&] { return upSim->ValidDocuments() == 2; }));
  for (const LogServerDocument& doc : upSim->Documents()) {
    EXPECT_TRUE(doc.bValid) << doc.strError;
    EXPECT_FALSE(doc.mapCard["deviceId"].empty());
  }
}
