#pragma once

#include <cstddef>
#include <cstdint>

// When a SAMV module must next answer within one device session. A reader may send several card
// commands without waiting (up to 8 ahead, and more), and a fingerprint card comes in two parts;
// the module holds the session for as long as any of them is owed, so the deadline holds while
// any card command waits for its answer and while the second part of a fingerprint answer is
// due. Each waiting command is to be answered within the limit of the previous answer or of its
// own sending, whichever is later; a second part within the limit of its first part.
//
// Times are milliseconds of the steady clock, given by the caller. Not thread-safe: the owner
// keeps it under its lock.
class CAnswerDeadline {
 public:
  // What one frame of the module's answer stream was.
  enum class Answer {
    Whole,       // an answer of its own (a card, or anything else that answers a command)
    FirstPart,   // a first fingerprint part: it answers its command, and its second part is due
    SecondPart,  // the second part a first part left due
  };
  // Sending times kept; commands beyond them count as sent at the latest time noted for them.
  static constexpr size_t kCapacity = 32;

  // unCommands card commands go out now; each must be answered within unLimitMs (0: no limit,
  // and nothing is noted).
  void Sent(uint32_t unCommands, int64_t nNowMs, uint32_t unLimitMs);
  // One answer frame came now. An answer that nobody waits for changes nothing but the time of
  // the last answer; a whole answer or a first part in place of a due second part ends the wait
  // for that second part (the module answered otherwise).
  void Answered(Answer eAnswer, int64_t nNowMs);
  // The time by which the next answer must have come; 0 when none is owed.
  int64_t DeadlineMs() const { return m_nDeadlineMs; }
  // Commands still waiting (a due second part not counted).
  size_t Waiting() const { return m_unCount + m_unOverflow; }
  bool SecondPartDue() const { return m_bSecondPartDue; }
  // Forgets everything: a new session.
  void Reset();

 private:
  void Recompute();
  bool PopOldest(int64_t* pnSentMs);

  int64_t m_arrSentMs[kCapacity] = {};
  size_t m_unHead = 0;
  size_t m_unCount = 0;
  uint32_t m_unOverflow = 0;     // commands past the kept ones
  int64_t m_nOverflowSentMs = 0;  // the latest sending time among them
  bool m_bSecondPartDue = false;
  int64_t m_nLastAnswerMs = 0;
  uint32_t m_unLimitMs = 0;
  int64_t m_nDeadlineMs = 0;
};
