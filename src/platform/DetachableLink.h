#pragma once

#include <condition_variable>
#include <mutex>

namespace rv {

// A call gate between callers and the peer they call, for a peer that may go while its callers
// still run: a worker thread that outlives its owner's wait, a post still queued when its target
// is destroyed, a client thread left behind by its dispatcher.
//
// A caller passes the gate for each call (TCallGate::TPass, or TDetachableLink::With). The peer's
// owner detaches the gate before the peer goes: from then on no pass is granted, and Detach
// returns only once every call that had passed has left, so nothing reaches the peer afterwards.
// Several callers may pass at once, on any threads; the gate's lock is never held during a call.
//
// Re-entry from the called side: a call may lead the peer's side to detach the gate itself (an
// event handler that closes or destroys the component that called it). Detach on a thread that
// holds a pass of this gate does not wait for that thread's own passes (it would wait for
// itself); it still waits for the calls of every other thread. When such a call returns, the
// peer may be gone: a caller that goes on using the peer after one call passes the gate again
// (or checks Attached()) before the next.
class TCallGate {
 public:
  TCallGate() = default;
  TCallGate(const TCallGate&) = delete;
  TCallGate& operator=(const TCallGate&) = delete;

  // Holds the gate open for one call; false (and nothing held) once the gate is detached.
  // Scoped to one thread: the pass ends on the thread that took it.
  class TPass {
   public:
    explicit TPass(TCallGate& gate);
    ~TPass();
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;
    explicit operator bool() const { return Entered; }

   private:
    friend class TCallGate;
    TCallGate& Gate;
    TPass* const Outer;  // the pass this thread held before this one (any gate)
    const bool Entered;
  };

  // Any thread. Idempotent.
  void Detach();
  bool Attached() const;

 private:
  bool Enter();
  void Leave();

  mutable std::mutex Mutex;
  std::condition_variable Left;
  bool Detached = false;
  int InFlight = 0;
};

// A peer pointer behind a call gate: the one way a caller that may outlive the peer reaches it.
// Any thread.
template <class T>
class TDetachableLink {
 public:
  explicit TDetachableLink(T* peer) : Peer(peer) {}

  // Runs f(peer) inside one pass; false, without calling, once detached.
  template <class F>
  bool With(F&& f) {
    TCallGate::TPass pass(Gate);
    if (!pass || Peer == nullptr)
      return false;
    f(*Peer);
    return true;
  }

  // Waits for the calls in progress (see TCallGate); afterwards f is never called.
  void Detach() { Gate.Detach(); }
  bool Attached() const { return Gate.Attached(); }

 private:
  TCallGate Gate;
  T* const Peer;
};

}  // namespace rv
