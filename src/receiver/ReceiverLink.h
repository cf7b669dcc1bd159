#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/WakeEvent.h"

namespace rv {

// What a receiver component and the worker thread of one open connection share. Internal to
// the receiver library.
//
// The worker holds the link (by shared_ptr) for its whole life and may outlive the component:
// Close waits for the worker only so long. The worker therefore reaches the component only
// inside a call gate (TLinkGate): entering fails once Detached is set, and Detach waits until
// no call that entered is still running. After Detach the worker never touches the component.
//
// A call the worker makes into the component may close or destroy it (an event handler on the
// worker). Detach on the worker thread itself therefore does not wait, and the worker checks
// Attached() again after every handler it has called.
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

  bool Enter() {
    std::lock_guard<std::mutex> lock(Mutex);
    if (Detached)
      return false;
    ++InFlight;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(Mutex);
    --InFlight;
    Changed.notify_all();
  }
  bool Attached() {
    std::lock_guard<std::mutex> lock(Mutex);
    return !Detached;
  }
  // Component: from now on the worker leaves the component alone.
  void Detach() {
    std::unique_lock<std::mutex> lock(Mutex);
    Detached = true;
    if (!OnWorkerThread())
      Changed.wait(lock, [this] { return InFlight == 0; });
  }

  std::mutex Mutex;  // guards the fields below and those a subclass adds
  std::condition_variable Changed;
  bool WorkerEnded = false;

 private:
  std::atomic<bool> Stop{false};
  std::atomic<std::thread::id> WorkerId{};
  bool Detached = false;
  int InFlight = 0;
};

// Holds the gate open for one call of the worker into the component.
class TLinkGate {
 public:
  explicit TLinkGate(TReceiverLink& link) : Link(link), Entered(link.Enter()) {}
  ~TLinkGate() {
    if (Entered)
      Link.Leave();
  }
  TLinkGate(const TLinkGate&) = delete;
  TLinkGate& operator=(const TLinkGate&) = delete;
  explicit operator bool() const { return Entered; }

 private:
  TReceiverLink& Link;
  bool Entered;
};

}  // namespace rv
