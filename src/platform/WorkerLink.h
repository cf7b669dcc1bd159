#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/DetachableLink.h"
#include "platform/WakeEvent.h"

namespace rv {

// What a component and the worker thread of one connection share: the stop request and the
// wake-up of the worker's wait, the handshake of the worker's end, and the call gate through
// which the worker reaches the component. The receivers and the simulator adapter build their
// shared state on it, adding the fields their worker and component exchange.
//
// The worker holds the link (by shared_ptr) for its whole life and may outlive the component:
// the component waits for the worker only so long. The worker therefore reaches the component
// only through Gate (a pass per call); the component detaches the gate when it lets the worker
// go, which waits for a call in progress. After that the worker never touches the component.
//
// A call the worker makes into the component may close or destroy it (an event handler on the
// worker): the detach then happens inside the worker's own pass and does not wait for it, and
// the worker checks Gate.Attached() again after every handler it has called.
class TWorkerLink {
 public:
  TWorkerLink() = default;
  TWorkerLink(const TWorkerLink&) = delete;
  TWorkerLink& operator=(const TWorkerLink&) = delete;

  TWakeEvent Wake;  // signalled for a stop request or new work; the worker clears it

  // Component: asks the worker to end and wakes its wait. Any thread.
  void RequestStop();
  bool StopRequested() const { return Stop.load(); }

  // Worker: first thing it does on its own thread.
  void SetWorkerThread() { WorkerId.store(std::this_thread::get_id()); }
  bool OnWorkerThread() const { return WorkerId.load() == std::this_thread::get_id(); }

  // Worker: its last act. Wakes WaitWorkerEnded and whatever else waits on Changed for it.
  void MarkWorkerEnded();
  // Component: waits until the worker has ended, at most timeoutMs; true if it has. Does not
  // wait on the worker thread itself.
  bool WaitWorkerEnded(uint32_t timeoutMs);

  TCallGate Gate;  // the worker's way into the component

  std::mutex Mutex;  // guards the fields below and those a subclass adds
  std::condition_variable Changed;
  bool WorkerEnded = false;

 private:
  std::atomic<bool> Stop{false};
  std::atomic<std::thread::id> WorkerId{};
};

}  // namespace rv
