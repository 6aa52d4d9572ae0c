/*
 * Tests CHttpAnswerReader, which takes an HTTP answer in fed pieces and reports its framing state,
 * status, keep-alive and Retry-After. A table of answers is fed whole, one byte at a time and in
 * 7-byte pieces. Each way must give the same result, so the reader has to keep its parse state
 * across Feed calls.
 */
#include "decodelog/http_answer.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using State = HttpAnswerState;

// What the reader makes of the bytes, fed in one piece or in pieces of unStep bytes, then ended
// by the close (bClosed) or by the end of the wait.
HttpAnswer Read(const std::string& strAnswer, bool bClosed, size_t unStep) {
  // Feeds the answer unStep bytes at a time, with the last piece shorter: 10 bytes in steps of 7
  // go in as 7, then 3. Only the state from the last Feed is kept.
  CHttpAnswerReader reader;
  State eState = State::Incomplete;
  for (size_t unAt = 0; unAt < strAnswer.size(); unAt += unStep) {
    eState = reader.Feed(strAnswer.data() + unAt, std::min(unStep, strAnswer.size() - unAt));
  }
  // End runs only when the bytes left the answer Incomplete or the server closed. An answer that
  // settled before the wait ended, without a close, is never ended.
  if (eState == State::Incomplete || bClosed) {
    reader.End(bClosed);
  }
  return reader.Answer();
}

// Builds a status line with the reason X, the given fields, and the blank line that ends the head.
// Head(204, "") gives "HTTP/1.1 204 X" with its CRLF, then one more CRLF.
std::string Head(int nStatus, const std::string& strFields) {
  return "HTTP/1.1 " + std::to_string(nStatus) + " X\r\n" + strFields + "\r\n";
}

TEST(HttpAnswerReaderTest, FramingStatusAndKeepAliveWhateverTheWritesAre) {
  // 7 bytes of name, 9000 of padding and the CRLF make 9009 bytes, over 8 KiB but under the 64 KiB
  // head limit. The 70009-byte field below passes 64 KiB, so that answer ends Unframed with its
  // status still read.
  const std::string strBigField = "X-Pad: " + std::string(9000, 'p') + "\r\n";
  const std::string strHugeField = "X-Pad: " + std::string(70000, 'p') + "\r\n";
  // One expected outcome: the reader's state, the status it parsed (0 when no status line was
  // read), and whether the connection may be reused.
  struct Row {
    std::string strName;
    std::string strAnswer;
    bool bClosed;  // the server closed after these bytes (else the wait ended or it stays open)
    State eState;
    int nStatus;
    bool bKeepAlive;
  } const rows[] = {
      // Framed by its length; kept only when the server offers it in so many words.
      {"length, nothing said", Head(200, "Content-Length: 2\r\n") + "{}", false, State::Complete,
       200, false},
      {"length, keep-alive", Head(200, "Content-Length: 2\r\nConnection: keep-alive\r\n") + "{}",
       false, State::Complete, 200, true},
      {"length, Keep-Alive header", Head(200, "Content-Length: 2\r\nKeep-Alive: timeout=5\r\n") +
       "{}", false, State::Complete, 200, true},
      {"keep-alive and close", Head(200, "Connection: Keep-Alive, Close\r\nContent-Length: 0\r\n"),
       false, State::Complete, 200, false},
      {"length, close", Head(200, "Connection: close\r\nContent-Length: 2\r\n") + "{}", false,
       State::Complete, 200, false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", false,
       State::Complete, 200, true},
      {"keep-alive, then the close", Head(200, "Connection: keep-alive\r\nContent-Length: 2\r\n") +
       "{}", true, State::Complete, 200, false},
      {"bytes after the answer",
       Head(200, "Connection: keep-alive\r\nContent-Length: 2\r\n") + "{}HTTP/1.1 200", false,
       State::Complete, 200, false},
      {"body short at the end of the wait", Head(200, "Content-Length: 5\r\n") + "{}", false,
       State::Unframed, 200, false},
      {"body short at the close", Head(503, "Content-Length: 5\r\n") + "{}", true,
       State::Unframed, 503, false},
      // Chunks, with extensions and trailers; a chunk whose data ends in "0\r\n" is not the end.
      {"chunked", Head(200, "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n") +
       "2\r\n{}\r\n0\r\n\r\n", false, State::Complete, 200, true},
      {"chunk data ending in 0 CRLF",
       Head(200, "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n") + "5\r\nab0\r\n\r\n",
       false, State::Unframed, 200, false},
      {"chunk extensions and trailers",
       Head(200, "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n") +
       "2;name=value\r\n{}\r\n0;last\r\nX-Trailer: t\r\n\r\n", false, State::Complete, 200, true},
      {"length and chunked", Head(200, "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") +
       "2\r\n{}\r\n0\r\n\r\n", false, State::Unframed, 200, false},
      // No body by the status; a body that runs to the close.
      {"204", Head(204, "Connection: keep-alive\r\n"), false, State::Complete, 204, true},
      {"304", Head(304, "Connection: keep-alive\r\n"), false, State::Complete, 304, true},
      {"HTTP/1.0 body to the close", "HTTP/1.0 200 OK\r\n\r\naccepted", true, State::Complete,
       200, false},
      {"HTTP/1.0 body, wait over", "HTTP/1.0 500 Oops\r\n\r\nbusy", false, State::Unframed, 500,
       false},
      // Interim answers are read past to the final one.
      {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" +
       Head(200, "Content-Length: 2\r\nConnection: keep-alive\r\n") + "{}", false,
       State::Complete, 200, true},
      {"103 then 500", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
       Head(500, "Content-Length: 0\r\n"), false, State::Complete, 500, false},
      {"100 alone", "HTTP/1.1 100 Continue\r\n\r\n", true, State::Unframed, 100, false},
      // Large heads: up to 64 KiB read whole; past it the status line still counts.
      {"head over 8 KiB", Head(200, strBigField + "Content-Length: 2\r\n") + "{}", false,
       State::Complete, 200, false},
      {"head over 64 KiB", Head(200, strHugeField + "Content-Length: 2\r\n") + "{}", false,
       State::Unframed, 200, false},
      {"body over the limit", Head(200, "Content-Length: 2000000\r\n") + "{}", false,
       State::Unframed, 200, false},
      // Not an answer.
      {"status line cut", "HTTP/1.1 2", true, State::Malformed, 0, false},
      {"status line cut, wait over", "HTTP/1.1 20", false, State::Malformed, 0, false},
      {"not HTTP", "OK\r\n", false, State::Malformed, 0, false},
      {"JSON alone", "{\"code\":0}", false, State::Malformed, 0, false},
      {"bad status", "HTTP/1.1 20x OK\r\n\r\n", false, State::Malformed, 0, false},
      {"bad length", Head(200, "Content-Length: many\r\n"), false, State::Unframed, 200, false},
      {"status line then the close", "HTTP/1.1 201 Created\r\nContent-Len", true,
       State::Unframed, 201, false},
  };
  // Every row is run three ways, the first step being the whole answer. A result that depends on
  // where the writes split the bytes, such as a CRLF or a chunk size cut in two, fails here.
  for (const Row& row : rows) {
    for (size_t unStep : {row.strAnswer.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(row.strName + ", pieces of " + std::to_string(unStep));
      // Read builds a fresh reader for each run, so no state carries between the three feeds.
      const HttpAnswer answer = Read(row.strAnswer, row.bClosed, unStep);
      // strProblem is printed on a mismatch to show the reader's reason.
      EXPECT_EQ(answer.eState, row.eState) << answer.strProblem;
      EXPECT_EQ(answer.nStatus, row.nStatus);
      EXPECT_EQ(answer.bKeepAlive, row.bKeepAlive);
    }
  }
}

// Retry-After in seconds fills nRetryAfterS, and an HTTP date fills nRetryAtEpochS as seconds
// since the Unix epoch. Any other value, or no header, leaves both at -1. Each answer has
// Content-Length: 0, so it is Complete without a close.
TEST(HttpAnswerReaderTest, RetryAfterInSecondsOrAsADate) {
  struct Row {
    std::string strAnswer;
    long nRetryAfterS;
    int64_t nRetryAtEpochS;
  } const rows[] = {
      {Head(429, "Retry-After: 7\r\nContent-Length: 0\r\n"), 7, -1},
      {Head(503, "Retry-After: soon\r\nContent-Length: 0\r\n"), -1, -1},
      {Head(503, "Retry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\nContent-Length: 0\r\n"), -1,
       946684799},
      {Head(503, "Content-Length: 0\r\n"), -1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.strAnswer);
    // Fed in one piece and not closed, so End is never called.
    const HttpAnswer answer = Read(row.strAnswer, false, row.strAnswer.size());
    EXPECT_EQ(answer.eState, State::Complete);
    EXPECT_EQ(answer.nRetryAfterS, row.nRetryAfterS);
    EXPECT_EQ(answer.nRetryAtEpochS, row.nRetryAtEpochS);
  }
}

}  // namespace
