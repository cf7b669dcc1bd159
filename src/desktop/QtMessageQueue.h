#pragma once

// The main thread's message queue of a windowed program, carried by the Qt event loop.
//
// A windowed program creates one TQtMessageQueue on its main thread right after its
// QApplication, before any component that posts (the hub, the receiver components, the
// simulator server). From then on a post from any thread is handled on the main thread, in the
// order of posting, by the event loop itself: every post schedules one queued call that pumps
// the queue (at most one such call is outstanding at a time), so nothing polls and an idle
// program sleeps.
//
// Threads: construct and destroy on the main thread; posts come from any thread.

#include <memory>

namespace rv {

class TMessageQueue;

class TQtMessageQueue {
 public:
  // Main thread, with the QApplication alive. Takes the calling thread's queue (creating and
  // installing one if there is none) and hooks it to the event loop; posts already waiting are
  // handled as soon as the loop runs.
  TQtMessageQueue();
  // Main thread. Unhooks the queue from the event loop and removes it from the thread; posts
  // still queued are never run and go with the queue's last owner.
  ~TQtMessageQueue();
  TQtMessageQueue(const TQtMessageQueue&) = delete;
  TQtMessageQueue& operator=(const TQtMessageQueue&) = delete;

  const std::shared_ptr<TMessageQueue>& Queue() const { return queue_; }

 private:
  struct TCarrier;
  std::shared_ptr<TMessageQueue> queue_;
  std::shared_ptr<TCarrier> carrier_;
};

}  // namespace rv
