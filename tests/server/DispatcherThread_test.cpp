#include "server/DispatcherThread.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "DispatchTestSupport.h"
#include "support/LogCenter.h"

namespace rv {
namespace {

using test::TRecordingListener;
using test::WaitUntil;

PNumberDisplayData Call(int minute) {
  return MakeNumberDisplayData(0, 2026, 12, 16, 3, 10, minute, ntValidNumber, "0312345678");
}

// A dispatcher that does not drain its queue: it runs until terminated, or until the test lets
// it return by itself.
class TIdleDispatcher final : public TDispatcherThread {
 public:
  static std::shared_ptr<TIdleDispatcher> Create(IDispatcherEventListener* l, int32_t capacity) {
    std::shared_ptr<TIdleDispatcher> d(new TIdleDispatcher(l, capacity));
    TThread::Launch(d);
    return d;
  }
  // Lets Execute return by itself. The caller keeps its reference meanwhile.
  void EndByItself() {
    // The flag must be set before the signal. In the other order the thread could wake, find no
    // flag, clear the signal and then sleep for good.
    EndNow = true;
    Wake().Signal();
  }
  void Trace(const std::string& m) { ReportTrace(m); }

 private:
  TIdleDispatcher(IDispatcherEventListener* l, int32_t capacity) : TDispatcherThread(l, capacity) {}
  void Execute() override {
    while (!Terminated() && !EndNow) {
      Wake().Wait(-1);
      if (EndNow)
        break;
      if (Terminated())
        break;
      // A signal that comes between the checks above and this clear is wiped, but EndNow was set
      // before it, so the loop condition still sees it.
      Wake().Clear();
    }
  }
  std::atomic<bool> EndNow{false};
};

TEST(NumberDisplayDataQueue, RefusesBeyondCapacityAndPopsInOrder) {
  TNumberDisplayDataQueue q(1);
  EXPECT_TRUE(q.Push(Call(1)));
  EXPECT_FALSE(q.Push(Call(2)));
  PNumberDisplayData out;
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out->Minute(), 1);
  // Popping call 1 freed the only place, so call 3 fits; call 2 was refused and must not turn up.
  EXPECT_TRUE(q.Push(Call(3)));
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out->Minute(), 3);
  // An empty queue clears the output.
  EXPECT_FALSE(q.Pop(out));
  EXPECT_EQ(out, nullptr);
}

// What the dispatchers report passes the log center's levels, as the program starts with them.
class DispatcherThread : public test::TLogCenterTest {};

TEST_F(DispatcherThread, FullQueueReportsOverflowAndDropsTheCall) {
  TRecordingListener listener;
  auto d = TIdleDispatcher::Create(&listener, 1);
  d->Dispatch(Call(1));
  EXPECT_FALSE(listener.HasError("バックログのオーバーフロー"));
  d->Dispatch(Call(2));
  EXPECT_TRUE(listener.HasError("バックログのオーバーフロー"));
  d->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return listener.TerminatedOf(d.get()) == 1; }));
}

TEST_F(DispatcherThread, EndingReleasesQueuedRecordsOnceAndReportsTerminatedOnce) {
  TRecordingListener listener;
  auto d = TIdleDispatcher::Create(&listener, 5);
  std::weak_ptr<const INumberDisplayData> watched;
  {
    PNumberDisplayData a = Call(1);
    watched = a;
    d->Dispatch(a);
    d->Dispatch(Call(2));
  }
  EXPECT_FALSE(watched.expired());  // the queue holds it
  TDispatchWorker* raw = d.get();
  d->EndByItself();
  ASSERT_TRUE(WaitUntil([&] { return listener.TerminatedOf(raw) == 1; }));
  EXPECT_TRUE(watched.expired());
  // Owner calls after the end do nothing and report nothing more.
  d->Dispatch(Call(3));
  d->Terminate();
  EXPECT_TRUE(d->Ended());
  EXPECT_EQ(listener.ErrorsCopy().size(), 0u);
  d.reset();
  EXPECT_EQ(listener.TerminatedOf(raw), 1);
}

// Returns from Execute when a gate that the test shares with it opens.
class TGatedDispatcher final : public TDispatcherThread {
 public:
  static std::shared_ptr<TGatedDispatcher> Create(IDispatcherEventListener* l,
                                                  std::shared_ptr<TWakeEvent> gate) {
    std::shared_ptr<TGatedDispatcher> d(new TGatedDispatcher(l, std::move(gate)));
    TThread::Launch(d);
    return d;
  }

 private:
  TGatedDispatcher(IDispatcherEventListener* l, std::shared_ptr<TWakeEvent> gate)
      : TDispatcherThread(l, 1), Gate(std::move(gate)) {}
  void Execute() override { Gate->Wait(-1); }
  std::shared_ptr<TWakeEvent> Gate;
};

TEST_F(DispatcherThread, SelfDisposalWithoutOwnerReferenceReportsOnce) {
  TRecordingListener listener;
  auto gate = std::make_shared<TWakeEvent>();
  auto d = TGatedDispatcher::Create(&listener, gate);
  const TDispatchWorker* key = d.get();
  d.reset();  // only the thread holds it now
  gate->Signal();
  EXPECT_TRUE(
      WaitUntil([&] { return listener.TerminatedOf(const_cast<TDispatchWorker*>(key)) == 1; }));
}

class TThrowingListener : public TRecordingListener {
 public:
  void DispatcherTrace(TDispatchWorker*, const std::string&) override {
    throw std::runtime_error("listener failed");
  }
  void DispatcherError(TDispatchWorker*, const std::string&) override {
    throw std::runtime_error("listener failed");
  }
};

TEST_F(DispatcherThread, ListenerFailuresDoNotDisturbTheDispatcher) {
  TThrowingListener listener;
  auto d = TIdleDispatcher::Create(&listener, 1);
  d->Trace("x");
  d->Dispatch(Call(1));
  d->Dispatch(Call(2));  // overflow report throws inside the listener
  d->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return listener.TerminatedOf(d.get()) == 1; }));
}

TEST_F(DispatcherThread, DetachedListenerHearsNothingMore) {
  TRecordingListener listener;
  auto d = TIdleDispatcher::Create(&listener, 1);
  d->DetachListener();
  d->Trace("late");
  d->Dispatch(Call(1));
  d->Dispatch(Call(2));
  d->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return d->Ended(); }));
  d.reset();
  EXPECT_TRUE(listener.TracesCopy().empty());
  EXPECT_TRUE(listener.ErrorsCopy().empty());
}

}  // namespace
}  // namespace rv
