#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/DetachableLink.h"
#include "platform/WakeEvent.h"

namespace rv {

// A posted message: a message number with two parameters and an optional payload that the
// queue releases when the message is handled or dropped.
struct TMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  std::shared_ptr<void> Payload;
};

class TMessageTarget;

// The message queue of one thread: any thread posts, the owning thread handles the posts in the
// order they were made when it pumps. A program without an event loop of its own pumps with
// WaitAndPump(); a Qt program sets a post hook that schedules Pump() on its event loop.
// Posts still queued when the queue is destroyed are released, never run.
class TMessageQueue {
 public:
  TMessageQueue();
  ~TMessageQueue();
  TMessageQueue(const TMessageQueue&) = delete;
  TMessageQueue& operator=(const TMessageQueue&) = delete;

  // The queue of the calling thread: the one installed on it, or a new one installed now.
  static std::shared_ptr<TMessageQueue> Current();
  // Makes `queue` the calling thread's queue (nullptr removes it).
  static void Install(std::shared_ptr<TMessageQueue> queue);

  // Any thread. Runs `fn` on the owning thread at its next pump.
  void Post(std::function<void()> fn);

  // Owner thread. Runs every post queued before the call (posts made while pumping wait for the
  // next pump); returns how many ran. An exception from a post leaves Pump; the posts behind it
  // stay queued, in order, for the next pump.
  size_t Pump();
  // Owner thread. Waits up to timeoutMs (negative: until a post or Quit) for a post, then pumps.
  // Returns false once Quit() has been called.
  bool WaitAndPump(int timeoutMs);

  // Any thread. Makes WaitAndPump return false from now on (posts are still handled by Pump).
  void Quit();
  bool QuitRequested() const;

  // Readable while posts are pending, for owners that poll other descriptors as well.
  int WakeFd() const { return wake_.Fd(); }

  // Called on the posting thread after each post, for event loops that pump on their own.
  void SetPostHook(std::function<void()> hook);

  size_t PendingCount() const;

 private:
  friend class TMessageTarget;
  struct TEntry {
    std::function<void()> Fn;
    const void* Owner;  // the target that posted it, so that target can drop its posts
  };
  void PostEntry(TEntry entry);
  void DropOwnedBy(const void* owner);

  mutable std::mutex mutex_;
  std::deque<TEntry> entries_;
  bool quit_ = false;
  std::function<void()> postHook_;
  TWakeEvent wake_;
};

// A receiver of posts on a queue, standing where a hidden notify window stands: components that
// deliver events "on the thread that opened them" create one on that thread. Destroying the
// target (owner thread) drops and releases every post still queued for it; none is delivered
// afterwards.
class TMessageTarget {
 public:
  using THandler = std::function<void(const TMessage&)>;

  // `queue` defaults to the calling thread's queue.
  explicit TMessageTarget(THandler handler, std::shared_ptr<TMessageQueue> queue = nullptr);
  ~TMessageTarget();
  TMessageTarget(const TMessageTarget&) = delete;
  TMessageTarget& operator=(const TMessageTarget&) = delete;

  // Any thread. The handler receives the message on the queue's thread.
  void Post(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0,
            std::shared_ptr<void> payload = nullptr);
  // Any thread. Runs `fn` on the queue's thread, unless the target is gone by then.
  void Post(std::function<void()> fn);

  const std::shared_ptr<TMessageQueue>& Queue() const { return queue_; }

 private:
  // What the queued posts reach the target through: the handler behind a link that the
  // destructor detaches. Held by the target, borrowed by each post while it runs.
  struct TState {
    explicit TState(THandler handler) : Handler(std::move(handler)), Link(&Handler) {}
    const THandler Handler;
    TDetachableLink<const THandler> Link;
  };
  std::shared_ptr<TMessageQueue> queue_;
  std::shared_ptr<TState> state_;
};

}  // namespace rv
