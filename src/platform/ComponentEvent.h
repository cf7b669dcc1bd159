#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/MessageQueue.h"

namespace rv {

// One event of a component that raises its events on a worker thread, with its asynchronous
// twin where it has one (OnError and OnAsyncError, OnTrace and OnAsyncTrace, ...).
//
// Raise runs the twin first, on the raising thread, and swallows what it throws; then the main
// handler, either on the raising thread (`direct`, the component's AsyncHandling) or posted to
// the opening thread's target, where it runs with the handler set at the moment of delivery
// (a handler removed meanwhile: nothing runs). A main event without a handler when raised posts
// nothing. What a posted handler throws goes to the failure handler given at construction (a
// component must not let it take the rest of its thread's posts with it). A direct handler's
// exception goes to the caller of Raise.
//
// Handlers may be set from any thread. The event must outlive the target it posts to: declare
// the component's target after its events, or drop the target first.
template <class... Args>
class TComponentEvent {
 public:
  using THandler = std::function<void(Args...)>;
  using TFailureHandler = std::function<void(std::exception_ptr)>;

  explicit TComponentEvent(TFailureHandler onPostedFailure = nullptr)
      : onPostedFailure_(std::move(onPostedFailure)) {}
  TComponentEvent(const TComponentEvent&) = delete;
  TComponentEvent& operator=(const TComponentEvent&) = delete;

  void SetHandler(THandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  void SetAsyncHandler(THandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    asyncHandler_ = std::move(handler);
  }
  THandler Handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
  }
  bool Assigned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(handler_);
  }

  // Raising thread: the twin alone; what it throws is dropped.
  template <class... A>
  void RaiseTwin(A&&... args) const {
    THandler twin;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      twin = asyncHandler_;
    }
    if (!twin)
      return;
    try {
      twin(args...);
    } catch (...) {
    }
  }

  // Raising thread: the main handler, directly or through `target` (which may be null when
  // `direct`). Arguments are copied for a post; pass a sender by std::ref.
  template <class... A>
  void RaiseMain(bool direct, TMessageTarget* target, A&&... args) const {
    THandler handler = Handler();
    if (!handler)
      return;
    if (direct) {
      handler(std::forward<A>(args)...);
      return;
    }
    if (target == nullptr)
      return;
    target->Post([this, ... copies = std::decay_t<A>(std::forward<A>(args))]() {
      THandler current = Handler();
      if (!current)
        return;
      try {
        current(copies...);
      } catch (...) {
        if (onPostedFailure_)
          onPostedFailure_(std::current_exception());
      }
    });
  }

  template <class... A>
  void Raise(bool direct, TMessageTarget* target, A&&... args) const {
    RaiseTwin(args...);
    RaiseMain(direct, target, std::forward<A>(args)...);
  }

 private:
  mutable std::mutex mutex_;
  THandler handler_;
  THandler asyncHandler_;
  const TFailureHandler onPostedFailure_;
};

}  // namespace rv
