/*
 * Stands in for the real clock: time stays put until Set changes it, and Sleep returns at once.
 * The mutex lets one thread set the time while others read it.
 */
#pragma once

#include <mutex>

#include "platform/Clock.h"

namespace rv::test {

// A clock whose local time the test sets. The tick follows the set time of day.
class FakeClock : public IClock {
 public:
  explicit FakeClock(TDateTime now = {2026, 1, 1, 12, 0, 0, 0, 4}) : Time(now) {}

  void Set(const TDateTime& now) {
    std::lock_guard<std::mutex> lock(M);
    Time = now;
  }
  uint32_t TickCount() override {
    std::lock_guard<std::mutex> lock(M);
    // Milliseconds since midnight: 12:00:00.000 gives 43200000, and the tick falls back to 0 at
    // midnight.
    return static_cast<uint32_t>(((Time.Hour * 60 + Time.Minute) * 60 + Time.Second) * 1000 +
                                 Time.Millisecond);
  }
  TDateTime Now() override {
    std::lock_guard<std::mutex> lock(M);
    return Time;
  }
  TDateTime UtcNow() override { return Now(); }
  void Sleep(uint32_t) override {}

 private:
  std::mutex M;
  TDateTime Time;
};

// Leaves weekday and milliseconds at their defaults.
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

}  // namespace rv::test
