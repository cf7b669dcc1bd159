#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/MessageQueue.h"

namespace rv {

// The event loop of a vanectl command, on the main thread: it pumps the thread's message queue
// (where the receivers and the simulated memory deliver their events), watches extra
// descriptors (standard input), runs timers, and ends on SIGINT or SIGTERM.
//
// Construct it on the main thread before any other thread starts: it blocks SIGINT, SIGTERM and
// SIGHUP for the whole process (threads inherit the mask) and takes them through a signalfd,
// so no work ever runs in a signal handler.
class TMainLoop {
 public:
  TMainLoop();
  ~TMainLoop();
  TMainLoop(const TMainLoop&) = delete;
  TMainLoop& operator=(const TMainLoop&) = delete;

  // Calls `onReadable` whenever fd is readable, until it returns false.
  void Watch(int fd, std::function<bool()> onReadable);
  // Runs `fn` once, delayMs from now.
  void After(uint32_t delayMs, std::function<void()> fn);

  // Runs until a signal arrives or Quit() is called; returns the signal number (0 for Quit).
  int Run();
  void Quit();  // main thread

  const std::shared_ptr<TMessageQueue>& Queue() const { return queue_; }
  // Readable while an ending signal is pending: for waits outside the loop that must give way
  // to Ctrl-C (the signal stays pending for Run).
  int SignalFd() const { return signalFd_; }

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

  std::shared_ptr<TMessageQueue> queue_;
  int signalFd_ = -1;
  bool quit_ = false;
  uint64_t seq_ = 0;
  std::vector<TTimer> timers_;
  std::vector<TWatch> watches_;
};

}  // namespace rv
