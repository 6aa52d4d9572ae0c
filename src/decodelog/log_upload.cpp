#include "decodelog/log_upload.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

#include "config/byte_io.h"
#include "config/run_log.h"
#include "decodelog/card_document.h"
#include "decodelog/decode_log_queue.h"
#include "metrics/gateway_metrics.h"
#include "net/thread_stack.h"

namespace {

constexpr const char kFunction[] = "ProcessSendSamvDecodeLog";

constexpr std::chrono::milliseconds kConnectTimeout(2000);
constexpr std::chrono::milliseconds kAnswerPoll(100);
// How long a server is given to close its side after a whole answer that does not keep the
// connection.
constexpr std::chrono::milliseconds kServerCloseWait(100);
constexpr std::chrono::milliseconds kSendTimeout(10000);
// Upload thread pauses.
constexpr uint32_t kIdlePauseMs = 100;
constexpr uint32_t kRetryPauseMs = 1000;
// The longest pause a Retry-After may ask for; a longer one is cut to it.
constexpr long kRetryAfterLimitS = 60;
// Records kept in memory that one pass writes to the spool once it takes them again.
constexpr size_t kHeldRecordsPerPass = 16;

// Attempts, not records; for the whole process, never reset.
std::atomic<int32_t> g_nConnectFalseCount{0};
std::atomic<int32_t> g_nSendFalseCount{0};
std::atomic<int32_t> g_nSendCount{0};
std::atomic<int32_t> g_nReceiveFalseCount{0};
std::atomic<int32_t> g_nReceiveSuccessCount{0};
std::atomic<uint64_t> g_unDelivered{0};
std::atomic<uint64_t> g_unRetried{0};
std::atomic<uint64_t> g_unRejected{0};

}  // namespace

LogUploadCounters GetLogUploadCounters() {
  return LogUploadCounters{g_nConnectFalseCount.load(), g_nSendFalseCount.load(),
                           g_nSendCount.load(), g_nReceiveFalseCount.load(),
                           g_nReceiveSuccessCount.load()};
}

LogUploadOutcomes GetLogUploadOutcomes() {
  return LogUploadOutcomes{g_unDelivered.load(), g_unRetried.load(), g_unRejected.load()};
}

CLogUpload::CLogUpload(CDecodeLogQueue& queue, std::function<SystemConfigStruct()> fnConfig)
    : m_queue(queue), m_fnConfig(std::move(fnConfig)), m_upRecord(new DecodeLogRecord) {}

CLogUpload::~CLogUpload() {
  Stop();
  m_LogServerLink.Close();
}

void CLogUpload::SetAnswerTimeout(uint32_t unSeconds) {
  m_unAnswerTimeoutS.store(std::max<uint32_t>(unSeconds, 1));
}

// Device command 81 and a reload change the settings and raise a flag; the connection is touched
// here, on the upload thread, while no request of it is under way. The settings of the attempt
// decide, so one record is never built for one server and sent to another.
void CLogUpload::ReconfigureIfAsked(const SystemConfigStruct& stConfig) {
  const std::string strAddress(stConfig.szLogServerIp, FieldLength(stConfig.szLogServerIp));
  const uint16_t unPort = static_cast<uint16_t>(stConfig.unLogServerPort);
  const bool bNewServer =
      strAddress != m_LogServerLink.Address() || unPort != m_LogServerLink.Port();
  if (!m_bLogServerReconfigure.exchange(false) && !bNewServer) {
    return;
  }
  if (bNewServer) {
    m_tmHoldUntil = std::chrono::steady_clock::time_point();  // the old server's pause
  }
  LogServerTlsSettings stTls;
  {
    std::lock_guard<std::mutex> lock(m_mtxTls);
    stTls = m_stTls;
  }
  std::string strError;
  if (!m_LogServerLink.Configure(strAddress, unPort, stTls, &strError)) {
    WriteLogF("FUNCTION %s  LINE %d TLS cannot be used: %s", kFunction, __LINE__,
              strError.c_str());
  }
}

HttpAnswer CLogUpload::WaitForAnswer(bool* pbAnyBytes, bool* pbClosed) {
  const auto tmDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(m_unAttemptAnswerTimeoutS.load());
  CHttpAnswerReader reader;
  uint8_t arrBuffer[2048];
  *pbAnyBytes = false;
  *pbClosed = false;
  for (;;) {
    const auto tmNow = std::chrono::steady_clock::now();
    if (m_bStop.load() || tmNow >= tmDeadline) {
      (void)reader.End(false);
      break;
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(tmDeadline - tmNow, kAnswerPoll);
    const long n = m_LogServerLink.Read(
        arrBuffer, sizeof(arrBuffer),
        std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1));
    if (n > 0) {
      *pbAnyBytes = true;
      if (reader.Feed(reinterpret_cast<const char*>(arrBuffer), static_cast<size_t>(n)) !=
          HttpAnswerState::Incomplete) {
        break;
      }
    } else if (n == 0 || n == -2) {
      *pbClosed = true;
      (void)reader.End(true);
      break;
    }
  }
  return reader.Answer();
}

uint32_t CLogUpload::ProcessSendSamvDecodeLog() {
  Outcome eOutcome = Attempt();
  return eOutcome == Outcome::Delivered || eOutcome == Outcome::Undelivered ? 1 : 0;
}

CLogUpload::Outcome CLogUpload::Attempt() {
  uint64_t unTicket = 0;
  DecodeLogRecord& record = *m_upRecord;
  // One snapshot of the settings for the whole attempt: the server, the URL and the keys.
  const SystemConfigStruct stConfig = m_fnConfig();
  // Records the spool could not take (a full or failing disk) go to files once it takes them
  // again, a few per pass, so that a power cut no longer loses them.
  (void)m_queue.SpoolHeldRecords(kHeldRecordsPerPass);
  if (stConfig.unLogServerPort == 0) {
    // No log server: records kept in memory only, which a stop would lose anyway, go one per
    // pass as they always did. Records in the spool stay there for the log server that is
    // configured next: a port cleared for a while must not cost the durable backlog.
    if (m_queue.DiscardOneInMemory()) {
      WriteLog("delete psttSamvDecodeLog");
    }
    const size_t unSpooled = m_queue.Spooled();
    if (unSpooled > 0 && !m_bSpoolKeptLogged) {
      m_bSpoolKeptLogged = true;
      WriteLogF("FUNCTION %s  LINE %d no log server configured (LOG_SERVER.PORT 0): %u card "
                "records stay in the spool %s until one is",
                kFunction, __LINE__, static_cast<unsigned>(unSpooled),
                m_queue.Directory().c_str());
    }
    m_LogServerLink.Close();
    return Outcome::Nothing;
  }
  m_bSpoolKeptLogged = false;
  const size_t unKeyLength = FieldLength(stConfig.szSecretKey);
  if (!IsAesKeyLength(unKeyLength)) {
    // The card would go out as an empty reqData and be lost with the record's delivery: the
    // records wait (in the spool, where there is one) until the key is mended.
    if (!m_bKeyHeldLogged) {
      m_bKeyHeldLogged = true;
      WriteLogF(
          "FUNCTION %s  LINE %d LOG_SERVER.SECRET_KEY is %u characters long, AES needs 16, "
          "24 or 32: card records are held until it is mended (%u queued)",
          kFunction, __LINE__, static_cast<unsigned>(unKeyLength),
          static_cast<unsigned>(m_queue.Size()));
    }
    m_LogServerLink.Close();
    return Outcome::Nothing;
  }
  if (m_bKeyHeldLogged) {
    m_bKeyHeldLogged = false;
    WriteLogF(
        "FUNCTION %s  LINE %d LOG_SERVER.SECRET_KEY can be used again: the held card "
        "records go out (%u queued)",
        kFunction, __LINE__, static_cast<unsigned>(m_queue.Size()));
  }
  ReconfigureIfAsked(stConfig);
  if (std::chrono::steady_clock::now() < m_tmHoldUntil) {
    return Outcome::Nothing;  // the server asked for a pause (Retry-After)
  }
  if (!m_queue.Take(&unTicket, &record)) {
    return Outcome::Nothing;
  }
  // Whatever way the attempt ends (an error raised by the transport or the builder included),
  // an undelivered record goes back to the tail and a started connection is closed.
  struct Guard {
    CLogUpload& up;
    uint64_t unTicket;
    bool bStarted = false;
    ~Guard() {
      if (bStarted) {
        up.m_LogServerLink.Close();
      }
      if (unTicket != 0) {
        up.m_queue.PutBack(unTicket);
      }
    }
  } guard{*this, unTicket};

  // The answer time-out of this attempt is fixed at its start; a reload that lowers it must not
  // make the watchdog expect this attempt to end sooner.
  m_unAttemptAnswerTimeoutS.store(m_unAnswerTimeoutS.load());
  const auto tmStart = std::chrono::steady_clock::now();
  // For the operator's window: how long each attempt took, and what went wrong, by server.
  CGatewayMetrics& metrics = GatewayMetrics();
  auto secondsSince = [](std::chrono::steady_clock::time_point tm) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tm).count();
  };
  auto server = [&stConfig] {
    return "log server " + std::string(stConfig.szLogServerIp, FieldLength(stConfig.szLogServerIp)) +
           ":" + std::to_string(stConfig.unLogServerPort);
  };
  std::string strHttpData;
  bool bBuilt = false;
  HttpAnswer answer;
  bool bAnyBytes = false;
  // The connection the last answer left open carries this request too. A server that closed it
  // while it was idle, just as the request went, never saw the request: it goes again at once on
  // a fresh connection.
  bool bReused = m_LogServerLink.StillOpen();
  for (;;) {
    if (!bReused) {
      std::string strWhy;
      CLogServerLink::ConnectResult eConnect =
          m_LogServerLink.Connect(kConnectTimeout, m_bStop, &strWhy);
      if (eConnect != CLogServerLink::ConnectResult::Ok) {
        return ConnectFailed(eConnect, strWhy, tmStart, server());
      }
    }
    guard.bStarted = true;
    if (!bBuilt) {
      strHttpData = BuildSamvDecodeLogHttpData(stConfig, &record, LocalClockNow());
      bBuilt = true;
    }
    size_t unSendCount = 0;
    if (!strHttpData.empty()) {
      unSendCount = m_LogServerLink.Write(reinterpret_cast<const uint8_t*>(strHttpData.data()),
                                          strHttpData.size(), kSendTimeout);
    }
    bool bClosed = false;
    if (!bReused || unSendCount == strHttpData.size()) {
      answer = WaitForAnswer(&bAnyBytes, &bClosed);
    }
    if (bReused && !bAnyBytes && !m_bStop.load() &&
        (bClosed || unSendCount < strHttpData.size())) {
      m_LogServerLink.Close();
      bReused = false;
      continue;
    }
    if (!strHttpData.empty()) {
      ++g_nSendCount;
      if (unSendCount < strHttpData.size()) {
        ++g_nSendFalseCount;
        WriteLogF("FUNCTION %s  LINE %d Send False unSendCount %d, strHttpData.size() %d",
                  kFunction, __LINE__, static_cast<int>(unSendCount),
                  static_cast<int>(strHttpData.size()));
      }
    }
    break;
  }

  WriteLog("delete psttSamvDecodeLog");
  if (!(m_bStop.load() && !bAnyBytes)) {
    metrics.UploadAttempt(secondsSince(tmStart));
  }
  Outcome eOutcome = Outcome::Undelivered;
  // The status line decides: once a 2xx status line came, the record is delivered, whatever
  // follows it.
  const bool bStatusRead = answer.eState == HttpAnswerState::Complete ||
                           answer.eState == HttpAnswerState::Unframed;
  if (bStatusRead && answer.nStatus >= 200 && answer.nStatus < 300) {
    if (answer.eState == HttpAnswerState::Unframed) {
      WriteLogF("FUNCTION %s  LINE %d log server answer after HTTP status %d cannot be read to "
                "its end (%s): the connection is closed; the card record is delivered",
                kFunction, __LINE__, answer.nStatus, answer.strProblem.c_str());
    }
    ++g_nReceiveSuccessCount;
    ++g_unDelivered;
    metrics.RecordDelivered();
    m_queue.Delivered(unTicket);
    guard.unTicket = 0;
    eOutcome = Outcome::Delivered;
  } else if (!bAnyBytes) {
    WriteLogF("FUNCTION %s  LINE %d Receive False", kFunction, __LINE__);
    ++g_nReceiveFalseCount;
    ++g_unRetried;
    if (!m_bStop.load()) {
      metrics.NoteError(server() + ": no answer; the card record is retried");
    }
  } else if (bStatusRead && answer.nStatus >= 400 && answer.nStatus < 500 && answer.nStatus != 408 && answer.nStatus != 429) {
    // The server refuses this record for good: sending it again would be refused again.
    WriteLogF("FUNCTION %s  LINE %d log server refused the card record with HTTP status %d: "
              "set aside, not retried",
              kFunction, __LINE__, answer.nStatus);
    ++g_nReceiveFalseCount;
    ++g_unRejected;
    metrics.RecordRefused();
    metrics.NoteError(server() + ": refused a card record with HTTP status " +
                      std::to_string(answer.nStatus) + "; set aside");
    m_queue.Reject(unTicket);
    guard.unTicket = 0;
  } else {
    if (answer.nStatus != 0) {
      WriteLogF("FUNCTION %s  LINE %d log server answered with HTTP status %d: the card record "
                "is retried",
                kFunction, __LINE__, answer.nStatus);
    } else {
      WriteLogF("FUNCTION %s  LINE %d log server answer is not HTTP: the card record is retried",
                kFunction, __LINE__);
    }
    metrics.NoteError(server() + (answer.nStatus != 0
                                       ? ": answered HTTP status " + std::to_string(answer.nStatus)
                                       : std::string(": answer is not HTTP")) +
                      "; the card record is retried");
    ++g_nReceiveFalseCount;
    ++g_unRetried;
    HoldForRetryAfter(answer);
  }

  // The connection stays for the next record only when the server offered to keep it. After a
  // whole answer the server is given a moment to close its side first: a server that sees the
  // next connection come before it has let go of this one may take the new request for the old
  // connection's end, and drop its answer.
  const bool bWhole = answer.eState == HttpAnswerState::Complete;
  if (m_bStop.load() || !bWhole) {
    m_LogServerLink.Close();
  } else if (!answer.bKeepAlive) {
    m_LogServerLink.CloseAfterAnswer(kServerCloseWait);
  }
  guard.bStarted = false;
  WriteLogF(
      "FUNCTION %s  LINE %d nConnectFalseCount %d nSendFalseCount %d nSendCount %d "
      "nReceiveFalseCount %d nReceiveSuccessCount %d",
      kFunction, __LINE__, g_nConnectFalseCount.load(), g_nSendFalseCount.load(),
      g_nSendCount.load(), g_nReceiveFalseCount.load(), g_nReceiveSuccessCount.load());
  if (eOutcome == Outcome::Undelivered && !bAnyBytes && m_bStop.load()) {
    return Outcome::NoConnection;  // cut short by the stop
  }
  return eOutcome;
}

CLogUpload::Outcome CLogUpload::ConnectFailed(CLogServerLink::ConnectResult eConnect,
                                              const std::string& strWhy,
                                              std::chrono::steady_clock::time_point tmStart,
                                              const std::string& strServer) {
  if (m_bStop.load()) {
    return Outcome::NoConnection;
  }
  CGatewayMetrics& metrics = GatewayMetrics();
  metrics.UploadAttempt(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tmStart).count());
  if (eConnect == CLogServerLink::ConnectResult::TlsFailed) {
    metrics.TlsFailure();
    metrics.NoteError(strServer + ": TLS failed: " + strWhy);
  } else {
    metrics.NoteError(strServer + ": no connection; card records wait");
  }
  // One attempt per connect wait, however fast the refusal came.
  (void)Pause(static_cast<uint32_t>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(
             kConnectTimeout - (std::chrono::steady_clock::now() - tmStart))
             .count())));
  if (eConnect == CLogServerLink::ConnectResult::TlsFailed) {
    WriteLogF("FUNCTION %s  LINE %d TLS False: %s", kFunction, __LINE__, strWhy.c_str());
  } else {
    WriteLogF("FUNCTION %s  LINE %d Connect False", kFunction, __LINE__);
  }
  ++g_nConnectFalseCount;
  ++g_unRetried;
  return Outcome::NoConnection;
}

void CLogUpload::HoldForRetryAfter(const HttpAnswer& answer) {
  long nSeconds = answer.nRetryAfterS;
  if (nSeconds < 0 && answer.nRetryAtEpochS >= 0) {
    nSeconds = static_cast<long>(
        std::max<int64_t>(0, answer.nRetryAtEpochS - static_cast<int64_t>(std::time(nullptr))));
  }
  if (nSeconds <= 0) {
    return;
  }
  nSeconds = std::min<long>(nSeconds, kRetryAfterLimitS);
  WriteLogF("FUNCTION %s  LINE %d log server asked to retry after %ld s: uploads pause",
            kFunction, __LINE__, nSeconds);
  m_tmHoldUntil = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
}

bool CLogUpload::Pause(uint32_t unMs) {
  auto tmEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(unMs);
  while (!m_bStop.load()) {
    auto tmNow = std::chrono::steady_clock::now();
    if (tmNow >= tmEnd) {
      return true;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        tmEnd - tmNow, std::chrono::milliseconds(10)));
  }
  return false;
}

void CLogUpload::ThreadLoop() {
  try {
    ReconfigureIfAsked(m_fnConfig());  // reports a CA file that cannot be used at start-up
  } catch (...) {
    m_bLogServerReconfigure = true;
  }
  while (!m_bStop.load()) {
    Outcome eOutcome = Outcome::Nothing;
    try {
      eOutcome = Attempt();
    } catch (const std::exception& e) {
      // One failed attempt must not end the upload; the record is queued again.
      WriteLogF("FUNCTION %s  LINE %d Exception:%s!", kFunction, __LINE__, e.what());
    } catch (...) {
      WriteLogF("FUNCTION %s  LINE %d Exception:unknown!", kFunction, __LINE__);
    }
    m_unSteps.fetch_add(1);
    if (eOutcome == Outcome::Delivered) {
      continue;
    }
    // A server that answers at once with an error is not hammered: one retry a second.
    (void)Pause(eOutcome == Outcome::Undelivered ? kRetryPauseMs : kIdlePauseMs);
  }
}

uint32_t CLogUpload::LongestStepMs() const {
  // A request on a kept connection that the server had closed goes again on a fresh one: one
  // more send time-out.
  const uint64_t unMs = static_cast<uint64_t>(kConnectTimeout.count()) +
                        CLogServerLink::kHandshakeTimeoutMs +
                        2 * static_cast<uint64_t>(kSendTimeout.count()) +
                        static_cast<uint64_t>(std::max(m_unAnswerTimeoutS.load(),
                                                       m_unAttemptAnswerTimeoutS.load())) *
                            1000u +
                        kRetryPauseMs;
  return static_cast<uint32_t>(std::min<uint64_t>(unMs, UINT32_MAX));
}

void CLogUpload::Start() {
  if (m_upThread) {
    return;
  }
  m_bStop = false;
  m_upThread.reset(new CJoinableThread([this] { ThreadLoop(); }));
}

void CLogUpload::Stop() {
  m_bStop = true;
  // A handshake or a write blocked on a server that went quiet ends now, not at its time-out.
  m_LogServerLink.Abort();
  if (m_upThread) {
    m_upThread->Join();
    m_upThread.reset();
  }
}
