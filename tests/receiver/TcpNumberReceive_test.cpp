#include "receiver/TcpNumberReceive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "FakeServer.h"
#include "Recorder.h"
#include "common/WSStreamSock.h"
#include "platform/MessageQueue.h"
#include "platform/WakeEvent.h"
#include "support/FullBacklog.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::EventMessage;
using test::PumpBriefly;
using test::PumpUntil;
using test::ResponseMessage;
using test::ServerMessage;
using test::TFakeServer;
using test::TRecorder;

const char kGoodLine[] = "0,2026,12,16,3,7,5,0,\"0312345678\"";
const char kGoodValues[] = "phone:0,2026,12,16,3,7,5,0,0312345678";
// A label longer than 63 bytes cannot be put into a query: the lookup fails without traffic.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";

TEST(TcpRequestBuffer, GrowsByTheNeedPlusSpareAndRemovesFromTheFront) {
  TTcpRequestBuffer buffer;
  buffer.AppendLine("NOP");
  EXPECT_EQ(buffer.Count(), 5);
  EXPECT_EQ(buffer.Capacity(), 5 + 256);
  buffer.Append("READ 1,2");
  EXPECT_EQ(buffer.Contents(), "NOP\r\nREAD 1,2");
  buffer.Remove(0);
  buffer.Remove(-3);
  EXPECT_EQ(buffer.Count(), 13);
  buffer.Remove(5);
  EXPECT_EQ(buffer.Contents(), "READ 1,2");
  buffer.Remove(100);
  EXPECT_EQ(buffer.Count(), 0);
  EXPECT_EQ(buffer.Capacity(), 5 + 256);  // never shrinks
}

// ---------------------------------------------------------------------------------------------
// Receiver against a scripted server

class TcpReceiver : public ::testing::Test {
 protected:
  // Records phone, error, close and (without byte counts) trace events.
  void Attach(TTcpNumberReceiver& r, const std::shared_ptr<TRecorder>& into) {
    r.SetOnPhoneDetect([into](TTcpNumberReceiver&, const PNumberDisplayData& d) {
      into->Add("phone:" + test::Describe(*d));
    });
    r.SetOnError(
        [into](TTcpNumberReceiver&, const std::string& msg) { into->Add("error:" + msg); });
    r.SetOnTrace([into](TTcpNumberReceiver&, const std::string& msg) {
      if (!test::IsByteCountTrace(msg))
        into->Add("trace:" + msg);
    });
    r.SetOnClose([into](TTcpNumberReceiver&) { into->Add("close"); });
  }

  void OpenAndAccept(bool async = false) {
    rx->SetServerPort(server.Port());
    rx->SetAsyncHandling(async);
    Attach(*rx, rec);
    rx->Open();
    ASSERT_TRUE(rx->Active());
    ASSERT_TRUE(server.Accept());
  }

  // Events after the marker event has arrived, the marker left out.
  std::vector<std::string> EventsUpToMarker() {
    server.Send(EventMessage("0,0,0,0,0,0,0,0,\"marker\""));
    const std::string marker = "phone:0,0,0,0,0,0,0,0,marker";
    EXPECT_TRUE(PumpUntil([&] { return rec->Has(marker); }));
    auto events = rec->Events();
    events.erase(std::remove(events.begin(), events.end(), marker), events.end());
    return events;
  }

  // Lets the worker finish one exchange, so that it sits in its (long) wait afterwards: a
  // request queued then must wake it, or it would go out only when the NOP is due.
  void LetWorkerGoIdle() {
    server.Send(ResponseMessage("NOP", "Succeeded"));
    ASSERT_TRUE(PumpUntil([&] { return rec->Has("trace:NOP コマンドレスポンス受信"); }));
    // The worker shows no sign of having entered its wait; a worker still on its way there
    // only makes the test weaker (the request finds it awake), never wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  TFakeServer server;
  std::shared_ptr<TRecorder> rec = std::make_shared<TRecorder>();
  std::unique_ptr<TTcpNumberReceiver> rx = std::make_unique<TTcpNumberReceiver>();
};

struct MessageCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
};
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.name;
}

class TcpReceiverMessages : public TcpReceiver,
                            public ::testing::WithParamInterface<MessageCase> {};

// Every row is followed by a well-formed event: the receiver must report what the row calls for
// and then parse the next message normally, on the opening thread.
TEST_P(TcpReceiverMessages, ReportsAndGoesOn) {
  OpenAndAccept();
  server.Send(GetParam().bytes);
  EXPECT_EQ(EventsUpToMarker(), GetParam().events);
  EXPECT_FALSE(rec->OffThread());
  EXPECT_TRUE(rx->Active());
}

INSTANTIATE_TEST_SUITE_P(
    Server, TcpReceiverMessages,
    ::testing::Values(
        MessageCase{"TwoEventsInOrder",
                    EventMessage(kGoodLine) + EventMessage("1,2026,1,2,3,4,5,1,\"P\""),
                    {kGoodValues, "phone:1,2026,1,2,3,4,5,1,P"}},
        MessageCase{"NeitherCommandNorEvent",
                    ServerMessage({"Result: Succeeded"}, {kGoodLine}),
                    {"error:レスポンスヘッダが不正です。"}},
        MessageCase{"NoHeaderPartAtAll",
                    "\r\n" + std::string(kGoodLine) + "\r\n\r\n\r\n",
                    {"error:レスポンスヘッダが不正です。"}},
        // The event in the skipped lines is not delivered: everything up to two empty lines in
        // a row is ignored.
        MessageCase{"LineWhereTheTerminatorBelongs",
                    "Event: OnPhoneDetect\r\n\r\n" + std::string(kGoodLine) +
                        "\r\n\r\nstray\r\nEvent: OnPhoneDetect\r\n\r\n" + kGoodLine +
                        "\r\n\r\n\r\n",
                    {"error:データ部ターミネータエラー: \"stray\""}},
        MessageCase{"EightItems",
                    EventMessage("0,2026,12,16,3,7,5,0"),
                    {"error:着信電話番号データエラー: 0,2026,12,16,3,7,5,0"}},
        MessageCase{"TenItems",
                    EventMessage(std::string(kGoodLine) + ",9"),
                    {"error:着信電話番号データエラー: " + std::string(kGoodLine) + ",9"}},
        MessageCase{"EventWithoutData",
                    ServerMessage({"Event: OnPhoneDetect"}),
                    {"error:OnPhoneDetect イベントデータエラー"}},
        MessageCase{"UnknownEvent",
                    ServerMessage({"Event: OnHangUp"}, {kGoodLine}),
                    {"error:未定義イベント： \"OnHangUp\""}},
        MessageCase{"EventNameByPrefixWithoutCase",
                    ServerMessage({"EVENT: onphonedetect2"}, {kGoodLine}),
                    {kGoodValues}},
        MessageCase{"HeaderWithoutColonIsReportedMessageStillUsed",
                    ServerMessage({"Event: OnPhoneDetect", "garbage"}, {kGoodLine}),
                    {"error:ヘッダエラー: \"garbage\"", kGoodValues}},
        MessageCase{"UnaskedNopResponse",
                    ResponseMessage("NOP", "Succeeded"),
                    {"trace:NOP コマンドレスポンス受信"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpReceiver, AsyncHandlingRaisesEventsOnTheWorker) {
  OpenAndAccept(/*async=*/true);
  server.Send(EventMessage(kGoodLine));
  server.CloseConnection();
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("close"); }));
  EXPECT_TRUE(rec->OffThread());
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{
                               kGoodValues, "trace:サーバから接続切断されました。", "close"}));
  EXPECT_FALSE(rx->Active());
}

TEST_F(TcpReceiver, ExceptionFromAHandlerOnTheWorkerEndsTheConnection) {
  OpenAndAccept(/*async=*/true);
  rx->SetOnPhoneDetect([](TTcpNumberReceiver&, const PNumberDisplayData&) {
    throw std::runtime_error("handler failed");
  });
  server.Send(EventMessage(kGoodLine));
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("close"); }));
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{"error:handler failed", "close"}));
  EXPECT_TRUE(server.WaitPeerClosed());
}

TEST_F(TcpReceiver, ServerClosingRaisesOnCloseOnceAndEndsActive) {
  OpenAndAccept();
  server.CloseConnection();
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("close"); }));
  EXPECT_FALSE(rx->Active());
  PumpBriefly();
  EXPECT_EQ(rec->Events(),
            (std::vector<std::string>{"trace:サーバから接続切断されました。", "close"}));
  EXPECT_FALSE(rec->OffThread());
  // Closed now: opening again works and the properties can be changed.
  rx->SetServerPort(static_cast<uint16_t>(server.Port() + 1));
}

// The usual way to reconnect: open again from OnClose, on either thread.
TEST_F(TcpReceiver, OnCloseMayOpenAgain) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    TFakeServer own;
    auto events = std::make_shared<TRecorder>();
    TTcpNumberReceiver r;
    Attach(r, events);
    r.SetOnClose([events](TTcpNumberReceiver& sender) {
      events->Add("close");
      sender.SetActive(true);
    });
    r.SetAsyncHandling(async);
    r.SetServerPort(own.Port());
    r.Open();
    ASSERT_TRUE(own.Accept());
    own.CloseConnection();
    ASSERT_TRUE(PumpUntil([&] { return events->Has("close"); }));
    ASSERT_TRUE(own.Accept());  // the second connection, opened by the handler
    own.Send(EventMessage(kGoodLine));
    ASSERT_TRUE(PumpUntil([&] { return events->Has(kGoodValues); }));
    EXPECT_TRUE(r.Active());
    EXPECT_EQ(events->Count("close"), 1u);
    r.SetOnClose(nullptr);
  }
}

TEST_F(TcpReceiver, ApplicationClosingRaisesNoOnClose) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    TFakeServer own;
    auto r = std::make_unique<TTcpNumberReceiver>();
    auto events = std::make_shared<TRecorder>();
    Attach(*r, events);
    r->SetAsyncHandling(async);
    r->SetServerPort(own.Port());
    r->Open();
    ASSERT_TRUE(own.Accept());
    r->Close();
    EXPECT_FALSE(r->Active());
    EXPECT_TRUE(own.WaitPeerClosed());
    PumpBriefly();
    EXPECT_FALSE(events->Has("close"));
  }
}

TEST_F(TcpReceiver, PostsQueuedAtCloseAreReleasedUndelivered) {
  OpenAndAccept();
  rx->SetOnTrace(nullptr);
  server.Send(EventMessage(kGoodLine) + EventMessage(kGoodLine));
  auto queue = TMessageQueue::Current();
  // Two call posts, not pumped yet.
  test::WaitUntil([&] { return queue->PendingCount() >= 2; });
  ASSERT_EQ(queue->PendingCount(), 2u);
  rx->Close();
  EXPECT_EQ(queue->PendingCount(), 0u);
  PumpBriefly();
  EXPECT_EQ(rec->Size(), 0u);
}

TEST_F(TcpReceiver, HandlerRemovedBeforeDeliveryIsNotCalled) {
  OpenAndAccept();
  rx->SetOnTrace(nullptr);
  server.Send(EventMessage(kGoodLine));
  auto queue = TMessageQueue::Current();
  ASSERT_TRUE(test::WaitUntil([&] { return queue->PendingCount() > 0; }));
  rx->SetOnPhoneDetect(nullptr);
  PumpBriefly();
  EXPECT_FALSE(rec->Has(kGoodValues));
}

TEST_F(TcpReceiver, OverlongServerLineEndsTheConnectionWithAnError) {
  OpenAndAccept();
  rx->SetOnTrace(nullptr);
  server.Send("Event: " + std::string(70 * 1024, 'x'));
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("close"); }));
  EXPECT_EQ(rec->Events(),
            (std::vector<std::string>{"error:レスポンスの行が長すぎます。", "close"}));
  EXPECT_TRUE(server.WaitPeerClosed());
}

// Events keep arriving every 50 ms, yet the NOP goes out once nothing has been sent for the
// interval: receiving does not postpone it.
TEST_F(TcpReceiver, KeepAliveNopIsNotPostponedByEvents) {
  rx->SetKeepAliveInterval(1);
  OpenAndAccept();
  bool gotNop = false;
  for (int events = 0; !gotNop && events < 100; ++events) {  // 5 s at most
    server.Send(EventMessage(kGoodLine));
    if (server.LineReady(50))
      gotNop = server.ReadLine(0) == "NOP";
    TMessageQueue::Current()->Pump();
  }
  ASSERT_TRUE(gotNop);
  server.Send(ResponseMessage("NOP", "Succeeded"));
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("trace:NOP コマンドレスポンス受信"); }));
  EXPECT_TRUE(rec->Has("trace:NOP コマンド送信"));
  EXPECT_TRUE(rx->Active());
}

// A server that keeps its connection but stops reading: what is queued cannot leave, so no NOP
// may pile up behind it (with an interval of 0 one would be due on every pass of the loop).
TEST_F(TcpReceiver, NoNopIsQueuedBehindRequestsThatCannotLeave) {
  rx->SetKeepAliveInterval(0);
  auto nops = std::make_shared<std::atomic<int>>(0);
  rx->SetOnAsyncTrace([nops](TTcpNumberReceiver&, const std::string& msg) {
    if (msg == "NOP コマンド送信")
      ++*nops;
  });
  OpenAndAccept();
  rx->SetResponseTimeoutMs(100);
  // Far more than the socket buffers of both ends take while the server reads nothing.
  try {
    rx->WriteMemory(0, std::string(16 * 1024 * 1024, '1'));
    ADD_FAILURE() << "answered";
  } catch (const ETcpNumberReceiver& e) {
    EXPECT_EQ(e.ErrorCode(), 200);
  }
  const int before = nops->load();
  // No NOP is to go out: the absence is seen only by letting real time pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(nops->load(), before);
  EXPECT_TRUE(rx->Active());
}

TEST_F(TcpReceiver, SilentServerIsDroppedAfterTheReplyTimeOut) {
  rx->SetKeepAliveInterval(1);
  rx->SetKeepAliveResTimeout(1);
  OpenAndAccept();
  EXPECT_EQ(server.ReadLine(), "NOP");
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("close"); }));
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{"trace:NOP コマンド送信",
                                                     "error:受信タイムアウト", "close"}));
  EXPECT_FALSE(rx->Active());
  EXPECT_TRUE(server.WaitPeerClosed());
}

TEST_F(TcpReceiver, OpenFailuresRaiseTheirCodesAndLeaveItClosed) {
  // A port nobody listens on: a listener opened and closed again.
  uint16_t deadPort;
  {
    TFakeServer gone;
    deadPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::string bindAddr;
    std::string serverAddr;
    uint16_t port;
    int32_t code;
    std::string message;  // prefix
  } cases[] = {
      {"BindAddrUnresolvable", kUnresolvable, "127.0.0.1", server.Port(), 103,
       kUnresolvable + " をアドレスに変換できません。"},
      {"BindAddrNotLocal", "192.0.2.1", "127.0.0.1", server.Port(), 104, "バインドできません ("},
      {"ServerUnresolvable", "", kUnresolvable, server.Port(), 105,
       kUnresolvable + " をアドレスに変換できません。"},
      {"NobodyListening", "127.0.0.1", "127.0.0.1", deadPort, 106, "ホスト接続エラー ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTcpNumberReceiver r;
    r.SetBindAddr(c.bindAddr);
    r.SetServerAddr(c.serverAddr);
    r.SetServerPort(c.port);
    try {
      r.SetActive(true);
      ADD_FAILURE() << "opened";
    } catch (const ETcpNumberReceiver& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
    EXPECT_FALSE(r.Active());
  }
}

TEST_F(TcpReceiver, PropertiesChangeOnlyWhileClosed) {
  OpenAndAccept();
  const std::function<void()> changes[] = {
      [&] { rx->SetAsyncHandling(true); },
      [&] { rx->SetBindAddr("127.0.0.1"); },
      [&] { rx->SetBindPort(1); },
      [&] { rx->SetServerAddr("localhost"); },
      [&] { rx->SetServerPort(1); },
      [&] { rx->SetKeepAliveInterval(5); },
      [&] { rx->SetKeepAliveResTimeout(5); },
  };
  for (const auto& change : changes) {
    try {
      change();
      ADD_FAILURE() << "changed while open";
    } catch (const ETcpNumberReceiver& e) {
      EXPECT_EQ(e.ErrorCode(), 101);
      EXPECT_STREQ(e.what(), "クローズしてから設定して下さい。");
    }
  }
  // The current value is always accepted.
  rx->SetServerPort(server.Port());
  rx->SetKeepAliveInterval(60);
  rx->SetActive(true);  // already open: nothing happens
  rx->SetActive(false);
  rx->SetServerPort(1);
  EXPECT_EQ(rx->ServerPort(), 1);
}

TEST_F(TcpReceiver, ActiveSetWhileLoadingOpensWhenLoaded) {
  rx->SetServerPort(server.Port());
  rx->BeginLoading();
  rx->SetActive(true);
  EXPECT_FALSE(rx->Active());
  rx->Loaded();
  EXPECT_TRUE(rx->Active());
  EXPECT_TRUE(server.Accept());
}

// ---------------------------------------------------------------------------------------------
// Memory operations

// The server side of one READ or WRITE: the request line is kept in `got` and answered with
// `reply` (nothing when empty; the connection is closed when reply is "close", or right after
// the reply with closeAfter).
void AnswerOnce(TFakeServer& server, std::string reply, std::shared_ptr<std::string> got,
                bool closeAfter = false) {
  server.RunScript([reply, got, closeAfter](TFakeServer& s) {
    auto line = s.ReadLine();
    *got = line.value_or("<none>");
    if (reply == "close") {
      s.CloseConnection();
    } else if (!reply.empty()) {
      s.Send(reply);
      if (closeAfter)
        s.CloseConnection();
    }
  });
}

struct MemoryCase {
  const char* name;
  std::string reply;
  int32_t code;  // 0: success
  std::string message;
  bool closeAfter = false;  // the server closes right after its reply
};
void PrintTo(const MemoryCase& c, std::ostream* os) {
  *os << c.name;
}

class TcpReceiverReadMemory : public TcpReceiver,
                              public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(TcpReceiverReadMemory, ChecksTheResponse) {
  OpenAndAccept();
  LetWorkerGoIdle();
  rx->SetResponseTimeoutMs(500);
  auto got = std::make_shared<std::string>();
  AnswerOnce(server, GetParam().reply, got, GetParam().closeAfter);
  PNumberDisplayData data;
  try {
    rx->ReadMemory(1, 7, data);
    EXPECT_EQ(GetParam().code, 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(test::Describe(*data), "1,2026,12,16,3,7,5,0,0312345678");
  } catch (const ETcpNumberReceiver& e) {
    EXPECT_EQ(e.ErrorCode(), GetParam().code);
    EXPECT_EQ(e.what(), GetParam().message);
    EXPECT_FALSE(data);
  }
  server.JoinScript();
  EXPECT_EQ(*got, "READ 1,7");
}

const char kReadLine[] = "1,2026,12,16,3,7,5,0,\"0312345678\"";

INSTANTIATE_TEST_SUITE_P(
    Responses, TcpReceiverReadMemory,
    ::testing::Values(
        MemoryCase{"Succeeded", ResponseMessage("READ 1,7", "Succeeded", {kReadLine}), 0, ""},
        // The worker may see the close before this thread sees the answer; the answer counts.
        MemoryCase{"AnsweredThenClosed", ResponseMessage("READ 1,7", "Succeeded", {kReadLine}), 0,
                   "", true},
        // An event before the response is delivered, and the response still matched.
        MemoryCase{"EventFirst",
                   EventMessage(kGoodLine) + ResponseMessage("READ 1,7", "Succeeded", {kReadLine}),
                   0, ""},
        MemoryCase{"OtherArguments", ResponseMessage("READ 1,8", "Succeeded", {kReadLine}), 202,
                   "コマンドとレスポンスが一致しません。(2)"},
        MemoryCase{"ThirdArgument", ResponseMessage("READ 1,7,0", "Succeeded", {kReadLine}), 202,
                   "コマンドとレスポンスが一致しません。(2)"},
        MemoryCase{"OtherCommand", ResponseMessage("WRITE 1,\"7\"", "Succeeded"), 202,
                   "コマンドとレスポンスが一致しません。(1)"},
        MemoryCase{"ServerFailure", ResponseMessage("READ 1,7", "Failed 5"), 5,
                   "メモリリードできません。"},
        MemoryCase{"NoResult", ServerMessage({"Command: READ 1,7"}, {kReadLine}), 201,
                   "レスポンスヘッダエラー(1)"},
        MemoryCase{"UnreadableResult", ResponseMessage("READ 1,7", "Maybe"), 201,
                   "レスポンスヘッダエラー(2)"},
        MemoryCase{"NoData", ResponseMessage("READ 1,7", "Succeeded"), 203,
                   "レスポンスデータがありません。"},
        MemoryCase{"BadData", ResponseMessage("READ 1,7", "Succeeded", {"1,2,3"}), 203,
                   "レスポンスデータが不正です。"},
        MemoryCase{"NoResponse", "", 200, "レスポンス待ちタイムアウト"},
        MemoryCase{"ConnectionLost", "close", 102, "接続が切断されました。(2)"}),
    [](const auto& info) { return std::string(info.param.name); });

class TcpReceiverWriteMemory : public TcpReceiver,
                               public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(TcpReceiverWriteMemory, ChecksTheResponse) {
  OpenAndAccept();
  LetWorkerGoIdle();
  rx->SetResponseTimeoutMs(500);
  auto got = std::make_shared<std::string>();
  AnswerOnce(server, GetParam().reply, got);
  try {
    rx->WriteMemory(2, " 0312345678");
    EXPECT_EQ(GetParam().code, 0);
  } catch (const ETcpNumberReceiver& e) {
    EXPECT_EQ(e.ErrorCode(), GetParam().code);
    EXPECT_EQ(e.what(), GetParam().message);
  }
  server.JoinScript();
  EXPECT_EQ(*got, "WRITE 2,\" 0312345678\"");
}

INSTANTIATE_TEST_SUITE_P(
    Responses, TcpReceiverWriteMemory,
    ::testing::Values(
        // The echoed text is compared after trimming both.
        MemoryCase{"Succeeded", ResponseMessage("WRITE 2,\"0312345678\"", "Succeeded"), 0, ""},
        MemoryCase{"OtherText", ResponseMessage("WRITE 2,\"0312345679\"", "Succeeded"), 202,
                   "コマンドとレスポンスが一致しません。(2)"},
        MemoryCase{"OtherIndex", ResponseMessage("WRITE 3,\"0312345678\"", "Succeeded"), 202,
                   "コマンドとレスポンスが一致しません。(2)"},
        MemoryCase{"ServerFailure", ResponseMessage("WRITE 2,\"0312345678\"", "Failed 5"), 5,
                   "メモリライトできません。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpReceiver, MemoryOperationsNeedALiveConnection) {
  PNumberDisplayData data;
  try {
    rx->ReadMemory(0, 0, data);
    ADD_FAILURE();
  } catch (const ETcpNumberReceiver& e) {
    EXPECT_EQ(e.ErrorCode(), 100);
    EXPECT_STREQ(e.what(), "オープンしていません。");
  }
  OpenAndAccept();
  rx->SetOnTrace(nullptr);
  rx->SetOnError(nullptr);
  // The worker ends when the server closes; its end is posted to this thread, so the receiver
  // still reads as open until that post is handled.
  server.CloseConnection();
  auto queue = TMessageQueue::Current();
  ASSERT_TRUE(test::WaitUntil([&] { return queue->PendingCount() > 0; }));
  ASSERT_TRUE(rx->Active());
  try {
    rx->WriteMemory(0, "1");
    ADD_FAILURE();
  } catch (const ETcpNumberReceiver& e) {
    EXPECT_EQ(e.ErrorCode(), 102);
    EXPECT_STREQ(e.what(), "接続が切断されました。(1)");
  }
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("close"); }));
}

TEST_F(TcpReceiver, WriteTextWithALineEndIsRefusedUnsent) {
  OpenAndAccept();
  try {
    rx->WriteMemory(0, "1\r\nSHUTDOWN");
    ADD_FAILURE();
  } catch (const ETcpNumberReceiver& e) {
    EXPECT_EQ(e.ErrorCode(), 107);
  }
  EXPECT_FALSE(server.LineReady(100));
}

// ---------------------------------------------------------------------------------------------
// Ending

// A handler on the worker holds the worker past Close's wait; the receiver is destroyed right
// after Close gives up. Whatever the worker does afterwards (the server sends a call and
// closes) must not reach the destroyed receiver: no handler runs, and the sanitizer build sees
// no access to freed memory.
TEST_F(TcpReceiver, WorkerLeftBehindByCloseNeverTouchesTheReceiver) {
  OpenAndAccept(/*async=*/true);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto holding = std::make_shared<std::atomic<bool>>(false);
  rx->SetOnAsyncTrace([calls, holding](TTcpNumberReceiver&, const std::string& msg) {
    ++*calls;
    if (msg == "NOP コマンドレスポンス受信") {
      holding->store(true);
      // Part of the scenario: a handler slower than Close's own bound.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
  });
  server.Send(ResponseMessage("NOP", "Succeeded"));
  ASSERT_TRUE(test::WaitUntil([&] { return holding->load(); }));
  const int before = calls->load();
  const size_t eventsBefore = rec->Size();
  rx.reset();  // Close gives up after 1000 ms; the handler still runs
  server.Send(EventMessage(kGoodLine));
  server.CloseConnection();
  // Nothing is to reach the handler any more: real time passes to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls->load(), before);
  EXPECT_EQ(rec->Size(), eventsBefore);
}

// A handler on the worker may close or destroy its receiver.
TEST_F(TcpReceiver, HandlerOnTheWorkerMayDestroyTheReceiver) {
  OpenAndAccept(/*async=*/true);
  std::atomic<bool> gone{false};
  TTcpNumberReceiver* raw = rx.release();
  raw->SetOnPhoneDetect([&gone](TTcpNumberReceiver& sender, const PNumberDisplayData&) {
    delete &sender;
    gone.store(true);
  });
  server.Send(EventMessage(kGoodLine) + EventMessage(kGoodLine));
  ASSERT_TRUE(test::WaitUntil([&] { return gone.load(); }));
  EXPECT_TRUE(server.WaitPeerClosed());
}

}  // namespace
}  // namespace rv

namespace rv {
namespace {

// A server host that does not answer: the listener's queue is full, so a connect waits.
TEST(TcpReceiverOpen, ACancelDescriptorEndsAConnectThatHangs) {
  TWSStreamSock listener("127.0.0.1", 0);
  listener.Listen(0);
  std::vector<int> fillers = test::FillBacklog(listener);
  TWakeEvent cancel;
  cancel.Signal();
  TTcpNumberReceiver rx;
  rx.SetServerPort(static_cast<uint16_t>(listener.LocalPort()));
  rx.SetOpenCancelFd(cancel.Fd());
  try {
    rx.Open();
    ADD_FAILURE() << "the connect was not abandoned";
  } catch (const ETcpNumberReceiver& e) {
    EXPECT_EQ(e.ErrorCode(), 106);
    EXPECT_STREQ(e.what(), "接続を中止しました。");
  }
  EXPECT_FALSE(rx.Active());
  for (int fd : fillers)
    close(fd);
}

}  // namespace
}  // namespace rv
