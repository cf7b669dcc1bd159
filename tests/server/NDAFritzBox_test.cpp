/*
 * Runs the call monitor adapter over real loopback connections: a peer plays the router and sends
 * text lines, and a recording listener collects the calls and errors the adapter makes of them.
 * The tests wait on the listener or the peer before they check, since lines arrive independently
 * of the test body. A shifted clock supplies the date where a line has no valid one, and moves the
 * pauses between connection attempts. Cutting an overlong number and splitting a port name into
 * host and port need no peer.
 */
#include "server/NDAFritzBox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server/AdaptorTestSupport.h"
#include "support/E2eSupport.h"
#include "support/LoopbackPeer.h"

namespace rv {
namespace {

using test::TRecordingAdaptorListener;

class NDAFritzBox : public ::testing::Test {
 protected:
  // Opens an adapter on the fake call monitor; counts its losses.
  std::unique_ptr<TNDAFritzBox> OpenOn(const test::TLoopbackPeer& monitor) {
    auto a = std::make_unique<TNDAFritzBox>(3, &listener_, clock_);
    a->SetOnLost([this](TNumberDisplayAdaptor&) { ++lost_; });
    a->SetPortName("127.0.0.1:" + std::to_string(monitor.Port()));
    a->Open();
    return a;
  }

  // Adapters are locals of the test bodies, so they are gone before this clock and the listener
  // they were given.
  test::TShiftedClock clock_;
  TRecordingAdaptorListener listener_;
  std::atomic<int> lost_{0};
};

TEST_F(NDAFritzBox, RingLinesAreCallsAndTheOtherEventsAreNot) {
  test::TLoopbackPeer monitor;
  auto a = OpenOn(monitor);
  ASSERT_TRUE(monitor.WaitAccepted(1));
  EXPECT_TRUE(a->IsOpen());
  EXPECT_FALSE(a->HasMemory());
  // Split anywhere, with either end of line, between events of other kinds.
  monitor.Send("31.12.26 21:34:56;CALL;1;10;0987654321;0312345678;SIP0;\r\n01.01.27 08:0");
  monitor.Send("5:09;RING;0;0312345678;0987654321;SIP0;\r\n");
  monitor.Send("01.01.27 08:06:00;CONNECT;0;10;0312345678;\n01.01.27 08:07:00;DISCONNECT;0;60;\n");
  monitor.Send(std::string(2000, 'x') + "\n");                   // no monitor line: dropped whole
  monitor.Send("02.01.27 10:00:00;RING;1;;0987654321;SIP0;\n");  // no number sent
  monitor.Send("99.99.99 99:99:99;RING;2;0120111222;0987654321;SIP0;\n");  // no valid date
  ASSERT_TRUE(listener_.WaitForKind("call", 3));

  const auto calls = listener_.OfKind("call");
  ASSERT_EQ(calls.size(), 3u);
  // 1 January 2027 is a Friday, hence weekday 5 counted from Sunday as 0. The line's seconds, 09,
  // have no field in the record.
  EXPECT_EQ(ValuesOf(*calls[0].Data),
            (TNumberDisplayValues{3, 2027, 1, 1, 5, 8, 5, ntValidNumber, "0312345678"}));
  EXPECT_EQ(ValuesOf(*calls[1].Data),
            (TNumberDisplayValues{3, 2027, 1, 2, 6, 10, 0, ntNoNumber, ""}));
  // The adapter's clock stands in: Wednesday 16 December 2026, 07:05.
  EXPECT_EQ(ValuesOf(*calls[2].Data),
            (TNumberDisplayValues{3, 2026, 12, 16, 3, 7, 5, ntValidNumber, "0120111222"}));
  EXPECT_TRUE(listener_.WaitFor("error", "長すぎる行を読み捨てました。"));

  PNumberDisplayData record;
  EXPECT_THROW(a->ReadMemory(1, record), std::exception);
  EXPECT_THROW(a->WriteMemory("0312345678"), std::exception);
  a->Close();
  EXPECT_FALSE(a->IsOpen());
  EXPECT_TRUE(monitor.WaitPeerClosed());
  EXPECT_EQ(lost_, 0);  // a Close is no loss
}

TEST(FritzRingRecord, ALongCallerIsCutToTheRecordsNumberField) {
  TFritzMonitorEvent ring = ParseFritzMonitorLine(
      "01.01.27 08:05:09;RING;0;012345678901234567890123456789;0987654321;SIP0;");
  const PNumberDisplayData record = FritzRingRecord(0, ring, TDateTime{});
  // Thirty digits go in, the first 20 come out.
  EXPECT_EQ(ValuesOf(*record).Number, "01234567890123456789");
}

TEST_F(NDAFritzBox, AConnectionDroppedMidLineIsReportedLostAndOpensAgainWithANewLine) {
  test::TLoopbackPeer monitor;
  auto a = OpenOn(monitor);
  ASSERT_TRUE(monitor.WaitAccepted(1));
  monitor.Send("01.01.27 08:05:09;RING;0;03123");
  monitor.Drop();
  ASSERT_TRUE(test::WaitUntil([&] { return lost_ == 1; }, "the loss"));
  EXPECT_FALSE(a->IsOpen());

  // The manager re-opens it: the half line of the lost connection is not part of the next.
  a->Close();
  a->Open();
  ASSERT_TRUE(monitor.WaitAccepted(2));
  // Joined to the old half line, this would continue the number to 0312345678 and could pass for a
  // ring. The single call below shows that the half line was dropped.
  monitor.Send("45678;x\n01.01.27 08:06:00;RING;1;0120111222;0987654321;SIP0;\n");
  ASSERT_TRUE(listener_.WaitForKind("call", 1));
  EXPECT_EQ(listener_.OfKind("call")[0].Text, "0120111222");
  EXPECT_EQ(listener_.OfKind("call").size(), 1u);
}

TEST_F(NDAFritzBox, ARouterThatStaysAwayIsTriedLessAndLessOften) {
  const uint16_t port = e2e::FreeTcpPort();  // nothing listens there yet
  TNDAFritzBox a(0, &listener_, clock_);
  a.SetPortName("127.0.0.1:" + std::to_string(port));
  EXPECT_THROW(a.Open(), std::exception);  // refused: a pause of 5 s follows
  EXPECT_THROW(a.Open(), std::exception);  // within it: not tried
  clock_.Advance(TNDANetwork::kFirstPauseMs);
  EXPECT_THROW(a.Open(), std::exception);  // tried and refused: 10 s now
  clock_.Advance(TNDANetwork::kFirstPauseMs);
  // Only 5 s of the 10 s pause have passed, so the next Open throws although a peer listens now; 0
  // accepted connections show that no attempt was made.
  test::TLoopbackPeer monitor(port);
  EXPECT_THROW(a.Open(), std::exception);
  EXPECT_EQ(monitor.Accepted(), 0);
  clock_.Advance(TNDANetwork::kFirstPauseMs);
  a.Open();
  EXPECT_TRUE(monitor.WaitAccepted(1));
  EXPECT_TRUE(a.IsOpen());
}

TEST_F(NDAFritzBox, PortNamesTakeTheMonitorsPortByDefault) {
  TNDAFritzBox a(0, nullptr, clock_);
  // A port of -1 marks text after the colon that is no usable port: empty, not a number, or too
  // large, as 70000 is. Without a colon the port is 1012.
  const struct {
    const char* Name;
    const char* Host;
    int32_t Port;
  } rows[] = {
      {"fritz.box", "fritz.box", 1012}, {" 192.168.178.1 : 1013 ", "192.168.178.1", 1013},
      {"fritz.box:", "fritz.box", -1},  {"fritz.box:70000", "fritz.box", -1},
      {"fritz.box:x", "fritz.box", -1}, {"", "", 1012},
  };
  for (const auto& row : rows) {
    a.SetPortName(row.Name);
    EXPECT_EQ(a.Host(), row.Host) << row.Name;
    EXPECT_EQ(a.Port(), row.Port) << row.Name;
  }
  a.SetPortName("fritz.box:x");
  // SetPortName accepts the bad port without raising; the error comes at Open.
  EXPECT_THROW(a.Open(), std::exception);
}

}  // namespace
}  // namespace rv
