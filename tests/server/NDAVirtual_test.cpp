/*
 * Exercises the virtual adapter's TCP link from three sides: its request buffer and request
 * builders alone, the adapter against the real simulator, and the adapter against a raw peer that
 * controls the exact bytes and their timing. Requests are 21 bytes and responses 32; calls reach a
 * recording listener, while memory reads block their caller until an answer, a timeout or a close.
 * Tests of a waiting read or connect therefore run it on a second thread and first make sure it
 * has started. Errors are mostly compared by their message text, which ErrorOf extracts.
 */
#include "server/NDAVirtual.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/WSStreamSock.h"
#include "server/AdaptorTestSupport.h"
#include "simulator/SimHarness.h"
#include "support/FullBacklog.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::TRecordingAdaptorListener;
using test::TSimHarness;

// Turns an exception into its message so that tests can compare it. An empty result means that fn
// returned normally, which is why a successful call is checked against "".
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A simulator stand-in that speaks raw bytes: listens on loopback, accepts the adapter's
// connection and sends whatever a test gives it.
class TRawPeer {
 public:
  // Port 0 lets the system pick a free port, which PortName then reads back. Listening starts at
  // once, so an adapter can connect before Accept is called.
  TRawPeer() : listener_("127.0.0.1", 0) { listener_.Listen(1); }
  std::string PortName() const { return "127.0.0.1:" + std::to_string(listener_.LocalPort()); }
  // Blocks until a connection is there, so the adapter's Open has to come first or run on another
  // thread.
  void Accept() { conn_ = TWSStreamSock::CreateFromHandle(listener_.Accept()); }
  void Send(const std::string& bytes) {
    ASSERT_EQ(conn_->Send(bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
  }
  // Reads one whole request (waits at most 5 s).
  std::string Request() {
    std::string got;
    // Asks only for the bytes still missing, so a following request stays in the socket. A
    // timeout, a close or an error ends the loop early and the short text is returned; a caller
    // that needs a whole request checks its size.
    while (got.size() < vcomlink::kRequestSize && conn_->WaitEvent(weRead, 5, 0)) {
      char buf[vcomlink::kRequestSize];
      int32_t n = conn_->Recv(buf, static_cast<int32_t>(vcomlink::kRequestSize - got.size()));
      if (n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Orderly close, or a reset (linger 0) when `reset`.
  void Close(bool reset) {
    if (reset) {
      // With linger on and a time of 0, closing the socket sends a reset instead of the normal end
      // of stream. The option has to be set before the socket goes away below.
      linger l{1, 0};
      setsockopt(conn_->Handle(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    conn_.reset();
  }

 private:
  TWSStreamSock listener_;
  std::unique_ptr<TWSStreamSock> conn_;
};

// Builds one 32-byte response: the kind at 0, marker 0x02 at 1, nine date characters at 2 to 10,
// the number from 11 and marker 0x03 at 31. The number may have at most 20 bytes (11 to 30), and
// unused places stay blank. A date must supply nine characters, as "122431200" does for month 12.
std::string Response(char kind, const std::string& number, const char* date = "031531200") {
  std::string r(32, ' ');
  r[0] = kind;
  r[1] = 0x02;
  std::memcpy(&r[2], date, 9);
  std::memcpy(&r[11], number.data(), number.size());
  r[31] = 0x03;
  return r;
}

TEST(RequestBuffer, GrowsConsumesFromTheFrontAndStopsAtItsLimit) {
  TByteBuffer b(600);
  auto r = BuildMemoryWriteRequest("0312345678");
  ASSERT_TRUE(b.Append(r.data(), r.size()));
  // The first append reserves 256 bytes beyond the 21 it needs.
  EXPECT_EQ(b.Capacity(), 21u + 256u);
  EXPECT_EQ(b.Count(), 21u);
  auto m = BuildMemoryReadRequest(-2);
  ASSERT_TRUE(b.Append(m.data(), m.size()));
  b.Consume(21);
  ASSERT_EQ(b.Count(), 21u);
  // After the 21 bytes of the write request are consumed, the read request stands at the front:
  // the letter M, then entry -2 as a 32-bit integer, low byte first, which gives FE FF FF FF.
  EXPECT_EQ(std::string(b.Data(), b.Data() + 5), std::string("M\xFE\xFF\xFF\xFF", 5));
  b.Consume(0);
  EXPECT_EQ(b.Count(), 21u);
  // Consuming more than is stored empties the buffer and is no error.
  b.Consume(100);
  EXPECT_EQ(b.Count(), 0u);
  std::string big(590, 'x');
  EXPECT_TRUE(b.Append(big.data(), big.size()));
  // 590 + 21 = 611 bytes would exceed the limit of 600. The append is refused as a whole, so no
  // partial request can be left in the buffer.
  EXPECT_FALSE(b.Append(r.data(), r.size()));  // past the limit: nothing stored
  EXPECT_EQ(b.Count(), 590u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()), r.size()),
            "D0312345678          ");
}

// A write request is the letter D and exactly 20 bytes of text. Six of the three-byte characters
// take 18 bytes; a seventh would need 21, so two blanks fill the field instead of a split
// character.
TEST(VComRequest, WriteTextIsPaddedOrCutAtTwentyBytesBetweenCharacters) {
  struct {
    std::string text;
    std::string request;
  } rows[] = {
      {"0312345678", "D0312345678          "},
      {"0123456789012345678901234", "D01234567890123456789"},
      // Seven three-byte characters (21 bytes): the seventh does not fit and is left out whole.
      {"あいうえおかき", "Dあいうえおか  "},
  };
  for (auto& row : rows) {
    auto r = BuildMemoryWriteRequest(row.text);
    EXPECT_EQ(std::string(r.begin(), r.end()), row.request) << row.text;
  }
}

TEST(NDAVirtualPortName, SplitsAddressAndPort) {
  // Without a colon the host stays empty as well, and the port is -1. The name splits at the first
  // colon, so "a:1:2" leaves "1:2" as port text, which is no number.
  struct {
    const char* name;
    const char* host;
    int32_t port;
  } rows[] = {
      {"127.0.0.1:9875", "127.0.0.1", 9875},
      {" 127.0.0.1 : 9875 ", "127.0.0.1", 9875},
      {"127.0.0.1", "", -1},
      {"127.0.0.1:abc", "127.0.0.1", -1},
      {"127.0.0.1:", "127.0.0.1", -1},
      {"a:1:2", "a", -1},
  };
  for (auto& row : rows) {
    TNDAVirtual a(0, nullptr);
    a.SetPortName(row.name);
    // The name is returned as it was set, blanks included; only Host and Port are trimmed.
    EXPECT_EQ(a.GetPortName(), row.name);
    EXPECT_EQ(a.Host(), row.host) << row.name;
    EXPECT_EQ(a.Port(), row.port) << row.name;
  }
}

TEST(NDAVirtualOpen, RefusesBadPortNamesAndUnreachableSimulators) {
  // These names fail before any connection is tried, with the message for a malformed name: no
  // colon, a port that is no number, an empty host, a negative port.
  for (const char* name : {"127.0.0.1", "127.0.0.1:x", ":9875", "127.0.0.1:-5"}) {
    TNDAVirtual a(0, nullptr);
    a.SetPortName(name);
    EXPECT_EQ(ErrorOf([&] { a.Open(); }), "仮想通信ポート名が不正です。") << name;
    EXPECT_FALSE(a.IsOpen());
  }
  // A host name is not looked up; a port nobody listens on refuses.
  std::string closedPort = TRawPeer().PortName();  // the listener is gone again
  for (std::string name : {std::string("localhost:9875"), closedPort}) {
    TNDAVirtual a(0, nullptr);
    a.SetPortName(name);
    // Both names have a valid form, so the failure comes from the socket layer and has its
    // exception type.
    EXPECT_THROW(a.Open(), EWSockError) << name;
    EXPECT_FALSE(a.IsOpen());
  }
}

// Fills the queue of a listener (backlog 0) so that it drops further connection attempts and a
// connect to it waits. Returns the descriptors to close.
using test::FillBacklog;

TEST(NDAVirtualOpen, CancelEndsAConnectThatHangs) {
  TWSStreamSock listener("127.0.0.1", 0);
  listener.Listen(0);
  // The fillers must stay open until the end of the test, since they keep the listener's queue
  // full and the adapter's connect waiting.
  std::vector<int> fillers = FillBacklog(listener);
  TNDAVirtual a(0, nullptr);
  a.SetPortName("127.0.0.1:" + std::to_string(listener.LocalPort()));
  auto opener = std::async(std::launch::async, [&]() -> int32_t {
    try {
      a.Open();
    } catch (const EWSockError& e) {
      return e.ErrorCode();
    }
    // 0 stands for an Open that succeeded, which the comparison with ECANCELED would catch.
    return 0;
  });
  // Mostly the connect waits by now; cancelled before or during it, it must give up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a.CancelOpen();
  EXPECT_EQ(opener.get(), ECANCELED);
  EXPECT_FALSE(a.IsOpen());
  // The cancel outlasts the Open it ended: a later Open on the same adapter fails too.
  EXPECT_THROW(a.Open(), EWSockError);  // for good
  for (int fd : fillers)
    close(fd);
}

TEST(NDAVirtualOpen, DestroyingWhileAnotherThreadOpensEndsTheOpen) {
  TWSStreamSock listener("127.0.0.1", 0);
  listener.Listen(0);
  std::vector<int> fillers = FillBacklog(listener);
  auto a = std::make_unique<TNDAVirtual>(0, nullptr);
  a->SetPortName("127.0.0.1:" + std::to_string(listener.LocalPort()));
  // The opener works through a plain pointer because the other thread resets the unique_ptr
  // itself; reading it there at the same time would be a data race.
  TNDAVirtual* adaptor = a.get();
  std::promise<void> opening;
  auto opener = std::async(std::launch::async, [&]() -> std::string {
    // Tells the test that the opener thread is running, so that the pause below is not spent on
    // starting the thread.
    opening.set_value();
    return ErrorOf([&] { adaptor->Open(); });
  });
  opening.get_future().wait();
  // Mostly the connect waits by now (it shows no sign of it); an Open not yet there must give
  // up all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The destructor waits for the Open, so it must make the Open give up rather than wait for
  // a connection that may never come.
  auto destroyer = std::async(std::launch::async, [&] { a.reset(); });
  // A bounded wait turns a destructor that hangs into a failed expectation instead of a test run
  // that never ends.
  const bool ended = destroyer.wait_for(test::kWaitBound) == std::future_status::ready;
  if (!ended) {
    // Let the hanging connect through so the test can end.
    for (int i = 0; i < 8 && listener.WaitEvent(weRead, 2, 0); ++i)
      close(listener.Accept());
  }
  EXPECT_TRUE(ended);
  destroyer.get();
  // Which message the Open ends with depends on how far it had got, so only the fact that it
  // raised is checked.
  EXPECT_NE(opener.get(), "");
  for (int fd : fillers)
    close(fd);
}

TEST(NDAVirtualMemory, CommandsWhileClosedRaise) {
  TNDAVirtual a(0, nullptr);
  PNumberDisplayData data;
  EXPECT_EQ(ErrorOf([&] { a.ReadMemory(1, data); }), "まだオープンしていません。");
  EXPECT_EQ(ErrorOf([&] { a.WriteMemory("0312345678"); }), "まだオープンしていません。");
}

class NDAVirtualWithSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    adaptor_ = std::make_unique<TNDAVirtual>(2, &listener_);
    adaptor_->SetPortName(sim_.PortName());
    adaptor_->Open();
    ASSERT_TRUE(adaptor_->IsOpen());
    // The simulator lists the connection once it has accepted it.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return sim_.Run([](auto&, TVComServer& s) { return s.ClientCount(); }) > 0; }));
  }

  TRecordingAdaptorListener listener_;
  TSimHarness sim_;
  // Declared last and so destroyed first: the adapter is gone before the simulator it talks to and
  // the listener it reports to.
  std::unique_ptr<TNDAVirtual> adaptor_;
};

TEST_F(NDAVirtualWithSimulator, SimulatedCallReachesTheListener) {
  sim_.Run([](TSimMemoryModel&, TVComServer& s) {
    s.SendCall("0312345678", TDateTime{2026, 3, 15, 12, 5, 0, 0, 0});
    return 0;
  });
  ASSERT_TRUE(listener_.WaitForKind("call"));
  auto call = listener_.OfKind("call").at(0).Data;
  EXPECT_EQ(call->AdaptorIndex(), 2);
  EXPECT_EQ(call->Month(), 3);
  EXPECT_EQ(call->Day(), 15);
  EXPECT_EQ(call->DayOfWeek(), 0);  // 15 March 2026 is a Sunday
  EXPECT_EQ(call->Hour(), 12);
  EXPECT_EQ(call->Minute(), 5);
  EXPECT_EQ(call->NumType(), ntValidNumber);
  EXPECT_EQ(call->Number(), "0312345678");
  EXPECT_EQ(TRecordingAdaptorListener::CountOf(listener_.Events(), "trace",
                                               "電話着信レスポンスの受信完了"),
            1u);
}

// The per-packet traces are built only for a listener that keeps traces; the others and the
// call itself arrive either way.
TEST_F(NDAVirtualWithSimulator, PacketTracesAreBuiltOnlyWhenTracesAreKept) {
  // The order matters: the listener keeps what it recorded, so the pass that expects no packet
  // traces has to run before the one that produces them.
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    listener_.wantsTrace = wanted;
    const size_t calls = listener_.OfKind("call").size();
    PNumberDisplayData data;
    adaptor_->ReadMemory(1, data);
    sim_.Run([](TSimMemoryModel&, TVComServer& s) {
      s.SendCall("0312345678", TDateTime{2026, 3, 15, 12, 5, 0, 0, 0});
      return 0;
    });
    // Calls add up over both passes, so each waits for one more than it found at its start.
    ASSERT_TRUE(listener_.WaitForKind("call", calls + 1));
    size_t packetTraces = 0;
    for (const auto& e : listener_.OfKind("trace"))
      packetTraces += e.Text.find(" バイトの") != std::string::npos;
    if (wanted) {
      EXPECT_GE(packetTraces, 2u);  // the read's request and its response at least
    } else {
      EXPECT_EQ(packetTraces, 0u);
      EXPECT_EQ(TRecordingAdaptorListener::CountOf(listener_.Events(), "trace",
                                                   "電話着信レスポンスの受信完了"),
                1u);
    }
  }
}

TEST_F(NDAVirtualWithSimulator, MemoryReadsAnswerFromTheModel) {
  sim_.Run([](TSimMemoryModel& m, TVComServer&) {
    // An entry takes its date from the first value and its time of day from the second. Here that
    // gives 2 January, 07:08, and the 1899 date beside the time has no effect.
    m.SetEntry(1, {"0451112222", {2026, 1, 2, 0, 0, 0, 0, 0}, {1899, 12, 30, 7, 8, 0, 0, 0}});
    m.SetEntry(2, {"  P  ", {2026, 1, 3}, {2026, 1, 3, 9, 30}});
    m.SetEntry(3, {"   ", {2026, 1, 4}, {2026, 1, 4, 9, 30}});
    return 0;
  });
  // Entries 0, 31 and -1 are answered like an empty entry instead of raising: no number, 99 in the
  // date and time fields and, as checked below, year -1.
  struct {
    int32_t entry;
    NumberType type;
    const char* number;
    int32_t month, day, hour, minute;
  } rows[] = {
      {1, ntValidNumber, "0451112222", 1, 2, 7, 8}, {2, ntUnnotify, "P", 1, 3, 9, 30},
      {3, ntNoNumber, "", 99, 99, 99, 99},  // blank number: empty entry
      {0, ntNoNumber, "", 99, 99, 99, 99},          {31, ntNoNumber, "", 99, 99, 99, 99},
      {-1, ntNoNumber, "", 99, 99, 99, 99},
  };
  for (auto& row : rows) {
    PNumberDisplayData data;
    ASSERT_NO_THROW(adaptor_->ReadMemory(row.entry, data)) << row.entry;
    EXPECT_EQ(data->NumType(), row.type) << row.entry;
    EXPECT_EQ(data->Number(), row.number) << row.entry;
    EXPECT_EQ(data->Month(), row.month) << row.entry;
    EXPECT_EQ(data->Day(), row.day) << row.entry;
    EXPECT_EQ(data->Hour(), row.hour) << row.entry;
    EXPECT_EQ(data->Minute(), row.minute) << row.entry;
    EXPECT_EQ(data->AdaptorIndex(), 2);
    if (row.month == 99) {
      EXPECT_EQ(data->Year(), -1);
    }
  }
}

TEST_F(NDAVirtualWithSimulator, WritesAreShownInTheModelTrimmedAndCut) {
  struct {
    std::string text;
    std::string shown;
  } rows[] = {
      {"  0312345678 ", "0312345678"},
      {"0123456789012345678901234", "01234567890123456789"},
      {"", ""},
  };
  for (auto& row : rows) {
    std::promise<std::string> written;
    auto got = written.get_future();
    // The handler is in place before the write is sent, so its notice cannot be missed. It removes
    // itself after one use because a promise can be set only once.
    sim_.Run([&](TSimMemoryModel& m, TVComServer&) {
      m.OnMemoryWrite = [&](const std::string& t) {
        written.set_value(t);
        m.OnMemoryWrite = nullptr;
      };
      return 0;
    });
    adaptor_->WriteMemory(row.text);
    // WriteMemory hands back no result, so the handler's notice is what shows that the text
    // reached the model.
    ASSERT_EQ(got.wait_for(test::kWaitBound), std::future_status::ready);
    EXPECT_EQ(got.get(), row.shown);
    EXPECT_EQ(sim_.Run([](TSimMemoryModel& m, TVComServer&) { return m.WrittenText(); }),
              row.shown);
  }
}

TEST_F(NDAVirtualWithSimulator, SimulatorEndingClosesTheAdapterForGood) {
  // The end may reach the adapter as an orderly close (1) or as a reset (2). Either is accepted,
  // but the two messages together may appear only once.
  EXPECT_TRUE(sim_.Stop());
  const std::string closed1 = "仮想ナンバーディスプレイアダプタから接続切断されました。(1)";
  const std::string closed2 = "仮想ナンバーディスプレイアダプタから接続切断されました。(2)";
  ASSERT_TRUE(listener_.WaitUntil([&](auto& ev) {
    return TRecordingAdaptorListener::CountOf(ev, "trace", closed1) +
               TRecordingAdaptorListener::CountOf(ev, "trace", closed2) ==
           1;
  }));
  EXPECT_FALSE(adaptor_->IsOpen());
  PNumberDisplayData data;
  // The adapter does not reconnect on its own: a command after the loss raises and leaves it
  // closed.
  EXPECT_EQ(ErrorOf([&] { adaptor_->ReadMemory(1, data); }), "まだオープンしていません。");
  EXPECT_FALSE(adaptor_->IsOpen());
}

// --- against a raw peer ---

class NDAVirtualRaw : public ::testing::Test {
 protected:
  // Open can come before Accept on one thread because the system completes the connection while it
  // waits in the listener's queue.
  void Open(IClock& clock = SystemClock()) {
    adaptor_ = std::make_unique<TNDAVirtual>(0, &listener_, clock);
    adaptor_->SetPortName(peer_.PortName());
    adaptor_->Open();
    peer_.Accept();
  }
  TRecordingAdaptorListener listener_;
  TRawPeer peer_;
  std::unique_ptr<TNDAVirtual> adaptor_;
};

TEST_F(NDAVirtualRaw, ResponseInTwoPiecesIsHandledOnce) {
  Open();
  std::string r = Response('*', "0312345678");
  peer_.Send(r.substr(0, 20));
  // Waiting for the trace of the first 20 bytes keeps the two pieces apart; sent back to back they
  // could arrive as one. The remaining 12 complete the 32-byte record.
  ASSERT_TRUE(listener_.WaitFor("trace", "20 バイトのレスポンスデータの受信"));
  EXPECT_EQ(listener_.OfKind("call").size(), 0u);
  peer_.Send(r.substr(20));
  ASSERT_TRUE(listener_.WaitForKind("call"));
  EXPECT_TRUE(listener_.WaitFor("trace", "12 バイトのレスポンスデータの受信"));
  EXPECT_EQ(listener_.OfKind("call").size(), 1u);
  EXPECT_EQ(listener_.OfKind("call")[0].Text, "0312345678");
}

TEST_F(NDAVirtualRaw, TwoResponsesInOneSegmentAreHandledInOrder) {
  Open();
  // One send carries 64 bytes, yet the traces below show two receipts of 32, one for each record.
  peer_.Send(Response('*', "0311111111") + Response('*', "P"));
  ASSERT_TRUE(listener_.WaitForKind("call", 2));
  auto calls = listener_.OfKind("call");
  EXPECT_EQ(calls[0].Text, "0311111111");
  EXPECT_EQ(calls[1].Text, "P");
  EXPECT_EQ(calls[1].Data->NumType(), ntUnnotify);
  EXPECT_EQ(TRecordingAdaptorListener::CountOf(listener_.Events(), "trace",
                                               "32 バイトのレスポンスデータの受信"),
            2u);
}

TEST_F(NDAVirtualRaw, UnknownResponseIsReportedAndTheConnectionStays) {
  Open();
  // Only the kind is wrong and the markers fit, so the record is discarded whole and the next one
  // is read from its proper start.
  peer_.Send(Response('X', "0311111111"));
  ASSERT_TRUE(listener_.WaitFor("error", "レスポンスデータが不正です。"));
  EXPECT_TRUE(adaptor_->IsOpen());
  peer_.Send(Response('*', "0322222222"));
  ASSERT_TRUE(listener_.WaitForKind("call"));
  EXPECT_EQ(listener_.OfKind("call")[0].Text, "0322222222");
}

// A torn record (only its head or only its tail was sent) is followed by 100 calls: alignment is
// found again at the first record whose markers fit, said once, and every call after it arrives.
TEST(NDAVirtualRawStream, TornRecordIsSaidOnceAndTheCallsAfterItArrive) {
  const std::string torn = Response('*', "0399999999");
  // The 20-byte head takes 12 bytes from call 1 to fill a record. The 20 bytes left of call 1 are
  // then skipped, so call 2 is the first to arrive intact. The tail is skipped by itself, and call
  // 1 arrives.
  struct {
    const char* name;
    std::string fragment;
    int firstArriving;  // the head is taken with the first call's start as one garbled call
  } rows[] = {{"head", torn.substr(0, 20), 2}, {"tail", torn.substr(12), 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TRecordingAdaptorListener listener;
    TRawPeer peer;
    TNDAVirtual adaptor(0, &listener);
    adaptor.SetPortName(peer.PortName());
    adaptor.Open();
    peer.Accept();
    std::string stream = row.fragment;
    std::vector<std::string> sent;
    for (int i = 1; i <= 100; ++i) {
      // Numbers run from 0310000001 to 0310000100, all different, so a lost, repeated or swapped
      // call shows in the comparison.
      sent.push_back("03" + std::to_string(10000000 + i));
      stream += Response('*', sent.back());
    }
    peer.Send(stream);
    ASSERT_TRUE(listener.WaitFor("call", sent.back()));
    std::vector<std::string> got;
    for (const auto& call : listener.OfKind("call"))
      got.push_back(call.Text);
    // With the head this leaves 99 expected calls, with the tail all 100.
    std::vector<std::string> expected(sent.begin() + (row.firstArriving - 1), sent.end());
    ASSERT_GE(got.size(), expected.size());
    // Compares only the end of the list, since a garbled call may stand before the intact ones.
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(expected.size()), got.end()),
              expected);
    EXPECT_EQ(listener.OfKind("error").size(), 1u);
    EXPECT_TRUE(adaptor.IsOpen());
  }
}

TEST_F(NDAVirtualRaw, ReadSendsTheRequestAndTakesTheAnswer) {
  Open();
  PNumberDisplayData data;
  // ReadMemory blocks until its answer comes, and this thread has to send that answer.
  auto reader = std::async(std::launch::async, [&] { adaptor_->ReadMemory(7, data); });
  std::string request = peer_.Request();
  ASSERT_EQ(request.size(), vcomlink::kRequestSize);
  EXPECT_EQ(request[0], 'M');
  int32_t entry;
  // Copied out because the entry number starts at offset 1, which is not aligned for an int32_t.
  // The request adds up as 1 + 4 + 16 = 21 bytes.
  std::memcpy(&entry, &request[1], 4);
  EXPECT_EQ(entry, 7);
  EXPECT_EQ(request.substr(5), std::string(16, '\0'));
  // A call in between does not answer the read.
  peer_.Send(Response('*', "0311111111") + Response('M', "0399999999", "122431200"));
  // Waiting for the reader comes first; only then may data be looked at from this thread.
  reader.get();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Number(), "0399999999");
  EXPECT_EQ(data->Month(), 12);
  EXPECT_TRUE(listener_.WaitForKind("call"));
  EXPECT_TRUE(listener_.WaitFor("trace", "21 バイトのリクエストデータの送信"));
}

TEST_F(NDAVirtualRaw, ReadTimesOutOnTheAdaptersClock) {
  test::TFakeClock clock;
  Open(clock);
  PNumberDisplayData data;
  EXPECT_EQ(ErrorOf([&] { adaptor_->ReadMemory(1, data); }), "レスポンス待ちタイムアウト");
  // Takes the request of the timed-out read off the socket, so that the next Request returns that
  // of the second read.
  EXPECT_EQ(peer_.Request()[0], 'M');
  EXPECT_TRUE(adaptor_->IsOpen());
  // A late answer satisfies the next read, which has queued its request by then.
  clock.SetStopped(true);
  auto reader = std::async(std::launch::async,
                           [&] { return ErrorOf([&] { adaptor_->ReadMemory(2, data); }); });
  EXPECT_EQ(peer_.Request()[0], 'M');
  // A response carries no entry number, so an answer meant for entry 1 cannot be told from one for
  // entry 2; the waiting read takes the first that comes.
  peer_.Send(Response('M', "0355555555"));
  ASSERT_EQ(reader.get(), "");
  EXPECT_EQ(data->Number(), "0355555555");
}

TEST_F(NDAVirtualRaw, PeerClosingEndsTheConnectionAndTellsTheOwnerOnce) {
  for (bool reset : {false, true}) {
    TRecordingAdaptorListener listener;
    TRawPeer peer;
    TNDAVirtual a(0, &listener);
    std::atomic<int> lost{0};
    std::atomic<bool> closedWhenLost{false};
    // The handler records whether the adapter was already closed when the owner heard of the loss,
    // since an owner may want to open it again from there.
    a.SetOnLost([&](TNumberDisplayAdaptor& self) {
      closedWhenLost = !self.IsOpen();
      // After the adapter's own report, so the owner's line follows it in the log.
      listener.AdaptorTrace(self, "lost", 0);
      ++lost;
    });
    a.SetPortName(peer.PortName());
    a.Open();
    peer.Accept();
    peer.Close(reset);
    ASSERT_TRUE(listener.WaitFor("trace", "lost")) << reset;
    EXPECT_FALSE(a.IsOpen());
    EXPECT_TRUE(closedWhenLost);
    auto want = reset ? "仮想ナンバーディスプレイアダプタから接続切断されました。(2)"
                      : "仮想ナンバーディスプレイアダプタから接続切断されました。(1)";
    auto traces = listener.OfKind("trace");
    ASSERT_GE(traces.size(), 2u);
    // The last trace is the handler's "lost", so the adapter's own report stands just before it:
    // (2) after a reset, (1) after an orderly close.
    EXPECT_EQ(traces[traces.size() - 2].Text, want) << reset;
    EXPECT_EQ(ErrorOf([&] { a.WriteMemory("1"); }), "まだオープンしていません。");
    // Only an Open connects again; a Close of the new connection is no loss.
    a.Open();
    peer.Accept();
    EXPECT_TRUE(a.IsOpen());
    a.Close();
    EXPECT_EQ(lost.load(), 1) << reset;
  }
}

TEST(NDAVirtualOpen, ASimulatorThatDoesNotAnswerTimesOut) {
  test::TSilentHost silent;
  TNDAVirtual a(0, nullptr);
  a.SetPortName(silent.PortName());
  a.SetConnectTimeout(50);
  // The second attempt shows that a timeout, unlike CancelOpen, does not stop the adapter from
  // trying again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int32_t code = 0;
    try {
      a.Open();
    } catch (const EWSockError& e) {
      code = e.ErrorCode();
      // rfind from position 0 matches only at the start, so this checks the beginning of the
      // message and leaves the rest open.
      EXPECT_EQ(std::string(e.what()).rfind("ホスト接続エラー", 0), 0u) << e.what();
    }
    EXPECT_EQ(code, ETIMEDOUT);
    EXPECT_FALSE(a.IsOpen());
  }
}

TEST_F(NDAVirtualRaw, CloseWakesAWaitingReadAndTheAdapterCanReopen) {
  Open();
  PNumberDisplayData data;
  auto reader = std::async(std::launch::async,
                           [&] { return ErrorOf([&] { adaptor_->ReadMemory(1, data); }); });
  // The request's arrival proves that the read is under way; a Close before it would give the
  // message for an adapter not yet open.
  EXPECT_EQ(peer_.Request()[0], 'M');
  adaptor_->Close();
  EXPECT_EQ(reader.get(), "クローズされています。");
  EXPECT_FALSE(adaptor_->IsOpen());
  // No second Accept is needed, since the peer still listens and the new connection completes in
  // its queue.
  adaptor_->Open();
  EXPECT_TRUE(adaptor_->IsOpen());
}

TEST_F(NDAVirtualRaw, DestroyingWhileAReadWaitsAndACallIsDelivered) {
  Open();
  // The listener holds the connection thread inside a call while the adapter is destroyed.
  std::promise<void> inCall;
  // A shared future is used because the listener's callback has to be copyable, which a plain
  // future is not.
  std::promise<void> release;
  listener_.onCall = [&, released = release.get_future().share()] {
    inCall.set_value();
    released.wait();
  };
  PNumberDisplayData data;
  auto reader = std::async(std::launch::async,
                           [&] { return ErrorOf([&] { adaptor_->ReadMemory(1, data); }); });
  EXPECT_EQ(peer_.Request()[0], 'M');
  peer_.Send(Response('*', "0311111111"));
  // From here on the connection thread is known to be held inside the listener, so the destruction
  // below really meets a call in progress.
  inCall.get_future().wait();
  auto destroyer = std::async(std::launch::async, [&] { adaptor_.reset(); });
  // The destructor waits for the call in progress; the read is woken.
  EXPECT_EQ(reader.get(), "クローズされています。");
  release.set_value();
  destroyer.get();
  EXPECT_EQ(listener_.OfKind("call").size(), 1u);
}

}  // namespace
}  // namespace rv
