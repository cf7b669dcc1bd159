/*
 * Follows a call from the emulated adapter through the component's watch thread to its event
 * handlers. DeliverCall plays a good, missing, short, resent or doubled packet, and the tests
 * compare the resulting traces, errors, acknowledgements and leftover queue bytes. Most handlers
 * run on the watch thread, so a test waits for a log entry before it looks at what happened
 * earlier on that thread. The last two tests turn AsyncHandling off: events are then posted to the
 * opening thread and run only when it pumps its message queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "AlohaPC1Comm/LineFixture.h"
#include "platform/MessageQueue.h"

namespace rv {
namespace {

using TCall = TEmulatedAlohaPC1::TCall;

// The number is padded with blanks as it stands in the packet, and the "detect:" entries must
// match it with the blanks included.
const std::string kNumber = "0312345678          ";

TEST_F(LineTest, IncomingCallIsReadAcknowledgedAndReported) {
  OpenLine(false);
  adapter->DeliverCall(Call());
  ASSERT_TRUE(WaitUntil([&] { return log.Has("detect:" + kNumber); }));
  // The whole log is compared, so the order is part of the check: RTS is dropped before the ACK is
  // sent and raised after it, and the number is reported only when the handling has ended.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "trace:***ＣＴＳオン***",
                             "trace:***電話着信処理開始***",
                             "trace:受信キューから電話番号パケットの読み込み",
                             "trace:RTSをOFFにします。",
                             "trace:ACKを送信します",
                             "trace:RTSをONにします。",
                             "trace:***電話着信処理終了***",
                             "detect:" + kNumber,
                         }));
  // The adapter takes the byte once it has left the transmit queue.
  EXPECT_TRUE(WaitUntil([&] { return adapter->AckCount() == 1; }));
  // 0x06 is the ASCII ACK character, sent alone as a frame of one byte.
  EXPECT_EQ(adapter->Frames().back(), std::vector<uint8_t>{0x06});
  EXPECT_TRUE(adapter->Rts());
}

TEST_F(LineTest, CtsOnWithAnEmptyQueueIsTracedOnce) {
  OpenLine(false);
  adapter->DeliverCall(Call(), TCall::NoData);
  const std::string empty = "trace:受信キューに着信データが入っていません。（InQueSize=0）";
  ASSERT_TRUE(WaitUntil([&] { return log.Has(empty); }));
  // A later call (CTS drops and rises again) proves the watch thread is past the empty one.
  adapter->DeliverCall(Call());
  ASSERT_TRUE(WaitUntil([&] { return log.Has("detect:" + kNumber); }));
  auto lines = log.Lines();
  auto firstStart = std::find(lines.begin(), lines.end(), "trace:***電話着信処理開始***");
  // What precedes the first start of call handling must be exactly these four entries: CTS on, the
  // empty queue, CTS off, CTS on. A repeated report of the empty queue, or handling begun without
  // data, would change this list.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), firstStart),
            (std::vector<std::string>{"trace:***ＣＴＳオン***", empty, "trace:***ＣＴＳオフ***",
                                      "trace:***ＣＴＳオン***"}));
  EXPECT_EQ(log.Count("trace:***電話着信処理終了***"), 1u);
}

TEST_F(LineTest, ShortPacketThenResentOneIsTakenWithoutAck) {
  OpenLine(false);
  adapter->DeliverCall(Call(), TCall::ShortThenResent);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("trace:***電話着信処理終了***"); }));
  ASSERT_TRUE(WaitUntil([&] { return log.Has("detect:" + kNumber); }));
  EXPECT_TRUE(log.Has("trace:受信タイムアウトまたは受信データ異常発生（InQueSize=10）"));
  EXPECT_TRUE(log.Has("trace:再送信された着信パケットを受信します。"));
  EXPECT_EQ(log.Of("detect:").size(), 1u);
  EXPECT_TRUE(log.Of("error:").empty());
  // The short first packet left 10 bytes in the queue. The resent one is accepted in its place and
  // gives one detection and no error, but unlike a packet that arrives whole the first time it is
  // not acknowledged.
  EXPECT_EQ(adapter->AckCount(), 0);
}

TEST_F(LineTest, ShortPacketWithNothingMoreIsAnErrorAndEmptiesTheQueue) {
  OpenLine(false);
  adapter->DeliverCall(Call(), TCall::ShortOnly);
  ASSERT_TRUE(WaitUntil([&] { return !log.Of("error:").empty(); }));
  EXPECT_EQ(log.Of("error:"),
            std::vector<std::string>{"パケット受信タイムアウトまたはデータ異常です。"});
  auto traces = log.Of("trace:");
  ASSERT_GE(traces.size(), 2u);
  // Of returns the entries without their prefix, so the traces are compared as bare text here.
  EXPECT_EQ(traces[traces.size() - 2],
            "再送信された着信パケットの受信タイムアウトまたは受信データ異常発生（InQueSize=0）");
  EXPECT_EQ(traces.back(), "***電話着信処理終了***");
  EXPECT_TRUE(log.Of("detect:").empty());
  EXPECT_EQ(adapter->HostQueueCount(), 0u);
  EXPECT_EQ(adapter->AckCount(), 0);
}

TEST_F(LineTest, SecondPacketIsPurgedOnlyWhenCheckedFor) {
  for (bool check : {true, false}) {
    SCOPED_TRACE(check);
    // Each pass gets its own line, component and log; otherwise the 31 bytes left over or the
    // entries of one pass could satisfy or spoil the checks of the other.
    TRowLine fresh;
    auto& line = fresh.line;
    auto& rowLog = fresh.log;
    auto& c = fresh.comm;
    c.SetCheck2ndPacket(check);
    c.Open();
    line->DeliverCall(Call(), TCall::SecondPacket);
    ASSERT_TRUE(WaitUntil([&] { return rowLog.Has("detect:" + kNumber); }));
    const std::string twice = "trace:着信パケットの二重受信発生（InQueSize=31）";
    if (check) {
      EXPECT_TRUE(rowLog.Has("trace:再送信パケットが来るかチェックします。"));
      EXPECT_TRUE(rowLog.Has(twice));
      EXPECT_EQ(line->HostQueueCount(), 0u);
    } else {
      // Without the check the second packet stays in the receive queue. It may still be arriving
      // when the first is reported, so its full 31 bytes are waited for.
      ASSERT_TRUE(WaitUntil([&] { return line->HostQueueCount() == 31; }));
      EXPECT_FALSE(rowLog.Has(twice));
    }
    EXPECT_EQ(rowLog.Of("detect:").size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return line->AckCount() == 1; }));
  }
}

TEST_F(LineTest, LineErrorIsReportedWithItsMask) {
  // Raised on the watch thread, independently of the log entry the test waits for.
  std::atomic<uint32_t> asyncMask{0};
  comm->SetOnAsyncCommError([&](TAlohaPC1Comm*, uint32_t m) { asyncMask = m; });
  OpenLine();
  adapter->InjectLineError(CE_FRAME | CE_OVERRUN);
  ASSERT_TRUE(WaitUntil([&] { return !log.Of("commerror:").empty(); }));
  // The log holds the mask in decimal: CE_FRAME (8) with CE_OVERRUN (2) gives 10.
  EXPECT_EQ(log.Of("commerror:"), std::vector<std::string>{"10"});
  ASSERT_TRUE(WaitUntil([&] { return asyncMask.load() != 0; }));
  EXPECT_EQ(asyncMask.load(), CE_FRAME | CE_OVERRUN);
}

TEST_F(LineTest, RaisingPhoneDetectHandlerBecomesOneErrorAndWatchingGoesOn) {
  // Counted before the log entry the test waits for: nothing of the test is touched after it.
  std::atomic<int> calls{0};
  comm->SetOnPhoneDetect([&](TAlohaPC1Comm*, const TPhoneNumberPacket& p) {
    const bool first = ++calls == 1;
    log.Add("detect:" + NumberOf(p));
    if (first)
      throw std::runtime_error("handler failed");
  });
  std::vector<std::string> asyncErrors;
  comm->SetOnAsyncError([&](TAlohaPC1Comm*, const std::string& m) { asyncErrors.push_back(m); });
  OpenLine(false);
  adapter->DeliverCall(Call());
  ASSERT_TRUE(WaitUntil([&] { return !log.Of("error:").empty(); }));
  // The first call ended in the handler's exception; a second detection can appear only if the
  // watch thread survived it. The error list must still hold a single entry after that.
  adapter->DeliverCall(Call());
  ASSERT_TRUE(WaitUntil([&] { return log.Of("detect:").size() == 2; }));
  EXPECT_EQ(log.Of("error:"), std::vector<std::string>{"handler failed"});
  EXPECT_EQ(asyncErrors, std::vector<std::string>{"handler failed"});
}

TEST_F(LineTest, CloseWaitsForARunningCallHandlingSoTheComponentCanGo) {
  OpenLine(false);
  adapter->DeliverCall(Call(), TCall::ShortOnly);  // about 1.3 s of handling
  ASSERT_TRUE(WaitUntil([&] { return log.Has("trace:***電話着信処理開始***"); }));
  comm->Close();
  // The handling ended before Close returned; nothing of the component is used afterwards.
  EXPECT_TRUE(log.Has("trace:***電話着信処理終了***"));
  EXPECT_FALSE(adapter->IsOpen());
  comm.reset();
  // The component is gone, so the log must stop growing. A watch thread that outlived it would
  // show up as a new entry during the sleep.
  const size_t seen = log.Lines().size();
  clock.Sleep(300);
  EXPECT_EQ(log.Lines().size(), seen);
}

TEST_F(LineTest, CloseFromAHandlerOnTheWatchThread) {
  comm->SetOnPhoneDetect([&](TAlohaPC1Comm* sender, const TPhoneNumberPacket&) {
    // Close otherwise waits for running call handling, but here it is called from inside that
    // handling and must not wait for itself. "closed" is added only after Close has returned, so
    // waiting for the entry would time out on a deadlock.
    sender->Close();
    log.Add("closed");
  });
  OpenLine(false);
  adapter->DeliverCall(Call());
  ASSERT_TRUE(WaitUntil([&] { return log.Has("closed"); }));
  EXPECT_FALSE(comm->Active());
  EXPECT_FALSE(adapter->IsOpen());
  // Open again on the owner thread; the old watch thread has freed itself.
  comm->Open();
  EXPECT_TRUE(comm->Active());
  comm->Close();
}

// With AsyncHandling false every main event runs on the opening thread, in the order raised
// (the asynchronous twins see that order on the raising threads).
TEST_F(LineTest, EventsReachTheOpeningThreadInOrder) {
  TEventLog twins, mains;
  const auto self = std::this_thread::get_id();
  bool elsewhere = false;
  TAlohaPC1Comm c;
  c.SetClock(clock);
  c.SetDeviceFactory(adapter->Factory());
  c.SetAsyncHandling(false);
  c.SetOnPhoneDetect([&](TAlohaPC1Comm*, const TPhoneNumberPacket& p) {
    elsewhere |= std::this_thread::get_id() != self;
    mains.Add("detect:" + NumberOf(p));
  });
  // This is the queue of the test's own thread, which is also the thread that opens the line, so
  // the component's posted events gather here until the test pumps it.
  auto queue = TMessageQueue::Current();
  c.Open();
  EXPECT_EQ(queue->PendingCount(), 0u);  // no trace handler: no trace posted
  // Set only after Open, so the trace of the opening stays out of both logs and the line error is
  // the first entry.
  c.SetOnTrace([&](TAlohaPC1Comm*, const std::string& m, uint32_t) {
    elsewhere |= std::this_thread::get_id() != self;
    mains.Add("trace:" + m);
  });
  c.SetOnCommError([&](TAlohaPC1Comm*, uint32_t m) {
    elsewhere |= std::this_thread::get_id() != self;
    mains.Add("commerror:" + std::to_string(m));
  });
  c.SetOnAsyncTrace(
      [&](TAlohaPC1Comm*, const std::string& m, uint32_t) { twins.Add("trace:" + m); });
  c.SetOnAsyncCommError(
      [&](TAlohaPC1Comm*, uint32_t m) { twins.Add("commerror:" + std::to_string(m)); });

  adapter->InjectLineError(CE_BREAK);
  adapter->DeliverCall(Call());
  // The main handlers run inside WaitAndPump, so a plain wait on the log would never see the
  // entry.
  while (!mains.Has("detect:" + kNumber))
    ASSERT_TRUE(queue->WaitAndPump(5000));
  EXPECT_FALSE(elsewhere);
  auto lines = mains.Lines();
  EXPECT_EQ(lines.back(), "detect:" + kNumber);
  // Detection has no asynchronous handler set here, so its entry is removed before the two logs
  // are compared.
  lines.pop_back();
  EXPECT_EQ(lines, twins.Lines());
  // CE_BREAK is 16. The error was injected before the call, so it comes first.
  EXPECT_EQ(lines.front(), "commerror:16");
  EXPECT_EQ(lines.back(), "trace:***電話着信処理終了***");
  c.Close();
}

// A call posted to the opening thread is not lost when that thread closes and opens the line
// again before it pumps.
TEST_F(LineTest, PostedEventsSurviveAReopenBeforeThePump) {
  TEventLog mains;
  TAlohaPC1Comm c;
  c.SetClock(clock);
  c.SetDeviceFactory(adapter->Factory());
  c.SetAsyncHandling(false);
  c.SetOnPhoneDetect(
      [&](TAlohaPC1Comm*, const TPhoneNumberPacket& p) { mains.Add("detect:" + NumberOf(p)); });
  auto queue = TMessageQueue::Current();
  adapter->SetCts(false);
  c.Open();
  adapter->DeliverCall(Call());
  // No trace handler is set, so no traces are posted, and the pending entry is the call itself.
  // This wait must leave the queue unpumped, or the call would be reported before the reopen.
  ASSERT_TRUE(WaitUntil([&] { return queue->PendingCount() > 0; }));
  c.Close();
  c.Open();
  queue->Pump();
  // Exactly one entry is expected: the call is neither dropped by Close nor reported again after
  // the second Open.
  EXPECT_EQ(mains.Lines(), std::vector<std::string>{"detect:" + kNumber});
  c.Close();
}

}  // namespace
}  // namespace rv
