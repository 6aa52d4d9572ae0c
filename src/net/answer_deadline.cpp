/*
 * Tracks which card commands still owe an answer, and when the next answer is due. Sent queues
 * sending times in a ring of kCapacity slots and counts any further commands with only their
 * latest time. Answered pops the oldest command and notes whether a second part is due. Recompute
 * turns that state into m_nDeadlineMs after each call.
 */
#include "net/answer_deadline.h"

#include <algorithm>

void CAnswerDeadline::Sent(uint32_t unCommands, int64_t nNowMs, uint32_t unLimitMs) {
  if (unCommands == 0 || unLimitMs == 0) {
    return;
  }
  m_unLimitMs = unLimitMs;
  for (uint32_t i = 0; i < unCommands; ++i) {
    // Once one command is only counted, so are the next ones, so the order stays right.
    if (m_unOverflow == 0 && m_unCount < kCapacity) {
      // (head + count) % kCapacity is the slot after the newest: head 30 with count 3 writes slot
      // 1.
      m_arrSentMs[(m_unHead + m_unCount) % kCapacity] = nNowMs;
      ++m_unCount;
    } else {
      ++m_unOverflow;
      m_nOverflowSentMs = nNowMs;
    }
  }
  Recompute();
}

bool CAnswerDeadline::PopOldest(int64_t* pnSentMs) {
  if (m_unCount > 0) {
    *pnSentMs = m_arrSentMs[m_unHead];
    m_unHead = (m_unHead + 1) % kCapacity;
    --m_unCount;
    return true;
  }
  if (m_unOverflow > 0) {
    *pnSentMs = m_nOverflowSentMs;
    --m_unOverflow;
    return true;
  }
  return false;
}

void CAnswerDeadline::Answered(Answer eAnswer, int64_t nNowMs) {
  m_nLastAnswerMs = nNowMs;
  if (eAnswer == Answer::SecondPart) {
    m_bSecondPartDue = false;
  } else {
    m_bSecondPartDue = false;
    int64_t nSentMs = 0;
    const bool bAnswersACommand = PopOldest(&nSentMs);
    // A first part owes its second part only when its command was owed an answer.
    m_bSecondPartDue = eAnswer == Answer::FirstPart && bAnswersACommand;
  }
  Recompute();
}

void CAnswerDeadline::Recompute() {
  // No Sent with a limit since construction or Reset, so nothing is owed.
  if (m_unLimitMs == 0) {
    m_nDeadlineMs = 0;
    return;
  }
  if (m_bSecondPartDue) {
    m_nDeadlineMs = m_nLastAnswerMs + m_unLimitMs;
    return;
  }
  int64_t nOldestSentMs = 0;
  if (m_unCount > 0) {
    nOldestSentMs = m_arrSentMs[m_unHead];
  } else if (m_unOverflow > 0) {
    nOldestSentMs = m_nOverflowSentMs;
  } else {
    m_nDeadlineMs = 0;
    return;
  }
  // Limit 500, oldest sent at 1000, last answer at 1200: the deadline is max(1000, 1200) + 500 =
  // 1700.
  m_nDeadlineMs = std::max(nOldestSentMs, m_nLastAnswerMs) + m_unLimitMs;
}

void CAnswerDeadline::Reset() {
  m_unHead = 0;
  m_unCount = 0;
  m_unOverflow = 0;
  m_nOverflowSentMs = 0;
  m_bSecondPartDue = false;
  m_nLastAnswerMs = 0;
  m_unLimitMs = 0;
  m_nDeadlineMs = 0;
}
