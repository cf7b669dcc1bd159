#pragma once

// The clocks of the tests, one per kind of time a test needs:
// - TFakeClock: time of its own that moves only when a thread waits on it or the test moves it,
//   and a date the test sets. For rules of seconds tested without waiting for them.
// - TShiftedClock: the machine's tick, which the test may push forward, and a fixed date. For
//   threads that must really wait on one another while a time-out is brought nearer.
// - TScaledClock: the machine's time running faster. For protocol timing whose pauses and
//   deadlines must keep their proportions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/WakeEvent.h"

namespace rv::test {

// A local date and time for the fixtures (day of the week not set).
inline TDateTime Date(int y, int m, int d, int hh = 12, int mm = 0, int ss = 0) {
  TDateTime t;
  t.Year = y;
  t.Month = m;
  t.Day = d;
  t.Hour = hh;
  t.Minute = mm;
  t.Second = ss;
  return t;
}

// The tick moves only when someone sleeps or waits on the clock (by the time slept or waited)
// or when the test advances it; a wait that is woken returns at once. A stopped clock does not
// move: its waits then last until they are woken. The date (local and UTC alike) is what the
// test set.
class TFakeClock : public IClock {
 public:
  explicit TFakeClock(TDateTime now = {2026, 6, 15, 10, 0, 0, 0, 1}) : now_(now) {}

  void Set(const TDateTime& now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = now;
  }
  void Advance(uint32_t ms) { tick_ += ms; }
  void SetStopped(bool stopped) { stopped_ = stopped; }

  uint32_t TickCount() override { return tick_.load(); }
  TDateTime Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  TDateTime UtcNow() override { return Now(); }
  void Sleep(uint32_t ms) override {
    tick_ += ms;
    std::this_thread::yield();
  }
  bool WaitReady(const std::function<bool(int timeoutMs)>& wait, uint32_t ms) override {
    if (stopped_)
      return wait(static_cast<int>(ms));
    // A short real pause lets the other threads run between the steps of test time.
    if (wait(1))
      return true;
    tick_ += ms;
    return wait(0);
  }

 private:
  std::mutex mutex_;
  TDateTime now_;
  std::atomic<uint32_t> tick_{100000};
  std::atomic<bool> stopped_{false};
};

// The machine's tick plus what the test has advanced it by; real sleeps and waits; a fixed
// date: Wednesday 16 December 2026, 07:05:09 (local and UTC alike).
class TShiftedClock : public IClock {
 public:
  void Advance(uint32_t ms) { offset_ += ms; }

  uint32_t TickCount() override { return GetTickCount() + offset_.load(); }
  TDateTime Now() override { return kFixed; }
  TDateTime UtcNow() override { return kFixed; }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  static constexpr TDateTime kFixed{2026, 12, 16, 7, 5, 9, 0, 3};

 private:
  std::atomic<uint32_t> offset_{0};
};

// The fixed date as the server's "Date:" header writes it.
inline constexpr char kShiftedClockDateLine[] = "Date: Wed, 16 Dec 2026 07:05:09 GMT";

// Runs `speedup` times faster than the steady clock: the protocol's deadlines and pauses of a
// second pass in a fraction of it, in the same proportions to one another. The date is the
// machine's.
class TScaledClock final : public IClock {
 public:
  explicit TScaledClock(uint32_t speedup)
      : speedup_(speedup), origin_(std::chrono::steady_clock::now()) {}

  uint32_t TickCount() override {
    auto real = std::chrono::steady_clock::now() - origin_;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(real).count();
    return 1000000u + static_cast<uint32_t>(us * speedup_ / 1000);
  }
  TDateTime Now() override { return SystemClock().Now(); }
  TDateTime UtcNow() override { return SystemClock().UtcNow(); }
  void Sleep(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{ms} * 1000 / speedup_));
  }

 private:
  uint32_t speedup_;
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace rv::test
