#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/SignalReader.h"
#include "platform/WakeEvent.h"

namespace rv {

// The event loop of a program's main thread where no Qt event loop runs (the command-line
// client, the service host, a windowed program's headless mode). One poll() waits for
// everything the thread reacts to: the process signals it handles (through a signalfd, so no
// work ever runs in a signal handler), the thread's message queue (where the other threads'
// posts arrive, pumped here on the loop thread), descriptors it watches, a wake-up for Quit()
// from any thread, and the nearest of its one-shot timers. An idle loop sleeps in poll() with
// no timeout.
//
// Construct it on the main thread before any other thread starts: it takes the given signals
// through a TSignalReader, which blocks them for the whole process (threads inherit the mask)
// and leaves them blocked after the loop is gone.
//
// Each round handles, in this order: the signals read, then (unless the loop is ending) the
// queue's posts, the readable watches and the due timers. A signal read in the same round as
// an ending one is still handled, but the posts it makes are not pumped by this loop.
//
// Thread: Quit() from any thread; everything else on the thread that constructed the loop.
class TMainLoop {
 public:
  // `queue` defaults to the calling thread's queue.
  explicit TMainLoop(std::initializer_list<int> signals,
                     std::shared_ptr<TMessageQueue> queue = nullptr);
  ~TMainLoop();
  TMainLoop(const TMainLoop&) = delete;
  TMainLoop& operator=(const TMainLoop&) = delete;

  // What one of the handled signals does. A signal without a handler ends Run(), which returns
  // its number.
  void OnSignal(int signo, std::function<void()> handler);
  // Calls `onReadable` whenever fd is readable, until it returns false.
  void Watch(int fd, std::function<bool()> onReadable);
  // Runs `fn` once, delayMs from now; timers due together run in the order they were set.
  void After(uint32_t delayMs, std::function<void()> fn);

  // Runs until an ending signal arrives or Quit() is called; returns the signal number (0 after
  // Quit). An exception from a post, a watch or a timer leaves Run.
  int Run();
  // Any thread. Ends Run() after the handler that is running, if any.
  void Quit();

  const std::shared_ptr<TMessageQueue>& Queue() const { return queue_; }
  // Readable while a handled signal is pending: for waits outside the loop that must give way
  // to Ctrl-C (the signal stays pending for Run).
  int SignalFd() const { return signals_.Fd(); }

 private:
  struct TTimer {
    uint32_t Due;
    uint64_t Seq;
    std::function<void()> Fn;
  };
  struct TWatch {
    int Fd;
    std::function<bool()> OnReadable;
  };

  // Reads every pending signal and handles it; returns the first ending one, or 0.
  int HandleSignals();
  void HandleWatches(const std::vector<int>& readable);
  void RunDueTimers();
  int NextTimeout() const;

  std::shared_ptr<TMessageQueue> queue_;
  TSignalReader signals_;
  TWakeEvent wake_;
  std::atomic<bool> quit_{false};
  std::map<int, std::function<void()>> signalHandlers_;
  uint64_t seq_ = 0;
  std::vector<TTimer> timers_;
  std::vector<TWatch> watches_;
};

}  // namespace rv
