#include "decodelog/http_answer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace http = boost::beast::http;
using boost::beast::string_view;

namespace {

// Retry-After: delta-seconds, or an HTTP date (IMF-fixdate) turned into seconds since the epoch.
void ReadRetryAfter(string_view value, HttpAnswer* pAnswer) {
  const std::string strValue(value.data(), value.size());
  if (!strValue.empty() && strValue.find_first_not_of("0123456789") == std::string::npos &&
      strValue.size() <= 9) {
    pAnswer->nRetryAfterS = std::atol(strValue.c_str());
    return;
  }
  struct tm tmDate;
  std::memset(&tmDate, 0, sizeof(tmDate));
  const char* pEnd = ::strptime(strValue.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tmDate);
  if (pEnd != nullptr && *pEnd == '\0') {
    pAnswer->nRetryAtEpochS = static_cast<int64_t>(::timegm(&tmDate));
  }
}

bool IsInterim(int nStatus) { return nStatus >= 100 && nStatus < 200 && nStatus != 101; }

}  // namespace

// The library's parser, told to keep nothing of the body and to note the few header fields the
// upload acts on.
class CHttpAnswerReader::Parser : public http::basic_parser<false> {
 public:
  int nStatus = 0;
  bool bSaysClose = false;
  bool bOffersKeepAlive = false;
  long nRetryAfterS = -1;
  int64_t nRetryAtEpochS = -1;

 private:
  void on_request_impl(http::verb, string_view, string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int nCode, string_view, int, boost::system::error_code&) override {
    nStatus = nCode;
  }
  void on_field_impl(http::field name, string_view, string_view value,
                     boost::system::error_code&) override {
    if (name == http::field::connection) {
      for (const auto& token : http::token_list(value)) {
        if (boost::beast::iequals(token, "close")) {
          bSaysClose = true;
        } else if (boost::beast::iequals(token, "keep-alive")) {
          bOffersKeepAlive = true;
        }
      }
    } else if (name == http::field::keep_alive) {
      bOffersKeepAlive = true;
    } else if (name == http::field::retry_after) {
      HttpAnswer parsed;
      ReadRetryAfter(value, &parsed);
      nRetryAfterS = parsed.nRetryAfterS;
      nRetryAtEpochS = parsed.nRetryAtEpochS;
    }
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  size_t on_body_impl(string_view body, boost::system::error_code&) override {
    return body.size();  // read and dropped
  }
  void on_chunk_header_impl(std::uint64_t, string_view, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body,
                            boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

CHttpAnswerReader::CHttpAnswerReader() { NewMessage(); }

CHttpAnswerReader::~CHttpAnswerReader() = default;

void CHttpAnswerReader::NewMessage() {
  m_upParser.reset(new Parser);
  m_upParser->eager(true);
  m_upParser->header_limit(static_cast<std::uint32_t>(kHeadLimit));
  m_upParser->body_limit(kBodyLimit);
  m_nPeekedStatus = 0;
  m_unHeadRead = 0;
}

void CHttpAnswerReader::PeekStatusLine() {
  if (m_nPeekedStatus != 0 || m_upParser->is_header_done() ||
      m_answer.eState != HttpAnswerState::Incomplete) {
    return;
  }
  // Not an HTTP answer at all: known from its first bytes.
  static const char kVersion[] = "HTTP/1.";
  const size_t unCheck = std::min(m_strBuffer.size(), sizeof(kVersion) - 1);
  if (m_strBuffer.compare(0, unCheck, kVersion, unCheck) != 0) {
    m_answer.eState = HttpAnswerState::Malformed;
    m_answer.strProblem = "not HTTP";
    return;
  }
  // The line ends at its CR LF (or a bare LF); a CR followed by anything else ends no line, and
  // the parser refuses it as soon as it is seen.
  const size_t unEnd = m_strBuffer.find_first_of("\r\n");
  if (unEnd == std::string::npos) {
    return;
  }
  if (m_strBuffer[unEnd] == '\r') {
    if (unEnd + 1 >= m_strBuffer.size()) {
      return;  // its LF may come next
    }
    if (m_strBuffer[unEnd + 1] != '\n') {
      m_answer.eState = HttpAnswerState::Malformed;
      m_answer.strProblem = "no status line";
      return;
    }
  }
  // "HTTP/1.x NNN" followed by a blank or the line's end.
  const std::string& s = m_strBuffer;
  const bool bValid = unEnd >= 12 && std::isdigit(static_cast<unsigned char>(s[7])) &&
                      s[8] == ' ' && std::isdigit(static_cast<unsigned char>(s[9])) &&
                      std::isdigit(static_cast<unsigned char>(s[10])) &&
                      std::isdigit(static_cast<unsigned char>(s[11])) &&
                      (s[12] == ' ' || s[12] == '\r' || s[12] == '\n') && s[9] != '0';
  if (!bValid) {
    m_answer.eState = HttpAnswerState::Malformed;
    m_answer.strProblem = "no status line";
    return;
  }
  m_nPeekedStatus = std::atoi(s.substr(9, 3).c_str());
  if (!IsInterim(m_nPeekedStatus)) {
    m_answer.nStatus = m_nPeekedStatus;
  }
}

HttpAnswerState CHttpAnswerReader::Run() {
  while (!m_strBuffer.empty() && m_answer.eState == HttpAnswerState::Incomplete) {
    PeekStatusLine();
    if (m_answer.eState != HttpAnswerState::Incomplete) {
      break;
    }
    boost::system::error_code ec;
    // While the head is read, its bytes stay in the buffer from its first one: the parser takes a
    // head only whole, and where it resumed its search decided what it found wrong. So a head
    // that is not whole yet is read again from its start by a fresh parser when more comes, and
    // the same answer reads the same however it was cut.
    const size_t unUsed = m_upParser->put(
        boost::asio::buffer(m_strBuffer.data() + m_unHeadRead, m_strBuffer.size() - m_unHeadRead),
        ec);
    m_unHeadRead += unUsed;
    if (m_upParser->is_header_done()) {
      m_strBuffer.erase(0, m_unHeadRead);
      m_unHeadRead = 0;
    }
    if (ec == http::error::need_more) {
      if (unUsed == 0) {
        if (!m_upParser->is_header_done()) {
          NewMessage();
        }
        break;
      }
      continue;
    }
    if (ec) {
      // The status decides only when the parser itself read the status line whole: it refuses a
      // bad byte the moment it sees it, before the line's end has come.
      const int nLineStatus = m_upParser->nStatus;
      const bool bFinalLine = nLineStatus != 0 && !IsInterim(nLineStatus);
      m_answer.nStatus = bFinalLine ? nLineStatus : 0;
      m_answer.eState = bFinalLine ? HttpAnswerState::Unframed : HttpAnswerState::Malformed;
      m_answer.strProblem = ec == http::error::header_limit ? "head over 64 KiB"
                            : ec == http::error::body_limit ? "body over 1 MiB"
                                                            : ec.message();
      break;
    }
    if (!m_upParser->is_done()) {
      continue;
    }
    const Parser& parser = *m_upParser;
    if (IsInterim(parser.nStatus)) {
      m_nLastInterim = parser.nStatus;
      NewMessage();
      continue;
    }
    m_answer.nStatus = parser.nStatus;
    m_answer.nRetryAfterS = parser.nRetryAfterS;
    m_answer.nRetryAtEpochS = parser.nRetryAtEpochS;
    m_answer.eState = HttpAnswerState::Complete;
    m_answer.bKeepAlive = parser.nStatus != 101 && parser.bOffersKeepAlive &&
                          !parser.bSaysClose && m_strBuffer.empty();
  }
  if (m_answer.eState != HttpAnswerState::Incomplete && !m_strBuffer.empty()) {
    m_answer.bKeepAlive = false;  // more than the answer came
  }
  return m_answer.eState;
}

HttpAnswerState CHttpAnswerReader::Feed(const char* pData, size_t unSize) {
  m_unTotal += unSize;
  if (m_answer.eState != HttpAnswerState::Incomplete) {
    if (unSize > 0) {
      m_answer.bKeepAlive = false;  // bytes after the answer: the connection is not kept
    }
    return m_answer.eState;
  }
  m_strBuffer.append(pData, unSize);
  return Run();
}

HttpAnswerState CHttpAnswerReader::End(bool bClosed) {
  if (bClosed) {
    m_answer.bKeepAlive = false;
  }
  if (m_answer.eState != HttpAnswerState::Incomplete) {
    return m_answer.eState;
  }
  Parser& parser = *m_upParser;
  if (bClosed && parser.is_header_done() && parser.need_eof()) {
    // The body runs to the close.
    boost::system::error_code ec;
    parser.put_eof(ec);
    if (!ec && parser.is_done()) {
      m_answer.nStatus = parser.nStatus;
      m_answer.nRetryAfterS = parser.nRetryAfterS;
      m_answer.nRetryAtEpochS = parser.nRetryAtEpochS;
      m_answer.eState = HttpAnswerState::Complete;
      return m_answer.eState;
    }
  }
  if (parser.is_header_done()) {
    // The head came: its fields count even though the body did not come whole.
    m_answer.nRetryAfterS = parser.nRetryAfterS;
    m_answer.nRetryAtEpochS = parser.nRetryAtEpochS;
  }
  if (m_answer.nStatus == 0) {
    // An interim answer and nothing final after it.
    m_answer.nStatus = m_nPeekedStatus != 0 ? m_nPeekedStatus : m_nLastInterim;
  }
  m_answer.eState = m_answer.nStatus != 0 ? HttpAnswerState::Unframed : HttpAnswerState::Malformed;
  m_answer.strProblem = m_unTotal == 0 ? "nothing came"
                        : bClosed      ? "the server closed before its answer was whole"
                                       : "not whole when the wait ended";
  return m_answer.eState;
}
