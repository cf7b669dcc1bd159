#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Clock.h"
#include "platform/WakeEvent.h"

namespace rv {

// The sleep of a worker thread: one poll() over the thread's wake-up event, the descriptors it
// watches and its nearest deadline. The thread sleeps until one of them has something; there is
// no time-out slice.
//
// The wake-up rule lives here: each round first clears the wake-up, then runs the thread's
// round function, which looks at everything another thread hands over (queued work, a stop
// flag) and acts on it; only then does the loop sleep. Whatever is signalled after the clear
// keeps the event readable, so the sleep that follows returns at once and nothing is missed.
//
// Deadlines are ticks of the loop's clock (the round function sets them as it goes: a retry
// pause, a keep-alive); one that has passed is cleared and the next round runs. An injected
// test clock decides how long a sleep towards the deadline really lasts.
//
// Threads: Wake() and Stop() from any thread; everything else on the thread that runs the loop
// (inside the round function and the handlers too).
class TWorkerLoop {
 public:
  static constexpr short kRead = POLLIN;
  static constexpr short kWrite = POLLOUT;
  // Called with the descriptor's poll events (POLLERR, POLLHUP and POLLNVAL included).
  using THandler = std::function<void(short revents)>;

  // With a wake-up event of its own.
  explicit TWorkerLoop(IClock& clock = SystemClock());
  // With the thread's wake-up event (not owned; it outlives the loop).
  explicit TWorkerLoop(TWakeEvent& wake, IClock& clock = SystemClock());
  ~TWorkerLoop();
  TWorkerLoop(const TWorkerLoop&) = delete;
  TWorkerLoop& operator=(const TWorkerLoop&) = delete;

  void Wake();  // any thread
  // Any thread. Run returns before its next round; a round already running is finished.
  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  TWakeEvent& WakeEvent() { return *wake_; }

  // Watches fd for `events` (kRead, kWrite or both; 0 keeps the watch but asks for nothing but
  // errors) and calls onReady after a sleep in which it was ready. Watching a descriptor again
  // replaces its events and handler.
  void Watch(int fd, short events, THandler onReady);
  // Watches fd for reading and calls onReadable when a read is due: data, or an error or a
  // hang-up that the read reports. A sleep that only found it writable (SetEvents) calls
  // nothing; the round after it does the sending.
  void WatchReads(int fd, std::function<void()> onReadable);
  // Changes what a watched descriptor is watched for; nothing for one not watched.
  void SetEvents(int fd, short events);
  void Unwatch(int fd);
  // Leaves a watched descriptor out of the sleeps for `ms` of the clock, then watches it as
  // before: a pause after a failure that would otherwise repeat at once (a failed accept).
  void Pause(int fd, uint32_t ms);

  void SetDeadline(uint32_t tick);
  // The deadline `ms` from the clock's now.
  void SetDeadlineIn(uint32_t ms) { SetDeadline(clock_.TickCount() + ms); }
  void ClearDeadline() { deadline_.reset(); }
  // False again once the deadline has passed.
  bool HasDeadline() const { return deadline_.has_value(); }

  // Rounds until `round` returns false or Stop() was called. An exception from the round or a
  // handler leaves Run (the loop stays usable); a failed poll() raises std::system_error.
  void Run(const std::function<bool()>& round);
  // One sleep of Run without the clear: for a wait inside a round (a flush before a stop).
  void Sleep();

  IClock& Clock() const { return clock_; }

 private:
  struct TWatch {
    int Fd;
    short Events;
    THandler OnReady;
    std::optional<uint32_t> PausedUntil;  // a tick of the clock
  };
  // Milliseconds of the clock until `tick` (0 when it has passed).
  uint32_t TimeTo(uint32_t tick) const;
  // Milliseconds until the deadline or the end of a pause, whichever is first; none without.
  std::optional<uint32_t> TimeToNextDue() const;
  int PollReady(int timeoutMs);

  IClock& clock_;
  std::unique_ptr<TWakeEvent> ownWake_;
  TWakeEvent* wake_;
  std::atomic<bool> stopped_{false};
  std::optional<uint32_t> deadline_;
  std::vector<TWatch> watches_;
  std::vector<pollfd> fds_;
};

}  // namespace rv
