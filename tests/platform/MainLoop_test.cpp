#include "platform/MainLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace rv {
namespace {

// The signals are raised on the loop's own thread, where they are blocked: they stay pending
// until the loop reads them from its descriptor.
TEST(MainLoop, HandledSignalsRunTheirHandlerAndAnUnhandledOneEndsRunBeforeThePump) {
  auto queue = std::make_shared<TMessageQueue>();
  TMainLoop loop({SIGUSR1, SIGUSR2}, queue);
  int handled = 0;
  int pumped = 0;
  loop.OnSignal(SIGUSR1, [&] {
    ++handled;
    queue->Post([&] {
      ++pumped;
      // Both read in one round: the handler still runs, its post waits.
      raise(SIGUSR1);
      raise(SIGUSR2);
    });
  });
  raise(SIGUSR1);

  EXPECT_EQ(loop.Run(), SIGUSR2);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(pumped, 1);
  EXPECT_EQ(queue->PendingCount(), 1u);
}

TEST(MainLoop, PostsFromAnotherThreadRunInOrderOnTheLoopThreadAndQuitFromThereEndsRun) {
  TMainLoop loop({SIGUSR1});
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> order;
  bool onLoopThread = true;
  std::promise<void> lastRan;
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      loop.Queue()->Post([&, i] {
        onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
        order.push_back(i);
        if (i == 2)
          lastRan.set_value();
      });
    }
    lastRan.get_future().wait();
    loop.Quit();
  });

  EXPECT_EQ(loop.Run(), 0);
  other.join();
  EXPECT_TRUE(onLoopThread);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(MainLoop, TimersDueTogetherRunInTheOrderSetAndAWatchEndsWhenItsHandlerSaysSo) {
  TMainLoop loop({SIGUSR1});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "ab", 2), 2);

  std::vector<std::string> seen;
  loop.After(0, [&] { seen.push_back("first"); });
  loop.After(0, [&] { seen.push_back("second"); });
  int watchCalls = 0;
  loop.Watch(fds[0], [&] {
    ++watchCalls;
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    // One byte is left: a watch still in place would be called again a round later, before
    // the timer set by this one's timer ends the loop.
    loop.After(0, [&] { loop.After(0, [&] { loop.Quit(); }); });
    return false;
  });

  EXPECT_EQ(loop.Run(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(watchCalls, 1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace rv
