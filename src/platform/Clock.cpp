/*
 * Reads the machine's clocks: the tick comes from the steady clock, so setting the date does not
 * move it, while dates come from the system clock. Both date paths end in FromTm, which turns a
 * std::tm into a TDateTime. IClock's default waits hand the real timeout on, with WaitWake going
 * through WaitReady.
 */
#include "platform/Clock.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/WakeEvent.h"

namespace rv {
namespace {

// std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and January (1).
TDateTime FromTm(const std::tm& tm, int millisecond) {
  TDateTime t;
  t.Year = tm.tm_year + 1900;
  t.Month = tm.tm_mon + 1;
  t.Day = tm.tm_mday;
  t.Hour = tm.tm_hour;
  t.Minute = tm.tm_min;
  t.Second = tm.tm_sec;
  t.Millisecond = millisecond;
  t.DayOfWeek = tm.tm_wday;
  return t;
}

template <bool Local>
TDateTime NowOf() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Both parts come from one reading, so they belong to the same instant: 1234567 ms gives 1234 s
  // and 567 ms.
  int64_t secs = ms / 1000;
  int milli = static_cast<int>(ms % 1000);
  return Local ? LocalDateTimeOf(secs, milli) : UtcDateTimeOf(secs, milli);
}

class TSystemClock final : public IClock {
 public:
  uint32_t TickCount() override { return GetTickCount(); }
  TDateTime Now() override { return NowOf<true>(); }
  TDateTime UtcNow() override { return NowOf<false>(); }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

uint32_t GetTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  // Keeps the low 32 bits, so the tick after 4294967295 is 0, about every 49.7 days.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

bool IClock::WaitWake(const TWakeEvent& wake, uint32_t ms) {
  return WaitReady([&wake](int timeoutMs) { return wake.Wait(timeoutMs); }, ms);
}

bool IClock::WaitReady(const std::function<bool(int timeoutMs)>& wait, uint32_t ms) {
  // A larger value would turn negative as an int. A clamped wait may therefore answer false before
  // `ms` has passed.
  return wait(static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms));
}

IClock& SystemClock() {
  static TSystemClock clock;
  return clock;
}

TDateTime LocalDateTimeOf(int64_t epochSeconds, int millisecond) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FromTm(tm, millisecond);
}

TDateTime UtcDateTimeOf(int64_t epochSeconds, int millisecond) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return FromTm(tm, millisecond);
}

}  // namespace rv
