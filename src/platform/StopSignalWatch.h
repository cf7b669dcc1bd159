#pragma once

#include <initializer_list>
#include <memory>
#include <stop_token>

#include "platform/SignalReader.h"

namespace rv {

// Turns a stop signal into a stop request while the thread that would handle it is busy with
// something long (a server host building its hub, which waits for adapters): for as long as
// the object lives, a thread of its own waits until one of the given signals is pending and then
// requests stop on Token(), once. The signals are those a TSignalReader of the program takes
// (blocked in every thread since start-up); the watch only looks, it never takes a signal, so
// the signal stays pending for that reader, which handles it as usual afterwards.
//
// Threads: made and destroyed on one thread; Token() from any. The destructor ends the watching
// thread and waits for it.
class TStopSignalWatch {
 public:
  // Watches a descriptor of its own for just these signals (a subset of the reader's).
  explicit TStopSignalWatch(std::initializer_list<int> stopSignals);
  // Watches `stopFd` instead (not owned, never read): a TSignalReader's descriptor.
  explicit TStopSignalWatch(int stopFd);
  ~TStopSignalWatch();
  TStopSignalWatch(const TStopSignalWatch&) = delete;
  TStopSignalWatch& operator=(const TStopSignalWatch&) = delete;

  std::stop_token Token() const { return stop_.get_token(); }

 private:
  class TWatchThread;
  void StartWatching(int fd);

  std::stop_source stop_;
  std::unique_ptr<TSignalReader> signals_;  // never taken from
  std::unique_ptr<TWatchThread> thread_;
};

}  // namespace rv
