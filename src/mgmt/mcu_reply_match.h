#pragma once

#include <cstddef>
#include <cstdint>

// Which request a management reply answers. A reply carries no command code and passes the
// length and checksum tests whatever nonce it was scrambled with, so a reply that comes late
// (after its exchange gave up) or twice (a relay that repeats datagrams) would be taken as the
// answer to whatever request is waiting, unscrambled with the wrong nonce: garbage, and the
// channel's sequence byte taken from it.
//
// The test of an answer comes from the reply's own fields and the sequence rule: unscrambled with
// a request's nonce, the reply's sequence byte is one past the request's, and its data-length
// byte is the rest of the frame (M - 5). A reply that passes this test for one of the channel's
// earlier requests and fails it for the latest is that earlier request's answer, and is not
// taken. Anything else is taken as the latest request's answer, as always: a module that steps
// its sequence otherwise, or whose length byte says something else, is still served.
//
// Not thread-safe: the channel's (main thread).
class CMcuReplyMatcher {
 public:
  // Earlier requests whose late or repeated answers are recognised.
  static constexpr size_t kHistory = 4;
  enum class Match { Latest, Earlier };

  // A request went out with this nonce (4 bytes) and sequence byte.
  void Sent(const uint8_t* pNonce4, uint8_t bySequence);
  // pReply: n bytes as received, length and checksum tests passed (n is its byte 0 + 1).
  Match Judge(const uint8_t* pReply, size_t unCount) const;
  void Clear() { m_unCount = 0; }

 private:
  struct Request {
    uint8_t arrNonce[4];
    uint8_t bySequence;
  };
  Request m_arrRequests[kHistory + 1] = {};  // the newest first
  size_t m_unCount = 0;
};

// Whether the reply (n bytes as received) unscrambles with the request's nonce into that
// request's answer by the test above. The reply itself is not changed.
bool McuReplyAnswers(const uint8_t* pReply, size_t unCount, const uint8_t* pNonce4,
                     uint8_t byRequestSequence);
