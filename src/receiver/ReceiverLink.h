#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/DetachableLink.h"
#include "platform/WakeEvent.h"

namespace rv {

// What a receiver component and the worker thread of one open connection share. Internal to
// the receiver library.
//
// The worker holds the link (by shared_ptr) for its whole life and may outlive the component:
// Close waits for the worker only so long. The worker therefore reaches the component only
// through Gate (a pass per call); the component detaches the gate when it lets the worker go,
// which waits for a call in progress. After that the worker never touches the component.
//
// A call the worker makes into the component may close or destroy it (an event handler on the
// worker): the detach then happens inside the worker's own pass and does not wait for it, and
// the worker checks Gate.Attached() again after every handler it has called.
class TReceiverLink {
 public:
  TReceiverLink() = default;
  TReceiverLink(const TReceiverLink&) = delete;
  TReceiverLink& operator=(const TReceiverLink&) = delete;

  TWakeEvent Wake;  // signalled for a stop request or new work; the worker clears it

  // Component: asks the worker to end and wakes its wait. Any thread.
  void RequestStop() {
    Stop.store(true);
    Wake.Signal();
  }
  bool StopRequested() const { return Stop.load(); }

  // Worker: first thing it does on its own thread.
  void SetWorkerThread() { WorkerId.store(std::this_thread::get_id()); }
  bool OnWorkerThread() const { return WorkerId.load() == std::this_thread::get_id(); }

  // Worker: its last act. Wakes Close and waiting memory operations.
  void MarkWorkerEnded() {
    std::lock_guard<std::mutex> lock(Mutex);
    WorkerEnded = true;
    Changed.notify_all();
  }
  // Component: waits until the worker has ended, at most timeoutMs; true if it has. Does not
  // wait on the worker thread itself.
  bool WaitWorkerEnded(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(Mutex);
    if (OnWorkerThread())
      return WorkerEnded;
    return Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return WorkerEnded; });
  }

  TCallGate Gate;  // the worker's way into the component

  std::mutex Mutex;  // guards the fields below and those a subclass adds
  std::condition_variable Changed;
  bool WorkerEnded = false;

 private:
  std::atomic<bool> Stop{false};
  std::atomic<std::thread::id> WorkerId{};
};

}  // namespace rv
