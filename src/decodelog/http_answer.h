#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// What the log server's answer to one request says. The status line decides: 2xx delivered the
// record, 4xx refuses it for good except 408 and 429 (try again), anything else (5xx, another
// code, an answer that is not HTTP) leaves it to be tried again.
enum class HttpAnswerState {
  Incomplete,  // more bytes may come
  Complete,    // the final answer came whole: its end is known from the message itself
  Unframed,    // a final status line came, but the rest could not be read to its end
  Malformed,   // no final status line can be read from what came
};

struct HttpAnswer {
  HttpAnswerState eState = HttpAnswerState::Incomplete;
  int nStatus = 0;  // the final status code once its status line was read, else 0
  // The connection may carry the next request: the answer came whole with nothing after it, the
  // server offered to keep the connection in so many words (Connection: keep-alive, or a
  // Keep-Alive header), did not say close, and has not closed.
  bool bKeepAlive = false;
  // Retry-After, when the answer has it: seconds, or the time as seconds since the epoch.
  long nRetryAfterS = -1;
  int64_t nRetryAtEpochS = -1;
  std::string strProblem;  // why the answer is Unframed or Malformed, in a few words
};

// Reads the bytes of one answer as they come, with the HTTP library's response parser: framed by
// Content-Length, by chunks (with extensions and trailers), by the close of the connection when
// the head gives no length, or by the head alone (1xx, 204, 304). Interim answers (1xx but 101)
// are read past to the final one. A head may take up to 64 KiB; a body is read and dropped up to
// 1 MiB, and is Unframed past it. Keeps nothing of the body. Not thread-safe: one per attempt.
class CHttpAnswerReader {
 public:
  static constexpr size_t kHeadLimit = 64 * 1024;
  static constexpr uint64_t kBodyLimit = 1024 * 1024;

  CHttpAnswerReader();
  ~CHttpAnswerReader();
  CHttpAnswerReader(const CHttpAnswerReader&) = delete;
  CHttpAnswerReader& operator=(const CHttpAnswerReader&) = delete;

  // Takes the next bytes the server sent. Returns the state after them: Incomplete while more
  // is wanted; bytes after a whole answer make it not kept.
  HttpAnswerState Feed(const char* pData, size_t unSize);
  // The connection ended (bClosed) or the wait for the answer is over: whatever came is all
  // there is. A body that runs to the close is whole then.
  HttpAnswerState End(bool bClosed);
  // The answer so far (final once Feed or End returned something other than Incomplete).
  const HttpAnswer& Answer() const { return m_answer; }
  // Whether any byte came at all.
  bool AnyBytes() const { return m_unTotal > 0; }

 private:
  class Parser;
  void NewMessage();
  // Reads the status line at the start of the unparsed bytes, when it has come whole.
  void PeekStatusLine();
  HttpAnswerState Run();

  std::unique_ptr<Parser> m_upParser;
  std::string m_strBuffer;  // the head read so far, or the bytes the parser did not take yet
  size_t m_unHeadRead = 0;  // of the head in m_strBuffer, the bytes the parser has taken
  uint64_t m_unTotal = 0;
  int m_nPeekedStatus = 0;  // the status line of the message under way, once it has come whole
  int m_nLastInterim = 0;   // the last interim answer read past
  HttpAnswer m_answer;
};
