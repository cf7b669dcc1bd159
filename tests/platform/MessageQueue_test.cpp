/*
 * Checks the queue that carries work from other threads to the one that pumps it, and the target
 * that posts messages through it. Posts run in order inside Pump or WaitAndPump, and one that
 * throws ends that round. Whatever a post holds is released even if it never runs, with its target
 * or with the queue.
 */
#include "platform/MessageQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace rv {
namespace {

TEST(MessageQueue, PostsFromManyThreadsRunInOrderOnTheOwner) {
  auto queue = std::make_shared<TMessageQueue>();
  // One list per poster, because only the order within a poster is fixed. No lock is needed: the
  // lists are filled during Pump, on this thread.
  std::vector<int> seen[4];
  const auto owner = std::this_thread::get_id();
  bool wrongThread = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        queue->Post([&, t, i] {
          if (std::this_thread::get_id() != owner)
            wrongThread = true;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters)
    p.join();
  // The posters have been joined, so a single Pump finds all 4 * 500 posts and returns their
  // number.
  EXPECT_EQ(queue->Pump(), 2000u);
  EXPECT_FALSE(wrongThread);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), 500u);
    for (int i = 0; i < 500; ++i)
      EXPECT_EQ(s[i], i);
  }
}

TEST(MessageQueue, WaitAndPumpWakesOnPostAndStopsOnQuit) {
  auto queue = std::make_shared<TMessageQueue>();
  int ran = 0;
  std::thread poster([&] { queue->Post([&] { ++ran; }); });
  // Looped because a wake-up need not mean that the post has run. The counter changes only inside
  // WaitAndPump on this thread, so it can be a plain int.
  while (ran == 0)
    ASSERT_TRUE(queue->WaitAndPump(-1));
  poster.join();
  queue->Quit();
  // Quit came before this wait, which must still return false instead of blocking without limit.
  EXPECT_FALSE(queue->WaitAndPump(-1));
}

TEST(MessageTarget, DeliversMessagesAndDropsThemOnceDestroyed) {
  auto queue = std::make_shared<TMessageQueue>();
  std::vector<uint32_t> got;
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> watch = payload;
  {
    TMessageTarget target([&](const TMessage& m) { got.push_back(m.Msg); }, queue);
    target.Post(0x500, 1, 2);
    queue->Pump();
    // Moving the payload gives the queued message the only reference, so the weak pointer shows
    // when it is released.
    target.Post(0x501, 0, 0, std::move(payload));
    target.Post([&] { got.push_back(99); });
  }
  // The payload of the dropped post is released with the target, not at the next pump.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(queue->PendingCount(), 0u);
  queue->Pump();
  EXPECT_EQ(got, std::vector<uint32_t>{0x500});
}

TEST(MessageQueue, ARaisingPostLeavesTheLaterPostsQueuedInOrder) {
  auto queue = std::make_shared<TMessageQueue>();
  std::vector<int> ran;
  queue->Post([&] { ran.push_back(1); });
  queue->Post([] { throw std::runtime_error("handler failed"); });
  queue->Post([&] { ran.push_back(3); });
  queue->Post([&] { ran.push_back(4); });
  EXPECT_THROW(queue->Pump(), std::runtime_error);
  EXPECT_EQ(ran, std::vector<int>{1});
  queue->Post([&] { ran.push_back(5); });
  // Still readable for a loop that waits on the queue's descriptor.
  EXPECT_TRUE(queue->WaitAndPump(0));
  // The throwing post was used up and is not run again; 5, posted after the failure, comes last.
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 5}));
}

TEST(MessageQueue, PendingPayloadsAreReleasedWithTheQueue) {
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  {
    auto queue = std::make_shared<TMessageQueue>();
    // The closure owns the payload and the queue ends without a pump.
    queue->Post([p = std::move(payload)] {});
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace rv
