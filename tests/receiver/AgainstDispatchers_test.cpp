// The receivers against the server's own dispatchers on loopback: what the server writes, the
// receivers must read back unchanged.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "FakeServer.h"
#include "Recorder.h"
#include "common/MulticastSock.h"
#include "receiver/MCastNumberReceive.h"
#include "receiver/TcpNumberReceive.h"
#include "server/MCastDispatch.h"
#include "server/TcpDispatch.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::PumpUntil;
using test::TRecorder;

class TListener : public IDispatcherEventListener {
 public:
  void DispatcherTrace(TDispatchWorker*, const std::string&) override {}
  void DispatcherError(TDispatchWorker*, const std::string&) override {}
  void DispatcherTerminated(TDispatchWorker*) override { ++Terminated; }
  std::atomic<int> Terminated{0};
};

// One adapter (index 0) whose memory entry n reads as a call at minute n; adapter 1 fails to
// write, other indexes are out of range.
class TExecutor : public ICommandExecutor {
 public:
  bool ReadMemory(TTcpClientDispatcher*, int32_t index, int32_t memoryNo,
                  PNumberDisplayData& record, std::string& message, int32_t& code) override {
    if (index != 0) {
      // The code reaches the receiver's caller, but this text does not: the exception carries a
      // fixed message for a failed read.
      message = "out of range";
      code = 2;
      return false;
    }
    record = MakeNumberDisplayData(0, 2026, 12, 16, 3, 10, memoryNo, ntValidNumber, "0312345678");
    return true;
  }
  bool WriteMemory(TTcpClientDispatcher*, int32_t index, const std::string& text,
                   std::string& message, int32_t& code) override {
    if (index != 0) {
      message = "write failed";
      code = 5;
      return false;
    }
    // Commands are executed on the server's side while the test reads the list from its own
    // thread.
    std::lock_guard<std::mutex> lock(M);
    Written.push_back(text);
    return true;
  }
  void GetClientList(TTcpClientDispatcher*, std::vector<std::string>& list) override {
    // Each entry comes back as one data line of the CLLIST response.
    list = {"127.0.0.1 (40001)", "127.0.0.1 (40002)"};
  }
  void ResetServer(TTcpClientDispatcher*) override {}
  void ShutdownServer(TTcpClientDispatcher*) override {}

  std::mutex M;
  std::vector<std::string> Written;
};

void StopDispatcher(const std::shared_ptr<TDispatchWorker>& d, TListener& listener) {
  d->Terminate();
  test::WaitUntil([&] { return listener.Terminated.load() > 0; });
  EXPECT_EQ(listener.Terminated.load(), 1);
}

class ReceiverAgainstTcpDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    TDispTcpEnv settings;
    settings.BindAddr = "127.0.0.1";
    settings.BindPort = 0;
    TTcpDispatcherInjections injected;
    injected.Log = [](const std::string&, int) {};
    dispatcher = CreateTcpDispatcher(&listener, &executor, settings, injected);
    rx.SetServerPort(static_cast<uint16_t>(dispatcher->LocalPort()));
    rx.SetOnPhoneDetect([this](TTcpNumberReceiver&, const PNumberDisplayData& d) {
      rec->Add("phone:" + test::Describe(*d));
    });
    rx.SetOnError([this](TTcpNumberReceiver&, const std::string& m) { rec->Add("error:" + m); });
    rx.SetOnTrace([this](TTcpNumberReceiver&, const std::string& m) {
      if (!test::IsByteCountTrace(m))
        rec->Add("trace:" + m);
    });
    rx.SetOnClose([this](TTcpNumberReceiver&) { rec->Add("close"); });
  }
  void TearDown() override {
    rx.Close();
    if (dispatcher)
      StopDispatcher(dispatcher, listener);
  }

  void OpenConnected() {
    rx.Open();
    // The server may register the client only after Open has returned, and a call dispatched
    // before that could miss it.
    test::WaitUntil([&] { return dispatcher->ClientCount() > 0; });
    ASSERT_EQ(dispatcher->ClientCount(), 1);
  }

  TListener listener;
  TExecutor executor;
  std::shared_ptr<TTcpDispatcher> dispatcher;
  std::shared_ptr<TRecorder> rec = std::make_shared<TRecorder>();
  TTcpNumberReceiver rx;
};

TEST_F(ReceiverAgainstTcpDispatcher, CallsArriveInOrderOnTheOpeningThreadUnchanged) {
  // A short interval, set before opening, makes a keep-alive fall within the test.
  rx.SetKeepAliveInterval(1);
  OpenConnected();
  dispatcher->Dispatch(
      MakeNumberDisplayData(0, 2026, 12, 16, 3, 7, 5, ntValidNumber, "0312345678"));
  // Unknown date and time fields are -1 and must come back as -1 over TCP.
  dispatcher->Dispatch(MakeNumberDisplayData(1, -1, -1, -1, 0, -1, -1, ntUnnotify, "P"));
  dispatcher->Dispatch(MakeNumberDisplayData(0, 2026, 1, 2, 5, 23, 59, ntNoNumber, ""));
  // This is the last call dispatched. Calls arrive in order, so the earlier two are recorded once
  // it is there.
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("phone:0,2026,1,2,5,23,59,4,"); }));
  // The server answers the keep-alive NOP; only its trace shows it.
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("trace:NOP コマンドレスポンス受信"); }));
  std::vector<std::string> calls;
  // Traces stand between the calls in the record, so the calls are picked out before their order
  // is compared.
  for (const auto& e : rec->Events()) {
    if (e.rfind("phone:", 0) == 0)
      calls.push_back(e);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"phone:0,2026,12,16,3,7,5,0,0312345678",
                                             "phone:1,-1,-1,-1,0,-1,-1,1,P",
                                             "phone:0,2026,1,2,5,23,59,4,"}));
  // Events must have been raised on the thread that opened the receiver, while it was pumping.
  EXPECT_FALSE(rec->OffThread());
  for (const auto& e : rec->Events())
    EXPECT_NE(e.rfind("error:", 0), 0u) << e;
}

TEST_F(ReceiverAgainstTcpDispatcher, MemoryReadAndWriteThroughTheServer) {
  OpenConnected();
  PNumberDisplayData data;
  rx.ReadMemory(0, 7, data);
  ASSERT_TRUE(data);
  EXPECT_EQ(test::Describe(*data), "0,2026,12,16,3,10,7,0,0312345678");
  rx.WriteMemory(0, "0312345678");
  rx.WriteMemory(0, "");  // an empty quoted text is valid
  {
    std::lock_guard<std::mutex> lock(executor.M);
    EXPECT_EQ(executor.Written, (std::vector<std::string>{"0312345678", ""}));
  }
  struct Case {
    const char* name;
    std::function<void()> op;
    int32_t code;
    const char* message;
  } failures[] = {
      {"ReadOutOfRange", [&] { rx.ReadMemory(3, 0, data); }, 2, "メモリリードできません。"},
      // -1 is no valid entry number for the server: code 1, arguments echoed as sent.
      {"ReadInvalidEntry", [&] { rx.ReadMemory(0, -1, data); }, 1, "メモリリードできません。"},
      {"WriteFails", [&] { rx.WriteMemory(1, "1"); }, 5, "メモリライトできません。"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    try {
      c.op();
      ADD_FAILURE() << "no failure";
    } catch (const ETcpNumberReceiver& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(rx.Active());
}

TEST_F(ReceiverAgainstTcpDispatcher, OtherCommandsHandBackTheServersResponse) {
  OpenConnected();
  auto result = [](const PTcpResponse& r) { return r->Headers().Find("Result")->Value; };
  // A loopback client holds administrator rights while no filter is set.
  PTcpResponse list = rx.ExecuteCommand("cllist");
  EXPECT_EQ(list->Headers().Find("Command")->Value, "CLLIST");
  EXPECT_EQ(result(list), "Succeeded");
  EXPECT_EQ(list->DataLines(),
            (std::vector<std::string>{"127.0.0.1 (40001)", "127.0.0.1 (40002)"}));
  EXPECT_EQ(result(rx.ExecuteCommand("BOGUS")), "Failed -2");
  // A second command line is never let through, and a NOP (whose answer the worker takes as
  // the keep-alive reply) is refused rather than waited for in vain.
  for (const char* word : {"CLLIST\r\nSHUTDOWN", "nop"}) {
    try {
      rx.ExecuteCommand(word);
      ADD_FAILURE() << word;
    } catch (const ETcpNumberReceiver& e) {
      EXPECT_EQ(e.ErrorCode(), 107);
    }
  }
  EXPECT_TRUE(rx.Active());
}

TEST_F(ReceiverAgainstTcpDispatcher, ServerStoppingRaisesOnCloseOnce) {
  OpenConnected();
  StopDispatcher(dispatcher, listener);
  // Tells TearDown that the dispatcher has already been stopped.
  dispatcher.reset();
  ASSERT_TRUE(PumpUntil([&] { return rec->Has("close"); }));
  // Gives a second close event time to arrive; without this the count of 1 would prove little.
  test::PumpBriefly();
  EXPECT_EQ(rec->Count("close"), 1u);
  EXPECT_FALSE(rx.Active());
}

TEST(ReceiverAgainstMCastDispatcher, DatagramsOfTheServerDecodeToTheSameCall) {
  std::random_device rd;
  const std::string group =
      "239.255." + std::to_string(rd() % 256) + "." + std::to_string(1 + rd() % 254);
  // Holds an ephemeral port that the receiver then binds as well (reuse address).
  TMulticastSock holder(group, 0, true, 0, "127.0.0.1", 0);
  const auto port = static_cast<uint16_t>(holder.LocalPort());

  auto rec = std::make_shared<TRecorder>();
  TMulticastNumberReceiver rx;
  rx.SetMCastAddr(group);
  rx.SetBindAddr("127.0.0.1");
  rx.SetBindPort(port);
  rx.SetOnPhoneDetect(
      [rec](TMulticastNumberReceiver&, const PNumberDisplayData& d, const std::string& fromAddr,
            uint16_t) { rec->Add("phone:" + test::Describe(*d) + "@" + fromAddr); });
  rx.SetOnError([rec](TMulticastNumberReceiver&, const std::string& m) { rec->Add("error:" + m); });
  rx.Open();

  TListener listener;
  TDispMulticastEnv config;
  config.BindAddr = "127.0.0.1";
  config.MCastAddr = group;
  config.MCastPort = port;
  config.Ttl = 0;
  auto dispatcher = CreateMCastDispatcher(&listener, config);
  dispatcher->Dispatch(
      MakeNumberDisplayData(2, 2026, 12, 16, 3, 7, 5, ntValidNumber, "012345678901234567890123"));
  dispatcher->Dispatch(MakeNumberDisplayData(0, -1, -1, 1, 2, 3, 4, ntNoNumber, ""));
  EXPECT_TRUE(PumpUntil([&] { return rec->Size() >= 2; }));
  EXPECT_EQ(rec->Events(),
            (std::vector<std::string>{"phone:2,2026,12,16,3,7,5,0,01234567890123456789@127.0.0.1",
                                      "phone:0,65535,255,1,2,3,4,4,@127.0.0.1"}));
  StopDispatcher(dispatcher, listener);
  rx.Close();
}

}  // namespace
}  // namespace rv
