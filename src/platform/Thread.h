#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace rv {

// The thread base of the system, after the classic component thread: created suspended, started
// once, asked to stop with Terminate() (a flag that Execute polls, plus the TerminateRequested()
// hook a subclass uses to wake its waits), and waited for with WaitFor().
//
// End of a thread: Execute returns (an exception escaping it is swallowed: subclasses catch
// and report their own), Finished() becomes true, DoTerminate() runs on the thread itself, and
// WaitFor returns.
//
// Lifetime: two ways, chosen by how the thread is started.
//  - Start(): the owner always waits for the thread (holds it as a member or a unique_ptr). The
//    destructor, run while the thread still runs, requests termination and waits for it. That
//    wait is only a last guard: by then the subclass's members are gone and its
//    TerminateRequested is no longer called, so a subclass whose Execute waits on a member, or
//    touches one, ends the thread itself first (Terminate, then WaitFor) before its members go.
//  - Launch(thread): for a thread that may outlive its owner's wait, or that nobody waits for.
//    The object is held by std::shared_ptr and the running thread holds one of the references
//    until it has ended (after DoTerminate). The object is freed with the last reference, on
//    whichever thread drops it; passing the only reference makes a thread that frees itself when
//    it ends. Whatever such a thread reaches beyond its object (a component, a listener) it
//    reaches through a detachable link.
class TThread {
 public:
  // stackSize 0 takes the default of the platform; client threads of a busy server pass less.
  explicit TThread(size_t stackSize = 0);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();  // once; the thread that owns the object
  // Starts `thread` (once), which keeps a reference to itself until it has ended. On failure
  // throws, and the reference is dropped.
  static void Launch(std::shared_ptr<TThread> thread);
  void Terminate();  // any thread
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  bool Started() const { return started_; }

  // Waits until the thread has run Execute and DoTerminate; a launched thread only for a holder
  // of a reference. The timed form returns false when the time ran out.
  void WaitFor();
  bool WaitFor(uint32_t timeoutMs);

  bool IsCurrentThread() const;

 protected:
  virtual void Execute() = 0;
  // Runs on the thread after Execute has returned and Finished() is true.
  virtual void DoTerminate() {}
  // Runs on the terminating thread right after the flag is set; wake waits here.
  virtual void TerminateRequested() {}

 private:
  struct TStart;
  void Create(TStart* start);
  static void* ThreadProc(void* arg);

  size_t stackSize_;
  pthread_t handle_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool done_ = false;  // guarded by mutex_: Execute and DoTerminate have both returned
  std::mutex mutex_;
  std::condition_variable finishedCv_;
};

}  // namespace rv
