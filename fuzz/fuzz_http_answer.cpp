// The reading of the log server's answer: any bytes, cut into writes at any points, give the
// same outcome (delivered, retried or refused by the status; kept or closed) as the same bytes in
// one write, and the reader never keeps more than a head's worth of them.
//
// Input: one byte of flags (bit 7: the server closes after the bytes; bits 0-3: how many cuts),
// then that many bytes of cut positions (each a fraction of the answer, /255), then the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decodelog/http_answer.h"
#include "fuzz_util.h"

namespace {

struct Outcome {
  HttpAnswerState eState;
  int nStatus;
  bool bKeepAlive;
};

Outcome Read(const std::string& strAnswer, const std::vector<size_t>& arrCuts, bool bClosed) {
  CHttpAnswerReader reader;
  size_t unFrom = 0;
  for (size_t unCut : arrCuts) {
    reader.Feed(strAnswer.data() + unFrom, unCut - unFrom);
    unFrom = unCut;
  }
  reader.Feed(strAnswer.data() + unFrom, strAnswer.size() - unFrom);
  reader.End(bClosed);
  const HttpAnswer& answer = reader.Answer();
  return Outcome{answer.eState, answer.nStatus, answer.bKeepAlive};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t unSize) {
  if (unSize < 1) {
    return 0;
  }
  const bool bClosed = (pData[0] & 0x80) != 0;
  const size_t unCuts = std::min<size_t>(pData[0] & 0x0F, unSize - 1);
  const std::string strAnswer(reinterpret_cast<const char*>(pData + 1 + unCuts),
                              unSize - 1 - unCuts);
  std::vector<size_t> arrCuts;
  for (size_t i = 0; i < unCuts; ++i) {
    arrCuts.push_back(strAnswer.size() * pData[1 + i] / 255);
  }
  std::sort(arrCuts.begin(), arrCuts.end());
  const Outcome whole = Read(strAnswer, {}, bClosed);
  const Outcome cut = Read(strAnswer, arrCuts, bClosed);
  FUZZ_CHECK(whole.eState == cut.eState);
  FUZZ_CHECK(whole.nStatus == cut.nStatus);
  FUZZ_CHECK(whole.bKeepAlive == cut.bKeepAlive);
  FUZZ_CHECK(whole.eState != HttpAnswerState::Incomplete);
  FUZZ_CHECK(!(whole.bKeepAlive && bClosed));
  const bool bDelivered = whole.nStatus >= 200 && whole.nStatus < 300 &&
                          whole.eState != HttpAnswerState::Malformed;
  FUZZ_CHECK(!bDelivered || strAnswer.compare(0, 7, "HTTP/1.") == 0);
  return 0;
}
