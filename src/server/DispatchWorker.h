#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "common/NumberDisplayData.h"
#include "platform/DetachableLink.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace rv {

class TDispatchWorker;
class TPhonebookFile;

// What a dispatcher reports to its creator (the hub, or the TCP dispatcher for its clients).
// Callbacks come from any thread: trace and error from the dispatcher's own thread, terminated
// from the thread that ends it. The listener does not own the dispatcher.
class IDispatcherEventListener {
 public:
  virtual void DispatcherTrace(TDispatchWorker* dispatcher, const std::string& message) = 0;
  virtual void DispatcherError(TDispatchWorker* dispatcher, const std::string& message) = 0;
  // Exactly once per dispatcher, after it has stopped using its queue and socket.
  virtual void DispatcherTerminated(TDispatchWorker* dispatcher) = 0;

 protected:
  ~IDispatcherEventListener() = default;
};

// Base of every server-side sender of calls: a worker thread that reports to a listener it may
// be cut off from. How calls reach it is the subclass's business (TDispatcherThread queues them).
//
// Lifetime. A dispatcher is always held by std::shared_ptr (the creation routines of the
// subclasses return one) and launched (TThread::Launch), so its running thread holds a reference
// too; when Execute returns the thread releases the dispatcher's resources (queue, socket),
// reports DispatcherTerminated once and then drops that reference. An owner that keeps its
// shared_ptr may therefore call Dispatch, Terminate or DetachListener at any time, also after the
// end; they then do nothing. The object is freed with the last reference, on whichever thread that
// is.
//
// Waking. A worker with a wake event has it signalled by Terminate (and by whatever hands it
// work); the subclass waits on it together with its socket, so stop requests are seen at once.
//
// An owner that stops waiting for a dispatcher's end (the hub after its wait) calls
// DetachListener before it frees itself: from then on the dispatcher calls nothing of the
// owner's, however late its thread ends.
class TDispatchWorker : public TThread {
 public:
  ~TDispatchWorker() override;

  // Any thread. Hands a call to this dispatcher; after the end it is dropped silently.
  virtual void Dispatch(const PNumberDisplayData& record) = 0;

  // Any thread. Blocks while a callback to the listener is running on another thread (a
  // listener detaching from inside its own callback does not wait for it); afterwards none is
  // made.
  virtual void DetachListener();

  // True once the thread has ended (DispatcherTerminated reported or about to be).
  bool Ended() const { return FEnded.load(std::memory_order_acquire); }

  // What the listener puts before this dispatcher's reports in its log: "(Multicast) ",
  // "(TCP) ", "[addr(port)] " for a TCP client. Fixed once constructed; any thread.
  virtual std::string LogPrefix() const { return std::string(); }

 protected:
  // stackSize 0 takes the platform default. Without a wake event (a dispatcher that is fed and
  // stopped by other means, and must not spend a descriptor on one) Wake() may not be used.
  TDispatchWorker(IDispatcherEventListener* listener, size_t stackSize, bool wakeEvent);

  // Dispatcher thread (or any thread): forwarded to the listener; exceptions are swallowed.
  // A trace the log center drops is not passed on (nor is its text made, for a literal).
  void ReportTrace(const std::string& message);
  void ReportTrace(const char* message);
  void ReportError(const std::string& message);

  // Dispatcher thread. Reads the phonebook again if its file changed and reports what it holds
  // (each problem as an error, its summary as a trace) or why it cannot be used; null: none in
  // use, nothing done.
  void RefreshPhonebook(TPhonebookFile* phonebook);
  // The name shown for the call (ShownCallerName of common/Phonebook.h), after RefreshPhonebook.
  std::string CallerName(TPhonebookFile* phonebook, const INumberDisplayData& record);
  // Inside a catch block only: ReportError with the text of the exception being handled (an
  // EError's message, any other exception's what(), "unknown error" for the rest). For the
  // thread body's last catch, so that nothing escapes it unreported.
  void ReportCaught() noexcept;

  // Signalled by Terminate and by the subclass's hand-over of work.
  TWakeEvent& Wake() { return *FWake; }
  bool HasWake() const { return FWake != nullptr; }

  // Runs on the dispatcher's thread after Execute, before DispatcherTerminated: close sockets
  // and stop using shared parts here. Must not throw.
  virtual void ReleaseResources() noexcept {}
  // Runs after ReleaseResources: drops the work still waiting (the queue of a queueing
  // dispatcher). Must not throw.
  virtual void DropPendingWork() noexcept {}

  void TerminateRequested() override {
    if (FWake)
      FWake->Signal();
  }
  void DoTerminate() override;

  // Reports DispatcherTerminated unless it was reported already; marks the end first.
  void ReportTerminated() noexcept;

 private:
  template <class F>
  void CallListener(F&& f) noexcept;

  std::unique_ptr<TWakeEvent> FWake;
  TDetachableLink<IDispatcherEventListener> Listener;
  std::atomic<bool> FEnded{false};
  std::atomic<bool> TerminatedReported{false};
};

}  // namespace rv
