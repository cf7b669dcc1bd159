#include "platform/MessageQueue.h"

#include <utility>

namespace rv {
namespace {

thread_local std::shared_ptr<TMessageQueue> t_queue;

}  // namespace

TMessageQueue::TMessageQueue() = default;

TMessageQueue::~TMessageQueue() = default;

std::shared_ptr<TMessageQueue> TMessageQueue::Current() {
  if (!t_queue)
    t_queue = std::make_shared<TMessageQueue>();
  return t_queue;
}

void TMessageQueue::Install(std::shared_ptr<TMessageQueue> queue) {
  t_queue = std::move(queue);
}

void TMessageQueue::Post(std::function<void()> fn) {
  PostEntry(TEntry{std::move(fn), nullptr});
}

void TMessageQueue::PostEntry(TEntry entry) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    hook = postHook_;
  }
  wake_.Signal();
  if (hook)
    hook();
}

size_t TMessageQueue::Pump() {
  std::deque<TEntry> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.Clear();
    batch.swap(entries_);
  }
  size_t count = 0;
  while (!batch.empty()) {
    auto fn = std::move(batch.front().Fn);
    batch.pop_front();
    try {
      if (fn)
        fn();  // the post's payload is released when fn goes, as soon as it has run
    } catch (...) {
      // A raising post must not take the posts behind it along: they go back to the front of
      // the queue, ahead of anything posted meanwhile, and run at the next pump.
      if (!batch.empty()) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            entries_.push_front(std::move(*it));
        }
        wake_.Signal();
      }
      throw;
    }
    ++count;
  }
  return count;
}

bool TMessageQueue::WaitAndPump(int timeoutMs) {
  if (QuitRequested())
    return false;
  if (PendingCount() == 0)
    wake_.Wait(timeoutMs);
  Pump();
  return !QuitRequested();
}

void TMessageQueue::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.Signal();
}

bool TMessageQueue::QuitRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

void TMessageQueue::SetPostHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  postHook_ = std::move(hook);
}

size_t TMessageQueue::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void TMessageQueue::DropOwnedBy(const void* owner) {
  std::deque<TEntry> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<TEntry> kept;
    for (auto& entry : entries_) {
      (entry.Owner == owner ? dropped : kept).push_back(std::move(entry));
    }
    entries_.swap(kept);
  }
  // `dropped` releases the payloads here, outside the lock.
}

TMessageTarget::TMessageTarget(THandler handler, std::shared_ptr<TMessageQueue> queue)
    : queue_(queue ? std::move(queue) : TMessageQueue::Current()),
      state_(std::make_shared<TState>(std::move(handler))) {}

TMessageTarget::~TMessageTarget() {
  // Destroyed from within its own handler, this does not wait for that call (it runs on this
  // thread); the post that runs it holds the state until it returns.
  state_->Link.Detach();
  queue_->DropOwnedBy(state_.get());
}

void TMessageTarget::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                          std::shared_ptr<void> payload) {
  TMessage m{msg, wParam, lParam, std::move(payload)};
  std::weak_ptr<TState> weak = state_;
  queue_->PostEntry(TMessageQueue::TEntry{[weak, m = std::move(m)] {
                                            if (auto state = weak.lock()) {
                                              state->Link.With([&](const THandler& handler) {
                                                if (handler)
                                                  handler(m);
                                              });
                                            }
                                          },
                                          state_.get()});
}

void TMessageTarget::Post(std::function<void()> fn) {
  std::weak_ptr<TState> weak = state_;
  queue_->PostEntry(TMessageQueue::TEntry{[weak, fn = std::move(fn)] {
                                            if (auto state = weak.lock())
                                              state->Link.With([&](const THandler&) { fn(); });
                                          },
                                          state_.get()});
}

}  // namespace rv
