#include "platform/WorkerLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/Clocks.h"
#include "support/Wait.h"

namespace rv {
namespace {

struct TPipe {
  int Read = -1;
  int Write = -1;
  TPipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Read = fds[0];
    Write = fds[1];
  }
  ~TPipe() {
    close(Read);
    close(Write);
  }
  void Put() { ASSERT_EQ(write(Write, "x", 1), 1); }
};

// A thread that does `act` once `at` rounds have started.
std::thread OnRound(const std::atomic<int>& rounds, int at, std::function<void()> act) {
  return std::thread([&rounds, at, act = std::move(act)] {
    test::WaitUntil([&] { return rounds.load() >= at; });
    act();
  });
}

// Runs rounds that only count, until another thread, once `at` rounds have run, stops the
// loop; answers the count.
int CountRoundsUntilStoppedAt(TWorkerLoop& loop, int at) {
  std::atomic<int> rounds{0};
  std::thread stopper = OnRound(rounds, at, [&] { loop.Stop(); });
  loop.Run([&] {
    ++rounds;
    return true;
  });
  stopper.join();
  return rounds;
}

// What another thread hands over after the round has looked (here: during the round itself)
// must not be slept through; what it hands over while the loop sleeps ends the sleep.
TEST(WorkerLoop, AWakeUpAfterTheLookOrDuringTheSleepRunsAnotherRound) {
  TWorkerLoop loop;
  std::atomic<int> rounds{0};
  std::atomic<bool> handedOver{false};
  std::thread other = OnRound(rounds, 2, [&] {
    handedOver = true;
    loop.Wake();
  });
  loop.Run([&] {
    const int n = ++rounds;
    if (n == 1)
      loop.Wake();  // after the clear: the sleep returns at once
    return n < 3 || !handedOver;
  });
  other.join();
  EXPECT_TRUE(handedOver);
}

// A wake-up signalled before the round is cleared by it: the round sees the work itself, and the
// loop then sleeps until the next one.
TEST(WorkerLoop, AWakeUpBeforeTheRoundIsTakenByThatRound) {
  TWorkerLoop loop;
  loop.Wake();
  // It slept after the first round instead of going round again.
  EXPECT_EQ(CountRoundsUntilStoppedAt(loop, 1), 1);
}

TEST(WorkerLoop, AReadyDescriptorRunsItsHandlerWhichMayChangeTheWatches) {
  TWorkerLoop loop;
  TPipe data;
  TPipe other;
  std::vector<short> seen;
  loop.Watch(data.Read, TWorkerLoop::kRead, [&](short revents) {
    seen.push_back(revents);
    char c;
    ASSERT_EQ(read(data.Read, &c, 1), 1);
    loop.Unwatch(data.Read);
    loop.Watch(other.Write, TWorkerLoop::kWrite, [&](short w) { seen.push_back(w); });
  });
  // Ready in the same sleep as the data, but not yet watched then.
  loop.Watch(other.Read, 0, [&](short) { FAIL() << "asked for nothing"; });
  other.Put();
  std::atomic<int> rounds{0};
  std::thread writer = OnRound(rounds, 1, [&] { data.Put(); });
  loop.Run([&] { return ++rounds < 3; });
  writer.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0] & POLLIN);
  EXPECT_TRUE(seen[1] & POLLOUT);
}

TEST(WorkerLoop, ADeadlineEndsTheSleepInTheClocksTimeAndIsThenCleared) {
  test::TFakeClock clock;
  TWorkerLoop loop(clock);
  const uint32_t start = clock.TickCount();
  std::vector<uint32_t> at;
  loop.Run([&] {
    at.push_back(clock.TickCount() - start);
    if (at.size() == 1)
      loop.SetDeadlineIn(30000);
    if (at.size() == 2)
      loop.SetDeadline(clock.TickCount());  // already due: no sleep at all
    return at.size() < 3;
  });
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1], 30000u);
  EXPECT_EQ(at[2], at[1]);
  // The passed deadline is gone: only a stop ends the next sleep.
  clock.SetStopped(true);
  EXPECT_EQ(CountRoundsUntilStoppedAt(loop, 1), 1);
}

TEST(WorkerLoop, APausedDescriptorIsLeftAloneUntilThePauseHasPassed) {
  test::TFakeClock clock;
  TWorkerLoop loop(clock);
  TPipe ready;
  ready.Put();
  const uint32_t start = clock.TickCount();
  std::vector<uint32_t> calledAt;
  loop.WatchReads(ready.Read, [&] {
    calledAt.push_back(clock.TickCount() - start);
    if (calledAt.size() == 1)
      loop.Pause(ready.Read, 5000);  // still readable: without the pause it would come again
  });
  loop.Run([&] { return calledAt.size() < 2; });
  ASSERT_EQ(calledAt.size(), 2u);
  EXPECT_LT(calledAt[0], 5000u);
  EXPECT_GE(calledAt[1] - calledAt[0], 5000u);
}

TEST(WorkerLoop, AWakeUpBeforeTheDeadlineLeavesTheDeadlineSet) {
  test::TFakeClock clock;
  clock.SetStopped(true);  // the deadline never comes on its own
  TWakeEvent wake;
  TWorkerLoop loop(wake, clock);
  loop.SetDeadlineIn(60000);
  std::atomic<int> rounds{0};
  std::thread other = OnRound(rounds, 1, [&] { wake.Signal(); });
  loop.Run([&] { return ++rounds < 2; });
  other.join();
  clock.SetStopped(false);
  const uint32_t before = clock.TickCount();
  loop.Sleep();
  EXPECT_GE(clock.TickCount() - before, 59000u);
}

TEST(WorkerLoop, StopEndsASleepWithoutDeadlineAndAStoppedLoopRunsNoRound) {
  TWorkerLoop loop;
  EXPECT_EQ(CountRoundsUntilStoppedAt(loop, 1), 1);
  bool ran = false;
  loop.Run([&] { return ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace rv
