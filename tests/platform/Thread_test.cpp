/*
 * Checks the life of a TThread: it is created suspended, runs after Start, and ends when Execute
 * returns, which Terminate can bring about. The second half covers Launch, where the running
 * thread holds a shared reference to its own object, so the object is freed by whoever lets go
 * last, the thread or its owner.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/WakeEvent.h"

namespace rv {
namespace {

// Waits on a wake event so that Terminate ends it at once.
class TWaiter : public TThread {
 public:
  // The thread must end here, while wake_ and this class's overrides still exist; by the base
  // destructor they are gone.
  ~TWaiter() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> doTerminateCalls{0};

 protected:
  void Execute() override {
    while (!Terminated())
      wake_.Wait(10000);
  }
  void DoTerminate() override { ++doTerminateCalls; }
  // Without the signal, Execute would notice the request only when its current wait of 10000 runs
  // out.
  void TerminateRequested() override { wake_.Signal(); }

 private:
  TWakeEvent wake_;
};

TEST(Thread, StartsSuspendedAndEndsOnTerminate) {
  TWaiter t;
  EXPECT_FALSE(t.Started());
  t.Start();
  EXPECT_FALSE(t.WaitFor(20));
  t.Terminate();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  // DoTerminate has run, exactly once, by the time WaitFor returns.
  EXPECT_EQ(t.doTerminateCalls, 1);
}

// A one-way flag between threads. As the flag is kept, a Set that comes before Wait is not lost.
struct TSignal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard<std::mutex> l(m);
    set = true;
    // Notified under the lock, so a waiter cannot return and destroy the signal while it is still
    // in use here.
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return set; });
  }
};

// Records on which thread its object was freed.
class TLaunched : public TThread {
 public:
  explicit TLaunched(TSignal& gone, bool& freedOnOwnThread, bool raise)
      : TThread(64 * 1024), gone_(gone), freedOnOwnThread_(freedOnOwnThread), raise_(raise) {}
  ~TLaunched() override {
    // Written before Set, so that a test woken by the signal reads the final value.
    freedOnOwnThread_ = IsCurrentThread();
    gone_.Set();
  }

 protected:
  void Execute() override {
    if (raise_)
      throw 42;  // an escaping exception must not end the process
  }

 private:
  TSignal& gone_;
  bool& freedOnOwnThread_;
  bool raise_;
};

TEST(Thread, LaunchedWithItsOnlyReferenceItFreesItselfOnItsOwnThread) {
  TSignal gone;
  bool freedOnOwnThread = false;
  // The temporary is the only reference and passes to the thread. Execute also throws here, so the
  // object must be freed even after that.
  TThread::Launch(std::make_shared<TLaunched>(gone, freedOnOwnThread, true));
  gone.Wait();
  EXPECT_TRUE(freedOnOwnThread);
}

TEST(Thread, LaunchedItLivesUntilItsOwnerHasLetGoToo) {
  TSignal gone;
  // Starts as true, so the false expected at the end can come only from the destructor.
  bool freedOnOwnThread = true;
  auto t = std::make_shared<TLaunched>(gone, freedOnOwnThread, false);
  TThread::Launch(t);
  t->WaitFor();
  EXPECT_TRUE(t->Finished());
  // The thread drops its reference right after the end that WaitFor saw.
  while (t.use_count() > 1)
    std::this_thread::yield();
  {
    std::lock_guard<std::mutex> l(gone.m);
    EXPECT_FALSE(gone.set);
  }
  t.reset();
  // The thread let go first, so this reset freed the object on the test's thread.
  EXPECT_TRUE(gone.set);
  EXPECT_FALSE(freedOnOwnThread);
}

}  // namespace
}  // namespace rv
