#pragma once

#include <initializer_list>
#include <memory>
#include <stop_token>

namespace rv {

// Turns a stop signal into a stop request while the thread that would handle it is busy with
// something long (a server host building its hub, which waits for adapters): for as long as
// the object lives, a thread of its own waits until one of the given signals is pending and then
// requests stop on Token(), once. The signals must be blocked in every thread (the main loop
// blocks them at start-up); the watch only looks, it never takes a signal, so the signal stays
// pending for the main loop, which handles it as usual afterwards.
//
// Threads: made and destroyed on one thread; Token() from any. The destructor ends the watching
// thread and waits for it.
class TStopSignalWatch {
 public:
  explicit TStopSignalWatch(std::initializer_list<int> stopSignals);
  // Watches `stopFd` instead (not owned, never read): a descriptor that becomes readable when
  // a stop signal has come, such as the pipe a signal handler writes to.
  explicit TStopSignalWatch(int stopFd);
  ~TStopSignalWatch();
  TStopSignalWatch(const TStopSignalWatch&) = delete;
  TStopSignalWatch& operator=(const TStopSignalWatch&) = delete;

  std::stop_token Token() const { return stop_.get_token(); }

 private:
  class TWatchThread;
  void StartWatching(int fd);

  std::stop_source stop_;
  int signalFd_ = -1;  // readable while one of the signals is pending; never read; owned
  std::unique_ptr<TWatchThread> thread_;
};

}  // namespace rv
