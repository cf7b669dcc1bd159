#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/NumberDisplayData.h"
#include "server/DispatchWorker.h"

namespace rv {

// What a dispatcher reports when its queue is full and a call is dropped for it.
inline constexpr char kBacklogOverflow[] = "バックログのオーバーフロー";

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

// A dispatcher that queues the calls handed to it: a worker with its own bounded queue (its
// backlog). Dispatch queues and wakes the thread; a full queue drops the call for this dispatcher
// alone and reports "バックログのオーバーフロー". Calls still queued at the end are dropped unsent.
//
// Waking. Dispatch and Terminate signal the dispatcher's wake event (when it has one), which the
// subclass waits on together with its socket, so new work and stop requests are seen at once;
// the time slices of the waits are upper bounds only.
class TDispatcherThread : public TDispatchWorker {
 public:
  ~TDispatcherThread() override;

  // Any thread. Queues the record for this dispatcher; a full queue drops it and reports
  // "バックログのオーバーフロー". After the end the record is dropped silently.
  void Dispatch(const PNumberDisplayData& record) override;

  // Any thread: queues without reporting an overflow; false when the queue is full or the
  // dispatcher has ended. Wakes the dispatcher's thread.
  bool TryEnqueue(const PNumberDisplayData& record);

 protected:
  // `capacity`: the backlog. stackSize 0 takes the platform default. Without a wake event (a
  // dispatcher that is fed and stopped by other means, and must not spend a descriptor on one)
  // Wake() may not be used.
  TDispatcherThread(IDispatcherEventListener* listener, int32_t capacity, size_t stackSize = 0,
                    bool wakeEvent = true);

  // ReportError with "バックログのオーバーフロー".
  void ReportBacklogOverflow();

  // Dispatcher thread: the next queued record, false when none is waiting.
  bool NextRecord(PNumberDisplayData& record) { return Queue.Pop(record); }
  // Any thread: queues without waking anybody; false when the queue is full.
  bool QueueRecord(const PNumberDisplayData& record) { return Queue.Push(record); }
  bool QueueEmpty() const { return Queue.Count() == 0; }

  void DropPendingWork() noexcept override { Queue.Clear(); }

 private:
  TNumberDisplayDataQueue Queue;
};

}  // namespace rv
