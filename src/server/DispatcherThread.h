#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/NumberDisplayData.h"
#include "platform/DetachableLink.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace rv {

class TDispatcherThread;

// What a dispatcher reports when its queue is full and a call is dropped for it.
inline constexpr char kBacklogOverflow[] = "バックログのオーバーフロー";

// What a dispatcher reports to its creator (the hub, or the TCP dispatcher for its clients).
// Callbacks come from any thread: trace and error from the dispatcher's own thread, terminated
// from the thread that ends it. The listener does not own the dispatcher.
class IDispatcherEventListener {
 public:
  virtual void DispatcherTrace(TDispatcherThread* dispatcher, const std::string& message) = 0;
  virtual void DispatcherError(TDispatcherThread* dispatcher, const std::string& message) = 0;
  // Exactly once per dispatcher, after it has stopped using its queue and socket.
  virtual void DispatcherTerminated(TDispatcherThread* dispatcher) = 0;

 protected:
  ~IDispatcherEventListener() = default;
};

// Bounded FIFO of calls waiting for one dispatcher. Push and Pop may be called from any thread;
// the lock is held only for the list operation.
class TNumberDisplayDataQueue {
 public:
  explicit TNumberDisplayDataQueue(int32_t capacity);
  TNumberDisplayDataQueue(const TNumberDisplayDataQueue&) = delete;
  TNumberDisplayDataQueue& operator=(const TNumberDisplayDataQueue&) = delete;

  // False, and nothing queued, when the queue already holds Capacity entries.
  bool Push(const PNumberDisplayData& record);
  // Clears `record` first; false when the queue is empty.
  bool Pop(PNumberDisplayData& record);
  // Releases every queued record.
  void Clear();

  int32_t Capacity() const { return FCapacity; }
  int32_t Count() const;

 private:
  const int32_t FCapacity;
  mutable std::mutex Lock;
  std::deque<PNumberDisplayData> Items;
};

// Base of every server-side sender of calls: a worker thread with its own queue.
//
// Lifetime. A dispatcher is always held by std::shared_ptr (the creation routines of the
// subclasses return one) and launched (TThread::Launch), so its running thread holds a reference
// too; when Execute returns the thread releases the dispatcher's resources (queue, socket),
// reports DispatcherTerminated once and then drops that reference. An owner that keeps its
// shared_ptr may therefore call Dispatch, Terminate or DetachListener at any time, also after the
// end; they then do nothing. The object is freed with the last reference, on whichever thread that
// is.
//
// Waking. Dispatch and Terminate signal the dispatcher's wake event, which the subclass waits
// on together with its socket, so new work and stop requests are seen at once; the time slices
// of the waits are upper bounds only.
//
// An owner that stops waiting for a dispatcher's end (the hub after its 5-second wait) calls
// DetachListener before it frees itself: from then on the dispatcher calls nothing of the
// owner's, however late its thread ends.
class TDispatcherThread : public TThread {
 public:
  ~TDispatcherThread() override;

  // Any thread. Queues the record for this dispatcher; a full queue drops it and reports
  // "バックログのオーバーフロー". After the end the record is dropped silently.
  virtual void Dispatch(const PNumberDisplayData& record);

  // Any thread. Blocks while a callback to the listener is running on another thread (a
  // listener detaching from inside its own callback does not wait for it); afterwards none is
  // made.
  virtual void DetachListener();

  // Any thread: queues without reporting an overflow; false when the queue is full or the
  // dispatcher has ended. Wakes the dispatcher's thread.
  bool TryEnqueue(const PNumberDisplayData& record);

  // True once the thread has ended (DispatcherTerminated reported or about to be).
  bool Ended() const { return FEnded.load(std::memory_order_acquire); }

  // What the listener puts before this dispatcher's reports in its log: "(Multicast) ",
  // "(TCP) ", "[addr(port)] " for a TCP client. Fixed once constructed; any thread.
  virtual std::string LogPrefix() const { return std::string(); }

 protected:
  // stackSize 0 takes the platform default. Without a wake event (a dispatcher that is fed and
  // stopped by other means, and must not spend a descriptor on one) Wake() may not be used.
  TDispatcherThread(IDispatcherEventListener* listener, int32_t capacity, size_t stackSize = 0,
                    bool wakeEvent = true);

  // Dispatcher thread (or any thread): forwarded to the listener; exceptions are swallowed.
  // A trace the log center drops is not passed on (nor is its text made, for a literal).
  void ReportTrace(const std::string& message);
  void ReportTrace(const char* message);
  void ReportError(const std::string& message);
  // ReportError with "バックログのオーバーフロー".
  void ReportBacklogOverflow();

  // Dispatcher thread: the next queued record, false when none is waiting.
  bool NextRecord(PNumberDisplayData& record) { return Queue.Pop(record); }
  // Any thread: queues without waking anybody; false when the queue is full.
  bool QueueRecord(const PNumberDisplayData& record) { return Queue.Push(record); }
  bool QueueEmpty() const { return Queue.Count() == 0; }

  // Signalled by Dispatch and Terminate. The dispatcher thread clears it before draining its
  // queue, so no push is missed.
  TWakeEvent& Wake() { return *FWake; }

  // Runs on the dispatcher's thread after Execute, before DispatcherTerminated: close sockets
  // and stop using shared parts here. Must not throw.
  virtual void ReleaseResources() noexcept {}

  void TerminateRequested() override {
    if (FWake)
      FWake->Signal();
  }
  void DoTerminate() override;

 private:
  // Reports DispatcherTerminated unless it was reported already.
  void ReportTerminated() noexcept;
  template <class F>
  void CallListener(F&& f) noexcept;

  TNumberDisplayDataQueue Queue;
  std::unique_ptr<TWakeEvent> FWake;
  TDetachableLink<IDispatcherEventListener> Listener;
  std::atomic<bool> FEnded{false};
  std::atomic<bool> TerminatedReported{false};
};

}  // namespace rv
