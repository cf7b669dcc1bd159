// The connection registry: many threads adding and removing at once, terminate all with a
// connection that leaves late, and no admission after it.

#include "platform/ConnectionRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Wait.h"

namespace rv {
namespace {

const uint32_t kBoundMs = static_cast<uint32_t>(test::kWaitBound.count());

struct TConn {
  int Number = 0;
  std::atomic<bool> StopAsked{false};
};

TEST(ConnectionRegistry, ManyThreadsAddAndRemoveWhileOthersVisit) {
  TConnectionRegistry<TConn> registry;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::atomic<bool> adding{true};
  std::atomic<int> visits{0};
  std::thread visitor([&] {
    while (adding)
      registry.ForEach([&](TConn& c) { visits += c.Number >= 0 ? 1 : 0; });
  });
  std::vector<std::thread> threads;
  std::vector<std::weak_ptr<TConn>> released(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto c = std::make_shared<TConn>();
        c->Number = i;
        ASSERT_TRUE(registry.Add(c));
        const TConn* key = c.get();
        released[t] = c;
        c.reset();
        // The registry held the only reference left; Remove hands it back.
        std::shared_ptr<TConn> back = registry.Remove(key);
        ASSERT_EQ(back.get(), key);
        back.reset();
        ASSERT_TRUE(released[t].expired());
      }
    });
  }
  for (auto& t : threads)
    t.join();
  adding = false;
  visitor.join();
  EXPECT_EQ(registry.Count(), 0u);
  EXPECT_TRUE(registry.WaitUntilEmpty(0));
}

TEST(ConnectionRegistry, VisitsInOrderAndIgnoresARemovalOfWhatIsNotListed) {
  TConnectionRegistry<TConn> registry;
  std::vector<std::shared_ptr<TConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_shared<TConn>());
    conns.back()->Number = i;
    ASSERT_TRUE(registry.Add(conns.back()));
  }
  EXPECT_EQ(registry.Remove(conns[1].get()), conns[1]);
  EXPECT_EQ(registry.Remove(conns[1].get()), nullptr);
  TConn stranger;
  EXPECT_EQ(registry.Remove(&stranger), nullptr);
  std::vector<int> seen;
  registry.ForEach([&](TConn& c) { seen.push_back(c.Number); });
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 3}));
}

// Each connection runs a thread that leaves the registry once asked to stop; one of them is held
// back until the test lets it go, as a connection still finishing a send would be.
TEST(ConnectionRegistry, TerminateAllWaitsForTheLastToLeaveAndAdmitsNoMore) {
  TConnectionRegistry<TConn> registry;
  std::mutex m;
  std::condition_variable cv;
  bool stopAsked = false;
  bool lateMayLeave = false;
  std::vector<std::thread> threads;
  constexpr int kConns = 4;
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_shared<TConn>();
    c->Number = i;
    ASSERT_TRUE(registry.Add(c));
    threads.emplace_back([&, key = c.get(), late = i == kConns - 1] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return stopAsked && (!late || lateMayLeave); });
      lock.unlock();
      registry.Remove(key);
    });
  }
  EXPECT_FALSE(registry.Closed());
  registry.TerminateAll([&](TConn& c) {
    c.StopAsked = true;
    std::lock_guard<std::mutex> lock(m);
    stopAsked = true;
    cv.notify_all();
  });
  EXPECT_TRUE(registry.Closed());
  EXPECT_FALSE(registry.Add(std::make_shared<TConn>()));

  ASSERT_TRUE(test::WaitUntil([&] { return registry.Count() == 1; }));
  EXPECT_FALSE(registry.WaitUntilEmpty(0));  // the late one is still listed
  registry.ForEach([&](TConn& c) {
    EXPECT_EQ(c.Number, kConns - 1);
    EXPECT_TRUE(c.StopAsked);
  });
  {
    std::lock_guard<std::mutex> lock(m);
    lateMayLeave = true;
    cv.notify_all();
  }
  EXPECT_TRUE(registry.WaitUntilEmpty(kBoundMs));
  for (auto& t : threads)
    t.join();
}

}  // namespace
}  // namespace rv
