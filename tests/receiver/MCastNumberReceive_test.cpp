/*
 * Sends hand-built 40-byte call datagrams over loopback multicast to real receivers and checks
 * which events they raise, on which thread, and how opening, closing and property changes behave.
 * The fixture reserves a port and a sending socket, then opens receivers whose handlers write each
 * event as text into a shared recorder. Unless handling is asynchronous, events wait in the test
 * thread's message queue, so a test has to pump before it can see them. Tests that expect nothing
 * bad to follow send a known valid datagram last and compare what was recorded before it.
 */
#include "receiver/MCastNumberReceive.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <random>
#include <thread>

#include "FakeServer.h"
#include "Recorder.h"
#include "common/MulticastSock.h"
#include "platform/MessageQueue.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::PumpBriefly;
using test::PumpUntil;
using test::TRecorder;

// Every socket here stays on the loopback interface: bound and joined on 127.0.0.1, TTL 0.
const char kLoopback[] = "127.0.0.1";

// A group of the organisation-local range, different per test so that tests running side by
// side never see each other's datagrams.
std::string RandomGroup() {
  std::random_device rd;
  // The last part runs from 1 to 254, so it is never 0 or 255.
  return "239.255." + std::to_string(rd() % 256) + "." + std::to_string(1 + rd() % 254);
}

// A call datagram as the server builds it.
std::string Datagram(int32_t index, uint16_t year, uint8_t month, uint8_t numType,
                     const std::string& number) {
  // The zero fill matters: a number shorter than 20 bytes is followed by zeros, and byte 38 is
  // never written but still counts in the checksum.
  std::string d(40, '\0');
  std::memcpy(d.data(), "NUMBER", 6);
  // Lowest byte first: index 1 becomes 01 00 00 00 and -1 becomes FF FF FF FF. The unsigned cast
  // keeps the shifts free of sign extension.
  for (int i = 0; i < 4; ++i)
    d[6 + i] = static_cast<char>((static_cast<uint32_t>(index) >> (8 * i)) & 0xFF);
  // Also lowest byte first: 2026 is 0x07EA, so EA is stored before 07.
  d[10] = static_cast<char>(year & 0xFF);
  d[11] = static_cast<char>(year >> 8);
  d[12] = static_cast<char>(month);
  d[13] = 16;  // day
  d[14] = 3;   // day of week
  d[15] = 7;   // hour
  d[16] = 5;   // minute
  d[17] = static_cast<char>(numType);
  // The limit of 20 keeps a longer number inside bytes 18 to 37, clear of the checksum.
  std::memcpy(d.data() + 18, number.data(), std::min<size_t>(number.size(), 20));
  // Sum of bytes 0 to 38 modulo 256. It has to come last, because a later change to any of those
  // bytes would invalidate it.
  uint8_t sum = 0;
  for (int i = 0; i < 39; ++i)
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(d[i]));
  d[39] = static_cast<char>(sum);
  return d;
}

const std::string kMarker = Datagram(9, 2026, 1, 0, "marker");
// Must stay equal to what the phone handler records for kMarker, in the field order of Describe.
// The 16, 3, 7 and 5 are the fixed day, day of week, hour and minute that Datagram writes.
const char kMarkerEvent[] = "phone:9,2026,1,16,3,7,5,0,marker@127.0.0.1";

class MCastReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holds an ephemeral port for the test (reuse address lets the receivers bind it too).
    holder = std::make_unique<TMulticastSock>(group, 0, true, 0, kLoopback, 0);
    // Port 0 leaves the choice to the system, so the number is known only once the socket is
    // bound.
    port = static_cast<uint16_t>(holder->LocalPort());
    sender = std::make_unique<TMulticastSock>(group, port, true, 0, kLoopback, 0);
  }

  void Attach(TMulticastNumberReceiver& r, const std::shared_ptr<TRecorder>& into) {
    // Each call adds two entries, the phone entry first. Once the port entry is there, the phone
    // entry is too.
    r.SetOnPhoneDetect([into](TMulticastNumberReceiver&, const PNumberDisplayData& d,
                              const std::string& fromAddr, uint16_t fromPort) {
      into->Add("phone:" + test::Describe(*d) + "@" + fromAddr);
      into->Add("port:" + std::to_string(fromPort));
    });
    r.SetOnError(
        [into](TMulticastNumberReceiver&, const std::string& msg) { into->Add("error:" + msg); });
  }

  // Properties are set before Open because an open receiver refuses to change them, and handlers
  // are attached before it so that no early event goes unrecorded.
  std::unique_ptr<TMulticastNumberReceiver> MakeReceiver(const std::shared_ptr<TRecorder>& into,
                                                         bool async = false) {
    auto r = std::make_unique<TMulticastNumberReceiver>();
    r->SetMCastAddr(group);
    r->SetBindAddr(kLoopback);
    r->SetBindPort(port);
    r->SetAsyncHandling(async);
    Attach(*r, into);
    r->Open();
    return r;
  }

  void Send(const std::string& bytes) {
    sender->SendTo(bytes.data(), static_cast<int32_t>(bytes.size()));
  }

  // Events up to the marker datagram, the marker and the port entries left out.
  std::vector<std::string> EventsUpToMarker(const std::shared_ptr<TRecorder>& from) {
    Send(kMarker);
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
    // value. After a time-out the events so far are still returned, which shows what did arrive.
    EXPECT_TRUE(PumpUntil([&] { return from->Has(kMarkerEvent); }));
    std::vector<std::string> events;
    for (const auto& e : from->Events()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (e != kMarkerEvent && e.rfind("port:", 0) != 0)
        events.push_back(e);
    }
    return events;
  }

  std::string group = RandomGroup();
  uint16_t port = 0;
  std::unique_ptr<TMulticastSock> holder;
  std::unique_ptr<TMulticastSock> sender;
  std::shared_ptr<TRecorder> rec = std::make_shared<TRecorder>();
};

struct DatagramCase {
  const char* name;
  std::string bytes;
  // Expected entries in order, without the marker and the port entries.
  std::vector<std::string> events;
};
// Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const DatagramCase& c, std::ostream* os) {
  *os << c.name;
}

class MCastReceiverDatagrams : public MCastReceiver,
                               public ::testing::WithParamInterface<DatagramCase> {};

// Each row is followed by a valid datagram: bad ones are reported and the receiver goes on.
TEST_P(MCastReceiverDatagrams, ChecksAndDecodes) {
  auto rx = MakeReceiver(rec);
  Send(GetParam().bytes);
  EXPECT_EQ(EventsUpToMarker(rec), GetParam().events);
  EXPECT_FALSE(rec->OffThread());
}

std::string ChecksumOffByOne() {
  std::string d = Datagram(0, 2026, 12, 0, "0312345678");
  // Length and letters stay right, so only the checksum can cause the error.
  d[39] = static_cast<char>(d[39] + 1);
  return d;
}

std::string WrongLetters() {
  std::string d = Datagram(0, 2026, 12, 0, "0312345678");
  d[5] = 'r';  // "NUMBEr", checksum made to match again
  // 'r' is 32 above 'R', so the sum grows by 32 as well. The checksum holds and the rejection can
  // come only from the letters.
  d[39] = static_cast<char>(d[39] + ('r' - 'R'));
  return d;
}

// Wrong lengths fail in two ways: 39 bytes are received and fail the size check, while 41 bytes
// surface as a receive error carrying EMSGSIZE. A bad checksum and bad letters share one message.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, MCastReceiverDatagrams,
    ::testing::Values(
        DatagramCase{"Valid",
                     Datagram(1, 2026, 12, 0, "0312345678"),
                     {"phone:1,2026,12,16,3,7,5,0,0312345678@127.0.0.1"}},
        DatagramCase{"ThirtyNineBytes",
                     Datagram(0, 2026, 12, 0, "1").substr(0, 39),
                     {"error:受信データサイズが一致しません。"}},
        DatagramCase{"FortyOneBytes",
                     Datagram(0, 2026, 12, 0, "1") + "x",
                     {"error:recvfrom エラー (" + std::to_string(EMSGSIZE) + ")"}},
        DatagramCase{
            "ChecksumOffByOne", ChecksumOffByOne(), {"error:受信データ内容が正しくありません。"}},
        DatagramCase{"WrongLetters", WrongLetters(), {"error:受信データ内容が正しくありません。"}},
        DatagramCase{
            "NoNumber", Datagram(0, 2026, 12, 4, ""), {"phone:0,2026,12,16,3,7,5,4,@127.0.0.1"}},
        // Values are read unsigned: the server's -1 arrives as 255 and 65535.
        DatagramCase{"MonthAndYearAllOnes",
                     Datagram(0, 0xFFFF, 0xFF, 0, "1"),
                     {"phone:0,65535,255,16,3,7,5,0,1@127.0.0.1"}},
        DatagramCase{"TwentyByteNumber",
                     Datagram(-1, 2026, 12, 0, "01234567890123456789"),
                     {"phone:-1,2026,12,16,3,7,5,0,01234567890123456789@127.0.0.1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MCastReceiver, WithoutPhoneHandlerValidDatagramsRaiseNothing) {
  auto rx = MakeReceiver(rec);
  rx->SetOnPhoneDetect(nullptr);
  Send(Datagram(0, 2026, 12, 0, "1"));
  Send(Datagram(1, 2026, 12, 0, "2"));
  Send(kMarker.substr(0, 39));  // an error as the marker this time
  ASSERT_TRUE(PumpUntil([&] { return rec->Size() > 0; }));
  // Gives a late or surplus event the chance to show up before the exact comparison.
  PumpBriefly();
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{"error:受信データサイズが一致しません。"}));
}

TEST_F(MCastReceiver, TwoReceiversOnOnePortBothGetEveryDatagramWithTheSender) {
  auto other = std::make_shared<TRecorder>();
  auto first = MakeReceiver(rec);
  auto second = MakeReceiver(other);
  Send(Datagram(2, 2026, 12, 0, "0312345678"));
  const std::string call = "phone:2,2026,12,16,3,7,5,0,0312345678@127.0.0.1";
  const std::string from = "port:" + std::to_string(sender->LocalPort());
  // Waits for the port entry because it is the second of the pair; waiting for the phone entry
  // could end too early.
  ASSERT_TRUE(PumpUntil([&] { return rec->Has(from) && other->Has(from); }));
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{call, from}));
  EXPECT_EQ(other->Events(), (std::vector<std::string>{call, from}));
}

TEST_F(MCastReceiver, AsyncHandlingRaisesOnTheWorkerAndCloseEndsIt) {
  auto rx = MakeReceiver(rec, /*async=*/true);
  // A handler that throws is reported like any other error; the worker goes on.
  rx->SetOnPhoneDetect([this](TMulticastNumberReceiver&, const PNumberDisplayData& d,
                              const std::string& fromAddr, uint16_t) {
    if (d->Number() == "boom")
      throw std::runtime_error("handler failed");
    rec->Add("phone:" + test::Describe(*d) + "@" + fromAddr);
  });
  Send(Datagram(0, 2026, 12, 0, "boom"));
  Send(kMarker);
  // Waits without pumping: in this mode the worker calls the handler itself, so nothing depends on
  // this thread's queue.
  ASSERT_TRUE(test::WaitUntil([&] { return rec->Has(kMarkerEvent); }));
  EXPECT_TRUE(rec->OffThread());
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{"error:handler failed", kMarkerEvent}));
  rx->Close();
  EXPECT_FALSE(rx->Active());
  // Taken after Close, so any growth from here on would be a delivery by a closed receiver.
  const size_t seen = rec->Size();
  Send(kMarker);
  // Nothing is to happen, so there is no marker to wait for: a stray delivery gets a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec->Size(), seen);
}

TEST_F(MCastReceiver, PostsQueuedAtCloseAreReleasedUndelivered) {
  auto rx = MakeReceiver(rec);
  Send(kMarker);
  Send(kMarker);
  auto queue = TMessageQueue::Current();
  // This wait does not pump, so both posts stay queued. Its result is left unchecked because the
  // next line fails on too few posts and on too many.
  test::WaitUntil([&] { return queue->PendingCount() >= 2; });
  ASSERT_EQ(queue->PendingCount(), 2u);
  rx->Close();
  EXPECT_EQ(queue->PendingCount(), 0u);
  PumpBriefly();
  EXPECT_EQ(rec->Size(), 0u);
}

TEST_F(MCastReceiver, PropertiesChangeOnlyWhileClosed) {
  auto rx = MakeReceiver(rec);
  // Each value differs from the current one; an equal value would be accepted and no exception
  // raised.
  const std::function<void()> changes[] = {
      [&] { rx->SetMCastAddr("226.0.0.1"); },
      [&] { rx->SetBindAddr(""); },
      [&] { rx->SetBindPort(static_cast<uint16_t>(port + 1)); },
      [&] { rx->SetAsyncHandling(true); },
  };
  for (const auto& change : changes) {
    try {
      change();
      ADD_FAILURE() << "changed while open";
    } catch (const EMulticastNumberReceiver& e) {
      EXPECT_EQ(e.ErrorCode(), 101);
      EXPECT_STREQ(e.what(), "クローズしてから設定して下さい。");
    }
  }
  rx->SetMCastAddr(group);  // the current value is always accepted
  rx->SetActive(false);
  rx->SetMCastAddr("226.0.0.1");
  EXPECT_EQ(rx->MCastAddr(), "226.0.0.1");
}

TEST_F(MCastReceiver, OpenFailuresRaiseTheirCodesAndLeaveItClosed) {
  // A 64-character label is over the DNS limit of 63, so the name cannot resolve on any network.
  const std::string unresolvable = std::string(64, 'x') + ".invalid";
  struct Case {
    const char* name;
    std::string bindAddr;
    std::string group;
    int32_t code;
    std::string message;  // prefix
  } cases[] = {
      {"BindAddrUnresolvable", unresolvable, group, 103,
       unresolvable + " をアドレスに変換できません。"},
      {"GroupNotMulticast", kLoopback, "127.0.0.1", 104, "IP_ADD_MEMBERSHIP エラー ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each row, so one failed open cannot influence the next.
    TMulticastNumberReceiver r;
    r.SetBindAddr(c.bindAddr);
    r.SetMCastAddr(c.group);
    r.SetBindPort(port);
    try {
      r.SetActive(true);
      ADD_FAILURE() << "opened";
    } catch (const EMulticastNumberReceiver& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      // Only the beginning is compared, as the membership message goes on with details that the
      // row leaves open.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
    EXPECT_FALSE(r.Active());
  }
}

}  // namespace
}  // namespace rv
