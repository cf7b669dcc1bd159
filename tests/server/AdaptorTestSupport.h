#pragma once

// Helpers of the adapter tests: a listener that records what adapters report, and a clock that
// runs the adapters' waits in its own time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/WakeEvent.h"
#include "server/NumberDisplayAdaptor.h"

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

  // Waits (at most 5 s: a safety net, not a measured time) until pred holds over the events.
  bool WaitUntil(const std::function<bool(const std::vector<TEvent>&)>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return pred(events_); });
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

  // Runs on the adapter's thread before a call is recorded.
  std::function<void()> onCall;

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

// A clock of its own time: the date is fixed, the tick moves only when someone waits or sleeps
// on it (by the time waited) or when a test advances it. A wait that is woken returns at once.
// A stopped clock does not move: its waits then last until they are woken.
class TTestClock : public IClock {
 public:
  explicit TTestClock(TDateTime now = {2026, 6, 15, 10, 0, 0, 0, 1}) : now_(now) {}
  uint32_t TickCount() override { return tick_.load(); }
  TDateTime Now() override { return now_; }
  TDateTime UtcNow() override { return now_; }
  void Sleep(uint32_t ms) override {
    tick_ += ms;
    std::this_thread::yield();
  }
  bool WaitWake(const TWakeEvent& wake, uint32_t ms) override {
    if (stopped_)
      return wake.Wait(static_cast<int>(ms));
    // A short real pause lets the other threads run between the steps of test time.
    if (wake.Wait(1))
      return true;
    tick_ += ms;
    return wake.Wait(0);
  }
  void Advance(uint32_t ms) { tick_ += ms; }
  void SetStopped(bool stopped) { stopped_ = stopped; }

 private:
  TDateTime now_;
  std::atomic<uint32_t> tick_{100000};
  std::atomic<bool> stopped_{false};
};

}  // namespace rv::test
