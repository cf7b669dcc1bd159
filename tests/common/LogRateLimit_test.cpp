#include "common/LogRateLimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Clocks.h"
#include "support/LogCenter.h"

namespace rv {
namespace {

using test::TFakeClock;

// What a source writes through the limit, as "level text", and how often a text was built.
struct TSourceLog {
  std::vector<std::string> Lines;
  int Built = 0;

  void Line(TLogRateLimit& limit, int level, const std::string& text) {
    WriteRateLimited(
        limit, level,
        [&] {
          ++Built;
          return text;
        },
        [&](const std::string& t, int l) { Lines.push_back(std::to_string(l) + " " + t); });
  }
  void End(TLogRateLimit& limit) {
    WriteLeftOut(
        limit, [&](const std::string& t, int l) { Lines.push_back(std::to_string(l) + " " + t); });
  }
};

class LogRateLimitTest : public test::TLogCenterTest {
 protected:
  TFakeClock Clock;
};

TEST_F(LogRateLimitTest, BurstThenOneLinePerPeriodAndTheCountOfWhatWasLeftOut) {
  TLogRateLimit limit(Clock, {3, 1000});
  TSourceLog log;
  for (int i = 0; i < 10; ++i)
    log.Line(limit, i == 5 ? lvError : lvTrace, "line " + std::to_string(i));
  // Three at once; the seven others are counted, not built.
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"0 line 0", "0 line 1", "0 line 2"}));
  EXPECT_EQ(log.Built, 3);

  Clock.Advance(999);
  log.Line(limit, lvTrace, "still over");
  EXPECT_EQ(log.Lines.size(), 3u);
  Clock.Advance(1);
  // One period later one line goes out again, after the line that counts the eight left out at
  // the highest level among them.
  log.Line(limit, lvComment, "again");
  EXPECT_EQ(log.Lines,
            (std::vector<std::string>{"0 line 0", "0 line 1", "0 line 2",
                                      "4 ログ出力が多すぎるため 8 行を省略しました。", "2 again"}));
  log.Line(limit, lvTrace, "over again");
  log.End(limit);  // the source ends: its last count is written too
  EXPECT_EQ(log.Lines.back(), "0 ログ出力が多すぎるため 1 行を省略しました。");
  log.End(limit);
  EXPECT_EQ(log.Lines.size(), 6u);  // nothing more to tell
}

TEST_F(LogRateLimitTest, ALevelTheCenterDropsCostsNoTokenAndBuildsNothing) {
  GlobalLoggerCenter().SetLevels(CommentAndAbove);
  TLogRateLimit limit(Clock, {2, 1000});
  TSourceLog log;
  for (int i = 0; i < 100; ++i)
    log.Line(limit, lvTrace, "dropped");
  EXPECT_EQ(log.Built, 0);
  log.Line(limit, lvError, "a");
  log.Line(limit, lvError, "b");
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"4 a", "4 b"}));
}

TEST_F(LogRateLimitTest, TokensComeBackUpToTheBurstOnlyAndAnIdleBucketIsFull) {
  TLogRateLimit limit(Clock, {4, 10});
  EXPECT_TRUE(limit.Idle());
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(limit.Admit(lvTrace));
  EXPECT_FALSE(limit.Admit(lvTrace));
  EXPECT_FALSE(limit.Idle());
  Clock.Advance(25);  // two tokens and half of the next
  EXPECT_TRUE(limit.Admit(lvTrace));
  EXPECT_TRUE(limit.Admit(lvTrace));
  EXPECT_FALSE(limit.Admit(lvTrace));
  Clock.Advance(5);  // the half counts
  EXPECT_TRUE(limit.Admit(lvTrace));
  EXPECT_EQ(limit.TakeLeftOut().Count, 2u);
  // A long quiet time fills the bucket, but never beyond the burst.
  Clock.Advance(1000000);
  EXPECT_TRUE(limit.Idle());
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(limit.Admit(lvTrace));
  EXPECT_FALSE(limit.Admit(lvTrace));
}

TEST_F(LogRateLimitTest, BudgetsAreKeptPerSourceUpToABoundAndTellWhatEachLeftOut) {
  TLogBudgets budgets(Clock, {1, 1000}, 2);
  EXPECT_EQ(budgets.For("a"), budgets.For("a"));
  EXPECT_TRUE(budgets.For("a")->Admit(lvTrace));
  EXPECT_FALSE(budgets.For("a")->Admit(lvError));
  EXPECT_TRUE(budgets.For("b")->Admit(lvTrace));  // a source of its own
  EXPECT_FALSE(budgets.For("b")->Admit(lvTrace));
  // Two known and neither whole again: a third source shares one budget with any other.
  auto shared = budgets.For("c");
  EXPECT_EQ(budgets.For("d"), shared);
  EXPECT_TRUE(shared->Admit(lvTrace));
  EXPECT_FALSE(budgets.For("d")->Admit(lvWarning));
  std::vector<std::string> told;
  budgets.WriteLeftOut([&](const std::string& source, const std::string& text, int level) {
    told.push_back(source + " " + std::to_string(level) + " " + text);
  });
  EXPECT_EQ(told, (std::vector<std::string>{"a 4 ログ出力が多すぎるため 1 行を省略しました。",
                                            "b 0 ログ出力が多すぎるため 1 行を省略しました。",
                                            " 3 ログ出力が多すぎるため 1 行を省略しました。"}));
  // Whole again, the known ones are forgotten for new sources.
  Clock.Advance(1000);
  EXPECT_NE(budgets.For("c"), shared);
}

}  // namespace
}  // namespace rv
