#pragma once

// Helpers of the adapter tests: a listener that records what adapters report, and the clocks
// of the test support library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WakeEvent.h"
#include "server/NumberDisplayAdaptor.h"
#include "support/Clocks.h"
#include "support/Wait.h"

namespace rv::test {

class TRecordingAdaptorListener : public INDAEventListener {
 public:
  struct TEvent {
    std::string Kind;  // "call", "commerror", "error", "trace"
    std::string Text;
    PNumberDisplayData Data;
    uint32_t Code = 0;
  };

  void AdaptorPhoneDetect(TNumberDisplayAdaptor&, PNumberDisplayData data) override {
    if (onCall)
      onCall();
    Add({"call", data ? data->Number() : "", data, 0});
  }
  void AdaptorCommError(TNumberDisplayAdaptor&, uint32_t mask) override {
    Add({"commerror", "", nullptr, mask});
  }
  void AdaptorError(TNumberDisplayAdaptor&, const std::string& message) override {
    Add({"error", message, nullptr, 0});
  }
  void AdaptorTrace(TNumberDisplayAdaptor&, const std::string& message, uint32_t code) override {
    Add({"trace", message, nullptr, code});
  }

  // Waits (at most the tests' one bound) until pred holds over the events.
  bool WaitUntil(const std::function<bool(const std::vector<TEvent>&)>& pred,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, kWaitBound, [&] { return pred(events_); }))
      return true;
    ReportWaitRanOut("an adapter event", kWaitBound, file, line);
    return false;
  }
  bool WaitFor(const std::string& kind, const std::string& text, size_t count = 1) {
    return WaitUntil(
        [&](const std::vector<TEvent>& ev) { return CountOf(ev, kind, text) >= count; });
  }
  bool WaitForKind(const std::string& kind, size_t count = 1) {
    return WaitUntil([&](const std::vector<TEvent>& ev) { return CountOf(ev, kind) >= count; });
  }
  std::vector<TEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<TEvent> OfKind(const std::string& kind) {
    std::vector<TEvent> out;
    for (auto& e : Events()) {
      if (e.Kind == kind)
        out.push_back(e);
    }
    return out;
  }
  static size_t CountOf(const std::vector<TEvent>& ev, const std::string& kind,
                        const std::string& text = {}) {
    size_t n = 0;
    for (auto& e : ev)
      n += e.Kind == kind && (text.empty() || e.Text == text);
    return n;
  }

  bool WantsAdaptorTrace() const override { return wantsTrace.load(); }

  // Runs on the adapter's thread before a call is recorded.
  std::function<void()> onCall;
  // What WantsAdaptorTrace answers (a log level that keeps traces, or not).
  std::atomic<bool> wantsTrace{true};

 private:
  void Add(TEvent e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TEvent> events_;
};

}  // namespace rv::test
