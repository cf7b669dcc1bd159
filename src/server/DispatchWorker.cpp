/*
 * Carries a worker's reports to its listener through a link that can be cut, and reports the
 * worker's end once. Traces, errors and the end all pass through CallListener, which lets no
 * exception out. When the thread ends, DoTerminate marks the end, frees the subclass's resources,
 * drops waiting work and only then tells the listener. The phonebook helpers report over the same
 * path.
 */
#include "server/DispatchWorker.h"

#include "common/Phonebook.h"

#include <exception>
#include <utility>

#include "common/Logger.h"

namespace rv {

TDispatchWorker::TDispatchWorker(IDispatcherEventListener* listener, size_t stackSize,
                                 bool wakeEvent)
    : TThread(stackSize),
      FWake(wakeEvent ? std::make_unique<TWakeEvent>() : nullptr),
      Listener(listener) {}

TDispatchWorker::~TDispatchWorker() {
  // A dispatcher that never ran (its creation failed after construction) ends here.
  ReportTerminated();
}

void TDispatchWorker::DetachListener() {
  Listener.Detach();
}

// A listener's failure never disturbs the dispatcher: what a callback raises is dropped.
template <class F>
void TDispatchWorker::CallListener(F&& f) noexcept {
  try {
    Listener.With(std::forward<F>(f));
  } catch (...) {
  }
}

void TDispatchWorker::ReportTrace(const std::string& message) {
  if (!GlobalLoggerCenter().Wants(lvTrace))
    return;
  CallListener([&](IDispatcherEventListener& l) { l.DispatcherTrace(this, message); });
}

void TDispatchWorker::ReportTrace(const char* message) {
  if (GlobalLoggerCenter().Wants(lvTrace))
    ReportTrace(std::string(message));
}

void TDispatchWorker::ReportError(const std::string& message) {
  CallListener([&](IDispatcherEventListener& l) { l.DispatcherError(this, message); });
}

void TDispatchWorker::ReportCaught() noexcept {
  std::string text;
  try {
    try {
      // Rethrows the exception being handled to learn its type; with none in flight this would end
      // the process. The outer try is needed because copying the text can itself throw, and
      // nothing may leave a noexcept function.
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown error";
    }
    ReportError(text);
  } catch (...) {
    // Out of memory for the text: nothing is left to report it with.
  }
}

void TDispatchWorker::ReportTerminated() noexcept {
  FEnded.store(true, std::memory_order_release);
  // Both DoTerminate and the destructor come here; the exchange lets only the first of them
  // report.
  if (TerminatedReported.exchange(true))
    return;
  CallListener([&](IDispatcherEventListener& l) { l.DispatcherTerminated(this); });
}

void TDispatchWorker::DoTerminate() {
  // Marked before the queue is emptied, so that a Dispatch that tests Ended() already turns new
  // calls away while the cleanup runs.
  FEnded.store(true, std::memory_order_release);
  ReleaseResources();
  DropPendingWork();
  ReportTerminated();
}

void TDispatchWorker::RefreshPhonebook(TPhonebookFile* phonebook) {
  // Reports only when Refresh returns true, so a lookup for each call does not repeat the same
  // lines.
  if (phonebook && phonebook->Refresh()) {
    const TPhonebookRefreshReport report = DescribePhonebookRefresh(*phonebook);
    for (const std::string& error : report.Errors)
      ReportError(error);
    if (!report.Trace.empty())
      ReportTrace(report.Trace);
  }
}

std::string TDispatchWorker::CallerName(TPhonebookFile* phonebook,
                                        const INumberDisplayData& record) {
  // Must come before Book() is read, so that the name is taken from the refreshed phonebook.
  RefreshPhonebook(phonebook);
  return ShownCallerName(phonebook ? &phonebook->Book() : nullptr, record);
}

}  // namespace rv
