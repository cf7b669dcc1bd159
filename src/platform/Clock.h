#pragma once

#include <cstdint>
#include <functional>

namespace rv {

class TWakeEvent;

// A broken-down date and time. DayOfWeek is 0 = Sunday ... 6 = Saturday.
struct TDateTime {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
  int DayOfWeek = 0;
};

// The millisecond tick of the system: a 32-bit count from the steady clock that wraps around
// like the original tick counter. Differences are taken as uint32_t subtraction.
uint32_t GetTickCount();

// Elapsed milliseconds from `start` to `now`, correct across one wrap-around.
inline uint32_t TickDiff(uint32_t now, uint32_t start) {
  return now - start;
}

// Where logic depends on "now", "today" or the tick, it asks an IClock, so that tests can fix
// the date and run rules of seconds in milliseconds. Implementations are callable from any thread.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual uint32_t TickCount() = 0;
  virtual TDateTime Now() = 0;     // local time
  virtual TDateTime UtcNow() = 0;  // UTC
  virtual void Sleep(uint32_t ms) = 0;
  // Waits until `wake` is signalled or `ms` milliseconds of this clock have passed; true when
  // signalled (the event is not cleared). The real clock waits on the event; a test clock may
  // pass its own time instead, so that a waiting thread that is also woken runs in test time.
  virtual bool WaitWake(const TWakeEvent& wake, uint32_t ms);
  // Waits up to `ms` milliseconds of this clock through `wait`, a wait on descriptors for at
  // most the real milliseconds it is given that answers true when one was ready; answers what
  // the last wait did. The real clock hands `ms` on; a test clock may pass its own time instead.
  virtual bool WaitReady(const std::function<bool(int timeoutMs)>& wait, uint32_t ms);
};

// The real clock of the machine. Lives for the whole process.
IClock& SystemClock();

// Converts seconds since the epoch to broken-down local or UTC time.
TDateTime LocalDateTimeOf(int64_t epochSeconds, int millisecond = 0);
TDateTime UtcDateTimeOf(int64_t epochSeconds, int millisecond = 0);

}  // namespace rv
