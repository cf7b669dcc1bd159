#include "platform/DetachableLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace rv {
namespace {

struct TPeer {
  std::atomic<int> Calls{0};
};

TEST(DetachableLink, DetachWaitsForTheCallInProgressAndNoCallPassesAfter) {
  TPeer peer;
  TDetachableLink<TPeer> link(&peer);
  std::promise<void> inside;
  std::atomic<bool> detachReturned{false};
  bool returnedDuringCall = true;

  std::thread caller([&] {
    link.With([&](TPeer& p) {
      inside.set_value();
      // Detach closes the gate before it waits, so this sees it waiting for this very call.
      while (link.Attached())
        std::this_thread::yield();
      returnedDuringCall = detachReturned.load();
      ++p.Calls;
    });
  });
  inside.get_future().wait();
  std::thread detacher([&] {
    link.Detach();
    detachReturned = true;
  });
  caller.join();
  detacher.join();

  EXPECT_FALSE(returnedDuringCall);
  EXPECT_EQ(peer.Calls, 1);
  EXPECT_FALSE(link.With([](TPeer& p) { ++p.Calls; }));
  TCallGate gate;
  gate.Detach();
  TCallGate::TPass pass(gate);
  EXPECT_FALSE(pass);
  EXPECT_EQ(peer.Calls, 1);
}

// A called peer that detaches its own gate (a handler closing the component that called it)
// must not wait for itself, but still for another thread's call in progress.
TEST(DetachableLink, DetachFromInsideACallWaitsOnlyForOtherThreads) {
  TPeer peer;
  TDetachableLink<TPeer> link(&peer);
  std::promise<void> otherInside;
  std::atomic<bool> release{false};
  std::atomic<bool> otherLeft{false};
  std::thread other([&] {
    link.With([&](TPeer&) {
      otherInside.set_value();
      while (!release)
        std::this_thread::yield();
      otherLeft = true;
    });
  });
  otherInside.get_future().wait();

  bool nestedPassed = true;
  bool otherLeftBeforeDetachReturned = false;
  link.With([&](TPeer&) {
    // Released only once our Detach has closed the gate and is waiting.
    std::thread releaser([&] {
      while (link.Attached())
        std::this_thread::yield();
      release = true;
    });
    link.Detach();
    otherLeftBeforeDetachReturned = otherLeft.load();
    nestedPassed = link.With([](TPeer&) {});
    releaser.join();
  });
  other.join();
  EXPECT_TRUE(otherLeftBeforeDetachReturned);
  EXPECT_FALSE(nestedPassed);
}

// Callers keep calling while the owner detaches and frees the peer: under the address sanitizer
// a call that slipped past the detach would touch freed memory.
TEST(DetachableLink, ConcurrentCallersNeverReachAFreedPeer) {
  auto peer = std::make_unique<TPeer>();
  TDetachableLink<TPeer> link(peer.get());
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      ++started;
      while (link.With([](TPeer& p) { ++p.Calls; })) {
      }
    });
  }
  while (started < 4 || peer->Calls < 1000)
    std::this_thread::yield();
  link.Detach();
  peer.reset();
  for (auto& t : callers)
    t.join();
  EXPECT_FALSE(link.Attached());
}

}  // namespace
}  // namespace rv
