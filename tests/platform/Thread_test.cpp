#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/WakeEvent.h"

namespace rv {
namespace {

// Waits on a wake event so that Terminate ends it at once.
class TWaiter : public TThread {
 public:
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
  EXPECT_EQ(t.doTerminateCalls, 1);
}

struct TSignal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard<std::mutex> l(m);
    set = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return set; });
  }
};

class TSelfFreeing : public TThread {
 public:
  explicit TSelfFreeing(TSignal& gone) : TThread(64 * 1024), gone_(gone) {
    SetFreeOnTerminate(true);
  }
  ~TSelfFreeing() override { gone_.Set(); }

 protected:
  void Execute() override { throw 42; }  // an escaping exception must not end the process

 private:
  TSignal& gone_;
};

TEST(Thread, FreeOnTerminateDeletesTheObjectOnItsOwnThread) {
  TSignal gone;
  (new TSelfFreeing(gone))->Start();
  gone.Wait();
}

class TDisposer : public TThread {
 public:
  explicit TDisposer(TSignal& gone) : gone_(gone) {}
  ~TDisposer() override { gone_.Set(); }

 protected:
  void Execute() override {}
  void DoTerminate() override { delete this; }

 private:
  TSignal& gone_;
};

TEST(Thread, DoTerminateMayDisposeOfTheObject) {
  TSignal gone;
  (new TDisposer(gone))->Start();
  gone.Wait();
}

}  // namespace
}  // namespace rv
