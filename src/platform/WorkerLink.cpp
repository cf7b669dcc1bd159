/*
 * Pairs a stop request sent to the worker with a mutex-guarded end flag the component waits on.
 */
#include "platform/WorkerLink.h"

#include <chrono>

namespace rv {

void TWorkerLink::RequestStop() {
  Stop.store(true);
  Wake.Signal();
}

void TWorkerLink::MarkWorkerEnded() {
  std::lock_guard<std::mutex> lock(Mutex);
  WorkerEnded = true;
  Changed.notify_all();
}

bool TWorkerLink::WaitWorkerEnded(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(Mutex);
  // Waiting here would block the very thread that has to set the flag.
  if (OnWorkerThread())
    return WorkerEnded;
  return Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return WorkerEnded; });
}

}  // namespace rv
