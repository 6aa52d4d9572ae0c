#include "net/answer_deadline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Answer = CAnswerDeadline::Answer;

// One step of a session: commands sent or an answer frame, at a time, and the deadline after it.
struct Step {
  enum Kind { Send, Whole, First, Second } eKind;
  int64_t nAtMs;
  uint32_t unCommands;  // Send only
  int64_t nDeadlineMs;  // expected after the step; 0: nothing owed
};

void RunSteps(CAnswerDeadline& deadline, const std::vector<Step>& arrSteps, uint32_t unLimitMs) {
  for (size_t i = 0; i < arrSteps.size(); ++i) {
    const Step& s = arrSteps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.eKind) {
      case Step::Send:
        deadline.Sent(s.unCommands, s.nAtMs, unLimitMs);
        break;
      case Step::Whole:
        deadline.Answered(Answer::Whole, s.nAtMs);
        break;
      case Step::First:
        deadline.Answered(Answer::FirstPart, s.nAtMs);
        break;
      case Step::Second:
        deadline.Answered(Answer::SecondPart, s.nAtMs);
        break;
    }
    EXPECT_EQ(deadline.DeadlineMs(), s.nDeadlineMs);
  }
}

// With a limit of 3000 ms: each owed answer is due 3 s after the previous answer or its own
// sending, whichever is later; a second part 3 s after its first part.
TEST(AnswerDeadlineTest, EveryOwedAnswerKeepsTheDeadline) {
  struct Row {
    const char* szName;
    std::vector<Step> arrSteps;
  } const rows[] = {
      {"one read answered", {{Step::Send, 1000, 1, 4000}, {Step::Whole, 1500, 0, 0}}},
      {"two reads in one write, the first answered",
       {{Step::Send, 1000, 2, 4000}, {Step::Whole, 1200, 0, 4200}, {Step::Whole, 4100, 0, 0}}},
      {"two reads apart: the later sending counts",
       {{Step::Send, 1000, 1, 4000},
        {Step::Whole, 1100, 0, 0},
        {Step::Send, 1300, 1, 4300},
        {Step::Whole, 1400, 0, 0}}},
      {"reads sent before and after an answer",
       {{Step::Send, 1000, 2, 4000},
        {Step::Whole, 1500, 0, 4500},
        {Step::Send, 2000, 1, 4500},
        {Step::Whole, 2100, 0, 5100},
        {Step::Whole, 2200, 0, 0}}},
      {"fingerprint: the second part is due after the first",
       {{Step::Send, 1000, 1, 4000}, {Step::First, 2000, 0, 5000}, {Step::Second, 2500, 0, 0}}},
      {"fingerprint then a read waiting behind it",
       {{Step::Send, 1000, 2, 4000},
        {Step::First, 2000, 0, 5000},
        {Step::Second, 2500, 0, 5500},
        {Step::Whole, 2600, 0, 0}}},
      {"an answer in place of a second part answers the next read",
       {{Step::Send, 1000, 2, 4000}, {Step::First, 2000, 0, 5000}, {Step::Whole, 2100, 0, 0}}},
      {"answers nobody waits for change nothing",
       {{Step::Whole, 500, 0, 0}, {Step::First, 600, 0, 0}, {Step::Second, 700, 0, 0},
        {Step::Send, 1000, 1, 4000}}},
      {"no commands, nothing owed", {{Step::Send, 1000, 0, 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.szName);
    CAnswerDeadline deadline;
    RunSteps(deadline, r.arrSteps, 3000);
  }
}

TEST(AnswerDeadlineTest, NoLimitOwesNothingAndResetForgets) {
  CAnswerDeadline deadline;
  deadline.Sent(3, 1000, 0);
  EXPECT_EQ(deadline.DeadlineMs(), 0);
  EXPECT_EQ(deadline.Waiting(), 0u);
  deadline.Sent(2, 1000, 500);
  deadline.Answered(Answer::FirstPart, 1100);
  EXPECT_TRUE(deadline.SecondPartDue());
  EXPECT_EQ(deadline.Waiting(), 1u);
  deadline.Reset();
  EXPECT_EQ(deadline.DeadlineMs(), 0);
  EXPECT_EQ(deadline.Waiting(), 0u);
  EXPECT_FALSE(deadline.SecondPartDue());
}

// Past the kept sending times, commands are counted and each still owes its answer; the order
// stays, and those counted are due from the latest of their sendings.
TEST(AnswerDeadlineTest, CommandsPastTheKeptOnesStillOweTheirAnswers) {
  CAnswerDeadline deadline;
  const size_t unMany = CAnswerDeadline::kCapacity + 3;
  for (size_t i = 0; i < unMany; ++i) {
    deadline.Sent(1, 1000 + static_cast<int64_t>(i), 100);
  }
  EXPECT_EQ(deadline.Waiting(), unMany);
  for (size_t i = 0; i + 1 < unMany; ++i) {
    deadline.Answered(Answer::Whole, 1000);
    ASSERT_NE(deadline.DeadlineMs(), 0) << i;
  }
  // The last one counted was sent at 1000 + unMany - 1.
  EXPECT_EQ(deadline.DeadlineMs(), 1000 + static_cast<int64_t>(unMany) - 1 + 100);
  deadline.Answered(Answer::Whole, 1001);
  EXPECT_EQ(deadline.DeadlineMs(), 0);
  EXPECT_EQ(deadline.Waiting(), 0u);
}

}  // namespace
