/*
 * Tells whether a received management reply answers the latest request or an earlier one. Sent
 * shifts each request's nonce and sequence into a newest-first history of kHistory + 1 entries.
 * Judge tries the reply against the newest entry, then the older ones, through McuReplyAnswers,
 * which unscrambles a copy and checks two of its bytes.
 */
#include "mgmt/mcu_reply_match.h"

#include <cstring>

#include "mgmt/velm_api.h"

namespace {

// Reply layout (after unscrambling): length, sequence, result, data length, data, checksum.
constexpr size_t kRepSequence = 1;
constexpr size_t kRepDataLength = 3;
constexpr size_t kRepOverhead = 5;  // everything but the data

}  // namespace

bool McuReplyAnswers(const uint8_t* pReply, size_t unCount, const uint8_t* pNonce4,
                     uint8_t byRequestSequence) {
  if (pReply == nullptr || pNonce4 == nullptr || unCount < kRepOverhead ||
      unCount > kMcuFrameSize) {
    return false;
  }
  uint8_t arrPlain[kMcuFrameSize];
  std::memcpy(arrPlain, pReply, unCount);
  ScrambleMcuReply(arrPlain, unCount, pNonce4);
  // The cast wraps, so a request with sequence 0xFF is answered by sequence 0x00; a 7-byte reply
  // must claim 2 data bytes.
  return arrPlain[kRepSequence] == static_cast<uint8_t>(byRequestSequence + 1) &&
         arrPlain[kRepDataLength] == static_cast<uint8_t>(unCount - kRepOverhead);
}

void CMcuReplyMatcher::Sent(const uint8_t* pNonce4, uint8_t bySequence) {
  if (pNonce4 == nullptr) {
    return;
  }
  // Shifts kHistory entries down one slot, so the oldest entry of a full history falls off the
  // end.
  std::memmove(&m_arrRequests[1], &m_arrRequests[0], kHistory * sizeof(Request));
  std::memcpy(m_arrRequests[0].arrNonce, pNonce4, sizeof(m_arrRequests[0].arrNonce));
  m_arrRequests[0].bySequence = bySequence;
  if (m_unCount < kHistory + 1) {
    ++m_unCount;
  }
}

CMcuReplyMatcher::Match CMcuReplyMatcher::Judge(const uint8_t* pReply, size_t unCount) const {
  if (m_unCount == 0 || McuReplyAnswers(pReply, unCount, m_arrRequests[0].arrNonce,
                                        m_arrRequests[0].bySequence)) {
    return Match::Latest;
  }
  for (size_t i = 1; i < m_unCount; ++i) {
    if (McuReplyAnswers(pReply, unCount, m_arrRequests[i].arrNonce,
                        m_arrRequests[i].bySequence)) {
      return Match::Earlier;
    }
  }
  return Match::Latest;
}
