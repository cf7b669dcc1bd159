#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace rv {

// The thread base of the system, after the classic component thread: created suspended, started
// once with Start(), asked to stop with Terminate() (a flag that Execute polls, plus the
// TerminateRequested() hook a subclass uses to wake its waits), and waited for with WaitFor().
//
// End of a thread: Execute returns (an exception escaping it is swallowed: subclasses catch
// and report their own), Finished() becomes true, DoTerminate() runs on the thread itself, and
// then, with FreeOnTerminate set, the thread deletes its object. A DoTerminate override may
// delete the object itself instead; nothing touches it afterwards.
//
// The destructor, run on another thread while the thread still runs, requests termination and
// waits for the thread to end; run on the thread itself (self-disposal), it detaches. That wait
// is only a last guard: by then the subclass's members are gone and its TerminateRequested is no
// longer called, so a subclass whose Execute waits on a member, or touches one, ends the thread
// itself first (Terminate, then WaitFor) before its own members go.
class TThread {
 public:
  // stackSize 0 takes the default of the platform; client threads of a busy server pass less.
  explicit TThread(size_t stackSize = 0);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();      // once; the thread that owns the object
  void Terminate();  // any thread
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  bool Started() const { return started_; }

  // Waits until the thread has run Execute and DoTerminate. Not for threads that dispose of
  // themselves (the object may be gone). The timed form returns false when the time ran out.
  void WaitFor();
  bool WaitFor(uint32_t timeoutMs);

  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }
  bool FreeOnTerminate() const { return freeOnTerminate_.load(); }
  bool IsCurrentThread() const;

 protected:
  virtual void Execute() = 0;
  // Runs on the thread after Execute has returned and Finished() is true.
  virtual void DoTerminate() {}
  // Runs on the terminating thread right after the flag is set; wake waits here.
  virtual void TerminateRequested() {}

 private:
  static void* ThreadProc(void* arg);

  size_t stackSize_;
  pthread_t handle_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool done_ = false;  // guarded by mutex_: Execute and DoTerminate have both returned
  std::atomic<bool> freeOnTerminate_{false};
  std::mutex mutex_;
  std::condition_variable finishedCv_;
};

}  // namespace rv
