/*
 * Hands calls from any thread to one dispatcher through a bounded, locked queue. Dispatch goes
 * through TryEnqueue, which pushes the record and then signals the wake event if there is one; a
 * refusal by a full queue is counted in the metrics and reported as an error.
 */
#include "server/DispatcherThread.h"

#include <utility>

#include "server/Metrics.h"

namespace rv {

// ---- TNumberDisplayDataQueue ----

TNumberDisplayDataQueue::TNumberDisplayDataQueue(int32_t capacity) : FCapacity(capacity) {}

bool TNumberDisplayDataQueue::Push(const PNumberDisplayData& record) {
  std::lock_guard<std::mutex> lock(Lock);
  // Compared as signed 64-bit values, so a capacity of zero or below refuses every record instead
  // of turning into a huge unsigned limit.
  if (static_cast<int64_t>(Items.size()) >= FCapacity)
    return false;
  Items.push_back(record);
  return true;
}

bool TNumberDisplayDataQueue::Pop(PNumberDisplayData& record) {
  // Done before locking, so the caller's previous record is released outside the lock.
  record.reset();
  std::lock_guard<std::mutex> lock(Lock);
  if (Items.empty())
    return false;
  record = std::move(Items.front());
  Items.pop_front();
  return true;
}

void TNumberDisplayDataQueue::Clear() {
  std::deque<PNumberDisplayData> dropped;
  {
    std::lock_guard<std::mutex> lock(Lock);
    dropped.swap(Items);
  }
  // The records are released here, outside the lock.
}

int32_t TNumberDisplayDataQueue::Count() const {
  std::lock_guard<std::mutex> lock(Lock);
  return static_cast<int32_t>(Items.size());
}

// ---- TDispatcherThread ----

TDispatcherThread::TDispatcherThread(IDispatcherEventListener* listener, int32_t capacity,
                                     size_t stackSize, bool wakeEvent)
    : TDispatchWorker(listener, stackSize, wakeEvent), Queue(capacity) {}

TDispatcherThread::~TDispatcherThread() {
  // A dispatcher that never ran (its creation failed after construction) drops its queue here;
  // the worker reports its end.
  Queue.Clear();
}

void TDispatcherThread::Dispatch(const PNumberDisplayData& record) {
  if (Ended())
    return;
  // Ended() is asked again because TryEnqueue also fails when the dispatcher ends in between,
  // which is no overflow.
  if (!TryEnqueue(record) && !Ended())
    ReportBacklogOverflow();
}

void TDispatcherThread::ReportBacklogOverflow() {
  ServerMetrics().BacklogOverflow();
  ReportError(kBacklogOverflow);
}

bool TDispatcherThread::TryEnqueue(const PNumberDisplayData& record) {
  if (Ended() || !Queue.Push(record))
    return false;
  // Signalled after the push, so the woken thread finds the record in the queue.
  if (HasWake())
    Wake().Signal();
  return true;
}

}  // namespace rv
