/*
 * Checks that messages posted to a TMessageQueue are run by Qt's event loop while a
 * TQtMessageQueue lives, and stay queued after it has ended. The first two cases post work, run a
 * TLoop, and let the last post end it. The third ends the carrier before the loop gets a turn.
 */
#include "desktop/QtMessageQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MessageQueue.h"
#include "support/Wait.h"

namespace rv {
namespace {

// Runs the event loop until `done` is called (or the bound passes, which fails the test).
class TLoop {
 public:
  // Works only while Run is inside exec: a quit before that is forgotten when the loop starts.
  void Done() { loop_.quit(); }
  bool Run() {
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    // The guard fires from the same loop, so it catches a post that never comes but not a handler
    // that blocks the thread.
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      loop_.quit();
    });
    guard.start(test::kWaitMs);
    loop_.exec();
    return !timedOut;
  }

 private:
  QEventLoop loop_;
};

TEST(QtMessageQueue, PostsFromOtherThreadsRunOnTheMainThreadInOrder) {
  TQtMessageQueue carrier;
  TLoop loop;
  const auto mainThread = std::this_thread::get_id();
  constexpr int kThreads = 4;
  constexpr int kPosts = 300;
  std::vector<int> seen[kThreads];
  int handled = 0;
  bool offMain = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        // The handlers share seen, handled and offMain without a lock, which is sound only if they
        // all run on one thread. t and i are copied because they change or end before the handler
        // runs.
        carrier.Queue()->Post([&, t, i] {
          offMain |= std::this_thread::get_id() != mainThread;
          seen[t].push_back(i);
          if (++handled == kThreads * kPosts)
            loop.Done();
        });
      }
    });
  }
  ASSERT_TRUE(loop.Run());
  for (auto& p : posters)
    p.join();
  EXPECT_FALSE(offMain);
  // Order is kept within one poster; how the posts of different threads mix is left open.
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i)
      ASSERT_EQ(s[i], i);
  }
}

TEST(QtMessageQueue, PostsWaitingBeforeTheCarrierAndBehindARaisingOneStillRun) {
  // A component made before the carrier posts to the thread's queue; the carrier takes it over.
  auto early = TMessageQueue::Current();
  std::vector<int> order;
  TLoop loop;
  early->Post([&] { order.push_back(1); });
  TQtMessageQueue carrier;
  EXPECT_EQ(carrier.Queue(), early);
  // The exception must not stop the delivery: the next post still has to add 2 and end the loop.
  early->Post([] { throw std::runtime_error("raised by a post"); });
  early->Post([&] {
    order.push_back(2);
    loop.Done();
  });
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(QtMessageQueue, EndedCarrierRunsNothingMoreAndLeavesTheThreadWithoutAQueue) {
  auto carrier = std::make_unique<TQtMessageQueue>();
  auto queue = carrier->Queue();
  bool ran = false;
  TMessageTarget target([&](const TMessage&) { ran = true; }, queue);
  target.Post(0x500);
  // The first message has not run yet, as no event loop has had a turn since it was posted.
  carrier.reset();
  target.Post(0x501);  // no hook left: only queued, nothing scheduled
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  // Both messages are still there: 0x500 from before the end and 0x501 from after it.
  EXPECT_EQ(queue->PendingCount(), 2u);
  EXPECT_NE(TMessageQueue::Current(), queue);
  TMessageQueue::Install(nullptr);
}

}  // namespace
}  // namespace rv
