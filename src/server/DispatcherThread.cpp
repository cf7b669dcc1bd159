/*
 * Hands calls from other threads to one worker thread through a bounded queue, and passes the
 * worker's reports to a listener that can be detached. Dispatch goes through TryEnqueue, which
 * pushes and then signals the wake event. DoTerminate ends the work in a fixed order, and the
 * destructor does the same for a thread that never ran.
 */
#include "server/DispatcherThread.h"

#include <utility>

#include "common/Logger.h"

namespace rv {

// ---- TNumberDisplayDataQueue ----

TNumberDisplayDataQueue::TNumberDisplayDataQueue(int32_t capacity) : FCapacity(capacity) {}

bool TNumberDisplayDataQueue::Push(const PNumberDisplayData& record) {
  std::lock_guard<std::mutex> lock(Lock);
  // Compared as signed 64-bit values, so a capacity of zero or less refuses every record. With
  // capacity 2, a third push fails until Pop or Clear makes room.
  if (static_cast<int64_t>(Items.size()) >= FCapacity)
    return false;
  Items.push_back(record);
  return true;
}

bool TNumberDisplayDataQueue::Pop(PNumberDisplayData& record) {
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
    : TThread(stackSize),
      Queue(capacity),
      FWake(wakeEvent ? std::make_unique<TWakeEvent>() : nullptr),
      Listener(listener) {}

TDispatcherThread::~TDispatcherThread() {
  // A dispatcher that never ran (its creation failed after construction) ends here.
  FEnded.store(true, std::memory_order_release);
  Queue.Clear();
  ReportTerminated();
}

void TDispatcherThread::Dispatch(const PNumberDisplayData& record) {
  if (Ended())
    return;
  // Ended is asked again because the thread may end between the two checks; a record refused for
  // that reason is not an overflow.
  if (!TryEnqueue(record) && !Ended())
    ReportBacklogOverflow();
}

void TDispatcherThread::ReportBacklogOverflow() {
  ReportError(kBacklogOverflow);
}

bool TDispatcherThread::TryEnqueue(const PNumberDisplayData& record) {
  if (Ended() || !Queue.Push(record))
    return false;
  // Signalled after the push: a worker woken earlier could find the queue empty and go back to
  // waiting.
  if (FWake)
    FWake->Signal();
  return true;
}

void TDispatcherThread::DetachListener() {
  Listener.Detach();
}

// A listener's failure never disturbs the dispatcher: what a callback raises is dropped.
template <class F>
void TDispatcherThread::CallListener(F&& f) noexcept {
  try {
    Listener.With(std::forward<F>(f));
  } catch (...) {
  }
}

void TDispatcherThread::ReportTrace(const std::string& message) {
  if (!GlobalLoggerCenter().Wants(lvTrace))
    return;
  CallListener([&](IDispatcherEventListener& l) { l.DispatcherTrace(this, message); });
}

void TDispatcherThread::ReportTrace(const char* message) {
  if (GlobalLoggerCenter().Wants(lvTrace))
    ReportTrace(std::string(message));
}

void TDispatcherThread::ReportError(const std::string& message) {
  CallListener([&](IDispatcherEventListener& l) { l.DispatcherError(this, message); });
}

void TDispatcherThread::ReportTerminated() noexcept {
  // The exchange lets one caller through, so the destructor does not repeat the report made by
  // DoTerminate.
  if (TerminatedReported.exchange(true))
    return;
  CallListener([&](IDispatcherEventListener& l) { l.DispatcherTerminated(this); });
}

void TDispatcherThread::DoTerminate() {
  // Set first, so new records are refused before the queue is cleared. A push already past its
  // Ended check may still land after Clear; the destructor releases that record.
  FEnded.store(true, std::memory_order_release);
  ReleaseResources();
  Queue.Clear();
  ReportTerminated();
}

}  // namespace rv
