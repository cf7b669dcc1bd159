#include "server/TcpDispatch.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "DispatchTestSupport.h"
#include "common/TcpProtocol.h"
#include "common/WSStreamSock.h"
#include "support/E2eSupport.h"
#include "support/LogCenter.h"

namespace rv {
namespace {

using test::TMessage;
using test::TRecordingListener;
using test::TShiftedClock;
using test::TTestClient;
using test::TTestExecutor;
using test::WaitUntil;

PNumberDisplayData Call(int minute, const std::string& number = "0312345678") {
  return MakeNumberDisplayData(0, 2026, 12, 16, 3, 10, minute, ntValidNumber, number);
}

class TcpDispatchTest : public test::TLogCenterTest {
 protected:
  TcpDispatchTest() {
    Settings.BindAddr = "127.0.0.1";
    Settings.BindPort = 0;
    Injected.Clock = &Clock;
    Injected.FilterLibraryPath = std::string(RV_BIN_DIR) + "/vanefilt.so";
    Injected.Log = [this](const std::string& m, int level) {
      std::lock_guard<std::mutex> lock(LogLock);
      LogLines.push_back(std::to_string(level) + " " + m);
    };
  }
  ~TcpDispatchTest() override { Stop(); }

  void Start() {
    Dispatcher = CreateTcpDispatcher(&Listener, &Executor, Settings, Injected);
    Executor.Dispatcher = Dispatcher.get();
    // A dispatcher may sit at the address of an earlier, freed one of the same test.
    TerminatedBefore = Listener.TerminatedOf(Dispatcher.get());
  }
  void Stop() {
    if (!Dispatcher)
      return;
    // Also when it has ended already: reported exactly once.
    Dispatcher->Terminate();
    EXPECT_TRUE(
        WaitUntil([&] { return Listener.TerminatedOf(Dispatcher.get()) == TerminatedBefore + 1; }));
    Executor.Dispatcher = nullptr;
    Dispatcher.reset();
  }
  int Port() const { return Dispatcher->LocalPort(); }
  bool WaitClients(int n) {
    return WaitUntil([&] { return Dispatcher->ClientCount() == n; });
  }
  std::vector<std::string> Logged() {
    std::lock_guard<std::mutex> lock(LogLock);
    return LogLines;
  }
  // "[addr(port)] message" as the TCP dispatcher forwards a client's report.
  static std::string Tagged(const TTestClient& c, const std::string& message,
                            const char* addr = "127.0.0.1") {
    return "[" + std::string(addr) + "(" + std::to_string(c.LocalPort()) + ")] " + message;
  }
  // Bytes of a message as it was sent.
  static size_t MessageBytes(const TMessage& m) {
    size_t n = 2 + 4;
    for (const auto& l : m.Headers)
      n += l.size() + 2;
    for (const auto& l : m.Data)
      n += l.size() + 2;
    return n;
  }

  TShiftedClock Clock;
  TRecordingListener Listener;
  TTestExecutor Executor;
  TDispTcpEnv Settings;
  TTcpDispatcherInjections Injected;
  std::shared_ptr<TTcpDispatcher> Dispatcher;
  int TerminatedBefore = 0;
  std::mutex LogLock;
  std::vector<std::string> LogLines;
};

TEST_F(TcpDispatchTest, NopResponseIsByteExact) {
  Start();
  TTestClient c(Port());
  c.Send("NOP\r\n");
  const std::string expected = std::string(test::kShiftedClockDateLine) +
                               "\r\nServer: Ringvane/1.00\r\nCommand: NOP\r\n"
                               "Result: Succeeded\r\n\r\n\r\n\r\n";
  ASSERT_TRUE(c.Fill(expected.size()));
  EXPECT_EQ(c.Buffer, expected);
}

struct TProtocolCase {
  const char* Name;
  const char* Line;
  const char* Echo;    // the Command header's value
  const char* Result;  // the Result header's value
  std::vector<std::string> Data;
};

TEST_F(TcpDispatchTest, CommandTable) {
  const std::string readData = "0,2026,12,16,3,10,7,0,\"0312345678\"";
  const std::vector<TProtocolCase> cases = {
      {"lower-case nop", "nop", "NOP", "Succeeded", {}},
      {"surrounding blanks", "  NOP \t", "NOP", "Succeeded", {}},
      {"read", "READ 0,7", "READ 0,7", "Succeeded", {readData}},
      {"read blanks as separators", "read 0  7", "READ 0,7", "Succeeded", {readData}},
      {"read without parameters", "READ", "READ ", "Failed 1", {}},
      {"read with one parameter", "READ 0", "READ 0", "Failed 1", {}},
      {"read entry -1", "READ 0,-1", "READ 0,-1", "Failed 1", {}},
      {"read non-numeric index", "READ x,1", "READ x,1", "Failed 1", {}},
      {"read index = adapter count", "READ 2,1", "READ 2,1", "Failed 2", {}},
      {"read closed adapter", "READ 1,1", "READ 1,1", "Failed 3", {}},
      {"write", "WRITE 0,\"03 1234\"", "WRITE 0,\"03 1234\"", "Succeeded", {}},
      {"write empty quoted text", "WRITE 0,\"\"", "WRITE 0,\"\"", "Succeeded", {}},
      {"write doubled quote", "WRITE 0,\"a\"\"b\"", "WRITE 0,\"a\"b\"", "Succeeded", {}},
      {"write without text", "WRITE 0", "WRITE 0", "Failed 1", {}},
      {"write index out of range", "WRITE 5,abc", "WRITE 5,\"abc\"", "Failed 2", {}},
      {"unknown word", "HELLO there", "HELLO", "Failed -2", {}},
      {"tab after the word", "READ\t0,1", "READ\t0,1", "Failed -2", {}},
      {"reset from loopback", "RESET", "RESET", "Succeeded", {}},
      {"shutdown from loopback", "shutdown", "SHUTDOWN", "Succeeded", {}},
  };
  Start();
  TTestClient c(Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    c.Send(std::string(tc.Line) + "\r\n");
    TMessage m;
    ASSERT_TRUE(c.ReadMessage(m));
    ASSERT_EQ(m.Headers.size(), 4u);
    EXPECT_EQ(m.Headers[0], test::kShiftedClockDateLine);
    EXPECT_EQ(m.Headers[1], "Server: Ringvane/1.00");
    EXPECT_EQ(m.Headers[2], std::string("Command: ") + tc.Echo);
    EXPECT_EQ(m.Headers[3], std::string("Result: ") + tc.Result);
    EXPECT_EQ(m.Data, tc.Data);
  }
  // The hub is asked once an answer has left, so maybe only after the client has read it.
  EXPECT_TRUE(WaitUntil([&] { return Executor.Resets == 1 && Executor.Shutdowns == 1; }));
  EXPECT_TRUE(Listener.HasTrace(Tagged(c, "未定義コマンド処理（\"HELLO\"）")));
  EXPECT_TRUE(Listener.HasError(Tagged(c, "パラメータエラー")));
  EXPECT_TRUE(Listener.HasTrace(Tagged(c, "NOPコマンド処理")));
}

TEST_F(TcpDispatchTest, EmptyLineIsAnUndefinedCommand) {
  Start();
  TTestClient c(Port());
  // The empty line is only seen as such after the line end of a line before it.
  c.Send("NOP\r\n\r\n");
  TMessage m;
  ASSERT_TRUE(c.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: NOP");
  ASSERT_TRUE(c.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: ");
  EXPECT_EQ(m.Headers[3], "Result: Failed -2");
}

TEST_F(TcpDispatchTest, TwoCommandsInOneSegmentAreAnsweredInOrderInOneSend) {
  Start();
  TTestClient c(Port());
  c.Send("NOP\r\nREAD 0,3\r\n");
  TMessage first, second;
  ASSERT_TRUE(c.ReadMessage(first));
  ASSERT_TRUE(c.ReadMessage(second));
  EXPECT_EQ(first.Headers[2], "Command: NOP");
  EXPECT_EQ(second.Headers[2], "Command: READ 0,3");
  // Both responses left with a single send.
  const std::string sent = std::to_string(MessageBytes(first) + MessageBytes(second)) +
                           " バイトのレスポンスデータの送信";
  EXPECT_TRUE(WaitUntil([&] { return Listener.HasTrace(Tagged(c, sent)); }));
}

TEST_F(TcpDispatchTest, CommandSplitOverTwoSegmentsIsAnsweredOnce) {
  Start();
  TTestClient c(Port());
  // The answer to the first NOP shows that the server has read the segment, half a line with it.
  c.Send("NOP\r\nNO");
  TMessage m;
  ASSERT_TRUE(c.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: NOP");
  c.Send("P\r\nQUIT\r\n");
  ASSERT_TRUE(c.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: NOP");
  ASSERT_TRUE(c.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: QUIT");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(TcpDispatchTest, AnswerToResetAndShutdownLeavesAlsoWhenTheStopComesFirst) {
  Executor.StopClientOnCommand = true;
  Start();
  for (const char* command : {"RESET", "SHUTDOWN"}) {
    TTestClient c(Port());
    ASSERT_TRUE(c.Connected);
    c.Send(std::string(command) + "\r\n");
    TMessage m;
    ASSERT_TRUE(c.ReadMessage(m)) << command;
    EXPECT_EQ(m.Headers[2], std::string("Command: ") + command);
    EXPECT_EQ(m.Headers[3], "Result: Succeeded");
    EXPECT_TRUE(c.ClosedByServer());
  }
}

TEST_F(TcpDispatchTest, QuitClosesTheConnectionAndLeavesTheList) {
  Start();
  TTestClient c(Port());
  ASSERT_TRUE(WaitClients(1));
  c.Send("QUIT\r\nNOP\r\n");
  TMessage m;
  ASSERT_TRUE(c.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: QUIT");
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(c.Buffer.empty());  // nothing answered after QUIT
  EXPECT_TRUE(WaitClients(0));
}

TEST_F(TcpDispatchTest, EventsReachEveryClientInOrder) {
  Start();
  TTestClient a(Port()), b(Port());
  ASSERT_TRUE(WaitClients(2));
  Dispatcher->Dispatch(Call(1, "0311112222"));
  Dispatcher->Dispatch(Call(2, "P"));
  for (TTestClient* c : {&a, &b}) {
    TMessage m;
    ASSERT_TRUE(c->ReadMessage(m));
    EXPECT_EQ(m.Headers[2], "Event: OnPhoneDetect");
    EXPECT_EQ(m.Headers[3], "Result: Succeeded");
    EXPECT_EQ(m.Data, std::vector<std::string>{"0,2026,12,16,3,10,1,0,\"0311112222\""});
    ASSERT_TRUE(c->ReadMessage(m));
    EXPECT_EQ(m.Data, std::vector<std::string>{"0,2026,12,16,3,10,2,0,\"P\""});
  }
}

// A call goes to the sockets outside the client's output lock, in one batch for all clients:
// a client's answers written meanwhile still leave whole, and both keep their orders.
TEST_F(TcpDispatchTest, AnswersAndCallsStayWholeWhileBothFlow) {
  Settings.Backlog = 1000;  // nothing is dropped while the clients do not read
  // A small send buffer: once the clients' receive buffers are full, sends take part of a
  // message and leave the rest waiting, with answers and calls coming behind it.
  Injected.ClientSendBuffer = 4608;
  Start();
  TTestClient talker(Port()), other(Port());
  ASSERT_TRUE(WaitClients(2));
  constexpr int kCalls = 2000, kNops = 400;
  std::atomic<int> sent{0};
  std::thread caller([&] {
    for (int i = 0; i < kCalls; ++i)
      Dispatcher->Dispatch(Call(i % 60, std::to_string(i)));
    ++sent;
  });
  std::thread asker([&] {
    for (int i = 0; i < kNops; ++i)
      talker.Send("NOP\r\n");
    ++sent;
  });
  struct TJoinAtEnd {
    std::thread& A;
    std::thread& B;
    ~TJoinAtEnd() {
      A.join();
      B.join();
    }
  } joinAtEnd{caller, asker};
  // Read only once everything is on its way, so that the sockets fill first.
  ASSERT_TRUE(WaitUntil([&] { return sent == 2; }));
  auto number = [](const TMessage& m) {
    return m.Data.size() == 1 ? m.Data[0].substr(m.Data[0].rfind(",\"") + 1) : std::string();
  };
  int nops = 0, calls = 0;
  while (nops < kNops || calls < kCalls) {
    TMessage m;
    ASSERT_TRUE(talker.ReadMessage(m)) << nops << " answers, " << calls << " calls";
    ASSERT_GE(m.Headers.size(), 4u);
    if (m.Headers[2] == "Command: NOP") {
      ++nops;
    } else {
      ASSERT_EQ(m.Headers[2], "Event: OnPhoneDetect");
      ASSERT_EQ(number(m), "\"" + std::to_string(calls++) + "\"");
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    TMessage m;
    ASSERT_TRUE(other.ReadMessage(m));
    ASSERT_EQ(number(m), "\"" + std::to_string(i) + "\"");
  }
}

TEST_F(TcpDispatchTest, ClListShowsClientsInConnectionOrder) {
  Start();
  TTestClient a(Port());
  ASSERT_TRUE(WaitClients(1));
  TTestClient b(Port());
  ASSERT_TRUE(WaitClients(2));
  b.Send("CLLIST\r\n");
  TMessage m;
  ASSERT_TRUE(b.ReadMessage(m));
  EXPECT_EQ(m.Headers[3], "Result: Succeeded");
  EXPECT_EQ(m.Data,
            (std::vector<std::string>{"127.0.0.1 (" + std::to_string(a.LocalPort()) + ")",
                                      "127.0.0.1 (" + std::to_string(b.LocalPort()) + ")"}));
}

// The hub acts on RESET and SHUTDOWN on a thread of its own, at any moment after it is asked,
// and ends every connection: it is asked only once the answer has left.
TEST_F(TcpDispatchTest, TheHubIsAskedToResetOrStopOnlyOnceTheAnswerHasLeft) {
  Start();
  TTestClient c(Port());
  std::mutex m;
  std::vector<std::string> answeredFirst;
  Executor.OnHostRequest = [&](TTcpClientDispatcher*) {
    TMessage answer;
    const bool out = c.ReadMessage(answer);  // on the client's thread, before it goes on
    std::lock_guard<std::mutex> lock(m);
    answeredFirst.push_back(out ? answer.Headers[2] + " / " + answer.Headers[3] : "no answer");
  };
  c.Send("RESET\r\nSHUTDOWN\r\n");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return answeredFirst.size() == 2;
  }));
  // Both were answered in one cycle; the hub is asked for each, in order.
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(answeredFirst[0], "Command: RESET / Result: Succeeded");
  EXPECT_EQ(answeredFirst[1], "Command: SHUTDOWN / Result: Succeeded");
}

TEST_F(TcpDispatchTest, AdminFilterThatRefusesDeniesAdministratorCommands) {
  Settings.AdminFilter = "localhost";  // yes for 127.0.0.1 only
  Start();
  TTestClient other(Port(), "127.0.0.2");
  ASSERT_TRUE(other.Connected);
  for (const char* cmd : {"CLLIST", "RESET", "SHUTDOWN"}) {
    SCOPED_TRACE(cmd);
    other.Send(std::string(cmd) + "\r\n");
    TMessage m;
    ASSERT_TRUE(other.ReadMessage(m));
    EXPECT_EQ(m.Headers[2], std::string("Command: ") + cmd);
    EXPECT_EQ(m.Headers[3], "Result: Failed -1");
    EXPECT_TRUE(m.Data.empty());
  }
  EXPECT_EQ(Executor.Resets.load() + Executor.Shutdowns.load(), 0);
  EXPECT_TRUE(Listener.HasError(Tagged(other, "管理者権限がありません。", "127.0.0.2")));
  TTestClient self(Port());
  self.Send("CLLIST\r\n");
  TMessage m;
  ASSERT_TRUE(self.ReadMessage(m));
  EXPECT_EQ(m.Headers[3], "Result: Succeeded");
}

struct TFilterCase {
  const char* Name;
  bool LibraryExists;
  const char* ClientFilter;
  std::vector<std::string> Log;
};

TEST_F(TcpDispatchTest, ClientFilterThatCannotBeBoundRefusesEveryone) {
  const std::vector<TFilterCase> cases = {
      {"missing function",
       true,
       "nosuch",
       {"0 vanefilt.so をロードしました。", "4 vanefilt.so に nosuch 関数はありません。",
        "0 vanefilt.so をアンロードしました。"}},
      {"missing library", false, "localhost", {"4 vanefilt.so をロードできません。"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    LogLines.clear();
    Settings.ClientFilter = tc.ClientFilter;
    if (!tc.LibraryExists)
      Injected.FilterLibraryPath = "/nonexistent/dir/vanefilt.so";
    Start();
    EXPECT_EQ(Logged(), tc.Log);
    TTestClient c(Port());
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_TRUE(c.Buffer.empty());
    Stop();
  }
}

TEST_F(TcpDispatchTest, BoundClientFilterDecidesPerClient) {
  Settings.ClientFilter = "localhost";
  Start();
  EXPECT_EQ(Logged(), (std::vector<std::string>{"0 vanefilt.so をロードしました。",
                                                "0 ClientFilter: localhost 関数を使います。"}));
  TTestClient refused(Port(), "127.0.0.2");
  EXPECT_TRUE(refused.ClosedByServer());
  TTestClient admitted(Port());
  admitted.Send("NOP\r\n");
  TMessage m;
  ASSERT_TRUE(admitted.ReadMessage(m));
  Stop();
  EXPECT_TRUE(Listener.HasTrace("vanefilt.so をアンロードしました。"));
}

TEST_F(TcpDispatchTest, MaxClientsLimitsConnections) {
  Settings.MaxClients = 0;
  Start();
  {
    TTestClient c(Port());
    EXPECT_TRUE(c.ClosedByServer());
  }
  Stop();

  Settings.MaxClients = 1;
  Start();
  TTestClient first(Port());
  ASSERT_TRUE(WaitClients(1));
  TTestClient second(Port());
  EXPECT_TRUE(second.ClosedByServer());
  first.Send("NOP\r\n");
  TMessage m;
  ASSERT_TRUE(first.ReadMessage(m));  // the first stays served
  first.Send("QUIT\r\n");
  ASSERT_TRUE(first.ReadMessage(m));
  ASSERT_TRUE(WaitClients(0));
  TTestClient third(Port());
  third.Send("NOP\r\n");
  ASSERT_TRUE(third.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: NOP");
}

// A gate the test holds shut: filter calls for one client address wait at it until it opens.
struct TFilterGate {
  std::mutex M;
  std::condition_variable Cv;
  bool Open = false;

  void Wait() {
    std::unique_lock<std::mutex> lock(M);
    Cv.wait(lock, [&] { return Open; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(M);
    Open = true;
    Cv.notify_all();
  }
};

// A client filter that resolves slowly (here: until the test lets it answer) holds up neither the
// listener nor the other clients, and the connections waiting for it count toward the limit.
TEST_F(TcpDispatchTest, SlowClientFilterHoldsUpNobodyElseAndItsWaitingCountToTheLimit) {
  auto gate = std::make_shared<TFilterGate>();
  Injected.Filters = std::make_shared<TFilterBinding>(
      [gate](const std::string&, int32_t, const std::string& clientAddr, int32_t) {
        if (clientAddr == "127.0.0.2")
          gate->Wait();
        return true;
      },
      nullptr);
  Settings.MaxClients = 3;
  Start();
  TTestClient slow1(Port(), "127.0.0.2");
  TTestClient slow2(Port(), "127.0.0.2");
  ASSERT_TRUE(WaitUntil([&] { return Dispatcher->AdmittingCount() == 2; }));
  TTestClient quick(Port());
  quick.Send("NOP\r\n");
  TMessage m;
  ASSERT_TRUE(quick.ReadMessage(m));  // served while the two wait
  EXPECT_EQ(Dispatcher->ClientCount(), 1);
  // Two waiting and one admitted make three: the next is refused (with a warning, see below).
  TTestClient over(Port());
  EXPECT_TRUE(over.ClosedByServer());
  EXPECT_TRUE(WaitUntil([&] { return Logged().size() == 1; }));
  // Waiting connections are not listed and get no calls.
  Dispatcher->Dispatch(Call(1));
  ASSERT_TRUE(quick.ReadMessage(m));
  gate->Release();
  ASSERT_TRUE(WaitClients(3));
  EXPECT_EQ(Dispatcher->AdmittingCount(), 0);
  slow1.Send("NOP\r\n");
  ASSERT_TRUE(slow1.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: NOP");  // its first message: the call went before it was in
}

// A client over the limit is closed at once and warned about, within the log budget of its host:
// after the burst the refusals are counted, and the next warning written (or the end, naming the
// host) says how many were left out.
TEST_F(TcpDispatchTest, RefusalsOverTheLimitAreWarnedWithinTheHostsLogBudget) {
  Settings.MaxClients = 0;
  Injected.LogRate = {2, 60000};
  Start();
  std::vector<int> ports;
  auto refuse = [&](const char* from) {
    TTestClient c(Port(), from);
    ports.push_back(c.LocalPort());
    EXPECT_TRUE(c.ClosedByServer());
  };
  auto warning = [&](const char* from, int port) {
    return "3 (TCP) [" + std::string(from) + "(" + std::to_string(port) +
           ")] クライアント数が上限 (maxClients=0) に達しているため接続を拒否しました。";
  };
  for (int i = 0; i < 5; ++i)
    refuse("127.0.0.1");
  refuse("127.0.0.2");  // another host has a budget of its own
  ASSERT_TRUE(WaitUntil([&] { return Logged().size() == 3; }));
  Clock.Advance(2 * 60000);  // two lines more
  refuse("127.0.0.1");
  refuse("127.0.0.1");
  refuse("127.0.0.1");  // over again: told at the end
  ASSERT_TRUE(WaitUntil([&] { return Logged().size() == 6; }));
  Stop();
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          warning("127.0.0.1", ports[0]),
                          warning("127.0.0.1", ports[1]),
                          warning("127.0.0.2", ports[5]),
                          "3 (TCP) ログ出力が多すぎるため 3 行を省略しました。",
                          warning("127.0.0.1", ports[6]),
                          warning("127.0.0.1", ports[7]),
                          "3 (TCP) [127.0.0.1] ログ出力が多すぎるため 1 行を省略しました。",
                      }));
}

// A host that makes the server log on every line it sends, over one connection after another:
// all its connections take from one budget, so what it makes the log take stays within the
// burst however often it reconnects, while every command is still answered. The count of what
// was left out comes with the host's next line once the budget allows one again.
TEST_F(TcpDispatchTest, AHostsLogLinesAreBoundedAcrossItsConnectionsButItsAnswersAreNot) {
  constexpr uint32_t kBurst = 6;
  constexpr int kConnections = 20;
  constexpr int kBadLines = 5;
  Injected.LogRate = {kBurst, 3600000};
  Start();
  std::vector<std::string> prefixes;  // "[127.0.0.1(port)] " of each connection
  for (int i = 0; i < kConnections; ++i) {
    TTestClient c(Port());
    prefixes.push_back(Tagged(c, ""));
    std::string commands;
    for (int j = 0; j < kBadLines; ++j)
      commands += "READ x\r\n";  // a parameter error: one error line and two traces each
    c.Send(commands + "QUIT\r\n");
    TMessage m;
    for (int j = 0; j < kBadLines; ++j) {
      ASSERT_TRUE(c.ReadMessage(m)) << i << " " << j;
      EXPECT_EQ(m.Headers[3], "Result: Failed 1");
    }
    ASSERT_TRUE(c.ReadMessage(m));
    EXPECT_EQ(m.Headers[2], "Command: QUIT");
    EXPECT_TRUE(c.ClosedByServer());
  }
  ASSERT_TRUE(WaitClients(0));
  auto hostLines = [&] {
    std::vector<std::string> lines = Listener.TracesCopy();
    const std::vector<std::string> errors = Listener.ErrorsCopy();
    lines.insert(lines.end(), errors.begin(), errors.end());
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("[127.0.0.1(", 0) != 0; }),
                lines.end());
    return lines;
  };
  EXPECT_EQ(hostLines().size(), kBurst);

  // An hour later one line more: the count of everything left out, then the line itself.
  Clock.Advance(3600000);
  TTestClient late(Port());
  late.Send("NOP\r\n");
  TMessage m;
  ASSERT_TRUE(late.ReadMessage(m));
  const std::string leftOut = Tagged(late, "ログ出力が多すぎるため ");
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitUntil([&] {
    lines = hostLines();
    return lines.size() == kBurst + 2;
  }));
  const auto counted = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.rfind(leftOut, 0) == 0; });
  ASSERT_NE(counted, lines.end());
  // Each connection's start, its three lines per command, QUIT's two and its end at least.
  EXPECT_GE(std::stoi(counted->substr(leftOut.size())),
            kConnections * (1 + 3 * kBadLines + 2 + 1) - static_cast<int>(kBurst));
  EXPECT_TRUE(Listener.HasTrace(Tagged(late, "スレッド開始")));
}

TEST_F(TcpDispatchTest, SilentClientIsDroppedAfterKeepAliveTimeout) {
  Settings.KeepAliveTimeout = 1;
  Start();
  TTestClient c(Port());
  c.Send("NOP\r\n");
  TMessage m;
  ASSERT_TRUE(c.ReadMessage(m));
  Clock.Advance(1001);  // the clock's tick passes the second at once
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(c.Buffer.empty());
  EXPECT_TRUE(WaitUntil([&] {
    return Listener.HasTrace(Tagged(c, "KeepAlive 受信タイムアウト(1)")) ||
           Listener.HasTrace(Tagged(c, "KeepAlive 受信タイムアウト(2)"));
  }));
}

// Bytes that never end a line keep nothing alive: the keep-alive counts from the last complete
// line, so a client trickling a byte now and then ends at the time-out, and one sending NOP lines
// as often stays.
TEST_F(TcpDispatchTest, KeepAliveCountsFromTheLastCompleteLine) {
  Settings.KeepAliveTimeout = 60;
  Start();
  TTestClient trickle(Port());
  TTestClient nop(Port());
  ASSERT_TRUE(WaitUntil([&] {
    return Listener.HasTrace(Tagged(trickle, "スレッド開始")) &&
           Listener.HasTrace(Tagged(nop, "スレッド開始"));
  }));
  TMessage m;
  for (int i = 0; i < 4; ++i) {  // 100 s in all, a byte or a line every 25 s
    Clock.Advance(25000);
    trickle.Send("N");
    nop.Send("NOP\r\n");
    ASSERT_TRUE(nop.ReadMessage(m)) << i;
  }
  EXPECT_TRUE(trickle.ClosedByServer());
  EXPECT_TRUE(trickle.Buffer.empty());
  EXPECT_TRUE(WaitUntil([&] {
    return Listener.HasTrace(Tagged(trickle, "KeepAlive 受信タイムアウト(1)")) ||
           Listener.HasTrace(Tagged(trickle, "KeepAlive 受信タイムアウト(2)"));
  }));
  nop.Send("NOP\r\n");
  ASSERT_TRUE(nop.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: NOP");
}

// A page in a browser can make it send an HTTP request to this port. Such a connection is
// closed at once, none of its lines run (also not a command in the request's body or one sent
// with the header line), and one warning tells of it.
TEST_F(TcpDispatchTest, AWebRequestIsClosedAtOnceWithoutRunningAnything) {
  const struct {
    const char* Name;
    const char* Before;  // a session's answered commands before the request, if any
    const char* Bytes;
  } cases[] = {
      {"curl -X POST --data-binary", "",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:9876\r\nUser-Agent: curl/7.88.1\r\nAccept: "
       "*/*\r\nContent-Length: 10\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\n\r\nSHUTDOWN\r\n"},
      {"fetch with a command as its method", "",
       "SHUTDOWN / HTTP/1.1\r\nHost: 127.0.0.1:9876\r\nOrigin: http://example.test\r\n\r\n"},
      {"request line alone", "", "GET / HTTP/1.0\r\n"},
      {"Host line later in a session", "NOP\r\n", "RESET\r\nHost: 127.0.0.1:9876\r\n"},
      {"Origin line later in a session", "NOP\r\nREAD 0,1\r\n", "origin: null\r\nSHUTDOWN\r\n"},
  };
  Start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTestClient c(Port());
    c.Send(tc.Before);
    TMessage m;
    const std::string before = tc.Before;
    for (size_t n = std::count(before.begin(), before.end(), '\n'); n > 0; --n)
      ASSERT_TRUE(c.ReadMessage(m));
    c.Send(tc.Bytes);
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_EQ(c.Buffer, "");
    const std::string warning =
        "3 (TCP) " +
        Tagged(c, "HTTP のリクエストを受信したため、コマンドを実行せずに接続を切断しました。");
    EXPECT_TRUE(WaitUntil([&] {
      const auto lines = Logged();
      return std::count(lines.begin(), lines.end(), warning) == 1;
    }));
    ASSERT_TRUE(WaitClients(0));
  }
  EXPECT_EQ(Executor.Resets, 0);
  EXPECT_EQ(Executor.Shutdowns, 0);
  EXPECT_EQ(Logged().size(), std::size(cases));
}

TEST_F(TcpDispatchTest, OverlongUnfinishedLineDisconnectsWithAnError) {
  Start();
  TTestClient c(Port());
  c.Send(std::string(70 * 1024, 'A'));
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& e : Listener.ErrorsCopy())
      if (e.find("65536 バイトを超えました") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_TRUE(WaitClients(0));
}

TEST_F(TcpDispatchTest, ClientClosingBeforeItsAnswerIsRemoved) {
  Start();
  Executor.HoldReads();
  {
    TTestClient c(Port());
    c.Send("READ 0,1\r\n");
    ASSERT_TRUE(Executor.WaitReadEntered(1));
  }  // closed while the READ is being executed
  Executor.ReleaseReads();
  EXPECT_TRUE(WaitClients(0));
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& t : Listener.TracesCopy())
      if (t.find("] スレッド終了") != std::string::npos)
        return true;
    return false;
  }));
}

TEST_F(TcpDispatchTest, OverflowOfOneClientDoesNotAffectAnother) {
  // A client that does not read: once its socket and the bytes waiting for it are full, its calls
  // queue (a backlog of 1) and then overflow, while a client that reads gets every call at once.
  Settings.Backlog = 1;
  Injected.ClientSendBuffer = 4096;  // so that the sockets fill up after a few calls
  Injected.LogRate.Burst = 1000000;  // every trace of the calls is written, the overflow at once
  Start();
  TTestClient slow(Port(), nullptr, 4096), fast(Port());
  ASSERT_TRUE(WaitClients(2));
  TMessage m;
  int calls = 0;
  const std::string overflow = Tagged(slow, "バックログのオーバーフロー");
  while (!Listener.HasError(overflow) && calls < 200000) {
    ++calls;
    Dispatcher->Dispatch(Call(1, std::to_string(calls)));
    ASSERT_TRUE(fast.ReadMessage(m)) << calls;
    ASSERT_EQ(m.Data[0], "0,2026,12,16,3,10,1,0,\"" + std::to_string(calls) + "\"");
  }
  EXPECT_TRUE(Listener.HasError(overflow));
  EXPECT_FALSE(Listener.HasError(Tagged(fast, "バックログのオーバーフロー")));
  // The slow client keeps its connection. Once it reads, it gets the calls that were not dropped,
  // whole and in order from the first on, and then the answer to a command sent behind them.
  slow.Send("NOP\r\n");
  int last = 0;
  for (;;) {
    ASSERT_TRUE(slow.ReadMessage(m)) << "after call " << last;
    if (m.Headers[2] == "Command: NOP")
      break;
    ASSERT_EQ(m.Headers[2], "Event: OnPhoneDetect");
    ASSERT_EQ(m.Data.size(), 1u);
    const std::string prefix = "0,2026,12,16,3,10,1,0,\"";
    ASSERT_EQ(m.Data[0].rfind(prefix, 0), 0u) << m.Data[0];
    const int seq = std::stoi(m.Data[0].substr(prefix.size()));
    if (last == 0) {
      EXPECT_EQ(seq, 1);
    }
    EXPECT_GT(seq, last);
    last = seq;
  }
  EXPECT_GT(last, 1);
}

// A client that stops reading gets its calls queued once enough bytes wait for it. While its
// sender drains (the client reads a little), the bytes waiting fall below that mark with calls
// still queued: a call dispatched then must go behind them, not into the waiting bytes.
TEST_F(TcpDispatchTest, ACallGoesBehindTheCallsQueuedForAClientThatDrains) {
  constexpr int kCalls = 5000;  // far more than the socket and the waiting bytes take
  Settings.Backlog = kCalls;
  Injected.ClientSendBuffer = 4096;
  Injected.LogRate.Burst = 1000000;  // every call's trace is written
  Start();
  TTestClient c(Port(), nullptr, 4096);
  ASSERT_TRUE(WaitClients(1));
  auto callData = [](int n) { return "0,2026,12,16,3,10,1,0,\"" + std::to_string(n) + "\""; };
  for (int n = 1; n <= kCalls; ++n)
    Dispatcher->Dispatch(Call(1, std::to_string(n)));
  // A call written or added to the waiting bytes is traced at once; a queued one when the sender
  // takes it from the queue.
  const std::string taken = Tagged(c, "電話着信あり");
  const size_t before = Listener.TraceCount(taken);
  ASSERT_LT(before + 1000, static_cast<size_t>(kCalls)) << "too few calls queued";
  ASSERT_TRUE(c.Fill(32768));
  ASSERT_TRUE(WaitUntil([&] { return Listener.TraceCount(taken) > before; }));
  Dispatcher->Dispatch(Call(1, std::to_string(kCalls + 1)));
  TMessage m;
  for (int n = 1; n <= kCalls + 1; ++n) {
    ASSERT_TRUE(c.ReadMessage(m)) << n;
    ASSERT_EQ(m.Data, std::vector<std::string>{callData(n)});
  }
  EXPECT_FALSE(Listener.HasError(Tagged(c, "バックログのオーバーフロー")));
}

// Holds the threads that call Hold until the test releases them.
struct TThreadGate {
  std::mutex M;
  std::condition_variable Cv;
  bool Open = false;
  int Held = 0;

  void Hold() {
    std::unique_lock<std::mutex> lock(M);
    ++Held;
    Cv.notify_all();
    Cv.wait(lock, [&] { return Open; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(M);
    return Cv.wait_for(lock, test::kWait, [&] { return Held > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(M);
    Open = true;
    Cv.notify_all();
  }
};

// With more clients than the dispatching thread writes to itself, a call goes to the sender
// thread. When clients have left and a later call could be written at once, it must still not
// pass the earlier call that the sender is handing out.
TEST_F(TcpDispatchTest, ACallDoesNotPassOneTheSenderStillHandsOut) {
  // One more than the dispatching thread serves itself.
  constexpr int kClients = static_cast<int>(TTcpClientSet::kClientsBeforeSpreading) + 1;
  Injected.Senders = 1;
  Settings.MaxClients = kClients;
  Injected.LogRate.Burst = 1000000;  // the trace where the sender is held is always written
  // The sender is held after it has handed the first call to its first client.
  auto gate = std::make_shared<TThreadGate>();
  const std::thread::id testThread = std::this_thread::get_id();
  Listener.BeforeTrace = [gate, testThread](const std::string& message) {
    if (std::this_thread::get_id() != testThread &&
        message.find("電話着信あり") != std::string::npos)
      gate->Hold();
  };
  struct TReleaseAtEnd {
    std::shared_ptr<TThreadGate> Gate;
    ~TReleaseAtEnd() { Gate->Release(); }
  } releaseAtEnd{gate};
  Start();
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<TTestClient>(Port()));
  ASSERT_TRUE(WaitClients(kClients));
  Dispatcher->Dispatch(Call(1));
  ASSERT_TRUE(gate->WaitHeld());
  clients.pop_back();
  ASSERT_TRUE(WaitClients(kClients - 1));
  Dispatcher->Dispatch(Call(2));
  gate->Release();
  for (auto& c : clients) {
    TMessage first, second;
    ASSERT_TRUE(c->ReadMessage(first));
    ASSERT_TRUE(c->ReadMessage(second));
    ASSERT_EQ(first.Data, std::vector<std::string>{"0,2026,12,16,3,10,1,0,\"0312345678\""});
    ASSERT_EQ(second.Data, std::vector<std::string>{"0,2026,12,16,3,10,2,0,\"0312345678\""});
  }
}

TEST_F(TcpDispatchTest, EachClientHoldsOneDescriptor) {
  // Sockets, pipes and event descriptors; files are left out, since the log's writer opens and
  // closes its file at times of its own.
  auto openDescriptors = [] {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && !target.starts_with("/"))
        ++count;
    }
    return count;
  };
  Start();
  const auto before = openDescriptors();
  {
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<TTestClient>> clients;
    for (int i = 0; i < kClients; ++i)
      clients.push_back(std::make_unique<TTestClient>(Port()));
    ASSERT_TRUE(WaitClients(kClients));
    // Each connection: the test's end and the server's end, nothing else.
    EXPECT_EQ(openDescriptors() - before, 2 * kClients);
  }
  EXPECT_TRUE(WaitClients(0));
}

TEST_F(TcpDispatchTest, StoppingClosesEveryClientAndFreesThePortAtOnce) {
  // A fixed port, as the server uses (an ephemeral one is not reused after its connections),
  // and one of this test's own, which nothing running beside it can take meanwhile.
  const int port = e2e::FreeTcpPort();
  Settings.BindPort = static_cast<uint16_t>(port);
  Start();
  TTestClient a(port), b(port), c(port);
  ASSERT_TRUE(WaitClients(3));
  Stop();
  for (TTestClient* client : {&a, &b, &c})
    EXPECT_TRUE(client->ClosedByServer());
  // A restarted server binds the same port again, while the old connections still linger.
  Start();
  EXPECT_EQ(Port(), port);
}

TEST_F(TcpDispatchTest, ClientsComingAndGoingDuringCallsAndStop) {
  Settings.MaxClients = 100;
  Settings.Backlog = 255;  // the steady client may lag behind the calls without losing one
  Start();
  const int port = Port();
  TTestClient steady(port);
  ASSERT_TRUE(WaitClients(1));
  std::atomic<bool> stop{false};
  std::atomic<int> comings{0};
  std::vector<std::thread> churn;
  struct TJoinAtEnd {  // also when an assertion ends the test early
    std::atomic<bool>& Stop;
    std::vector<std::thread>& Threads;
    ~TJoinAtEnd() {
      Stop = true;
      for (auto& t : Threads)
        if (t.joinable())
          t.join();
    }
  } joinAtEnd{stop, churn};
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        TTestClient c(port);
        if (i % 3 == 0) {
          // Stays until it is served (its answer, or a call before it); the others go at once.
          c.Send("CLLIST\r\n");
          TMessage m;
          c.ReadMessage(m);
        }
        if ((i + t) % 4 == 0)
          c.Send("QUIT\r\n");
        ++comings;
      }
    });
  }
  // Each call once the one before has reached the steady client and a few more clients have
  // come and gone, so the calls spread over the churn.
  for (int minute = 0; minute < 30; ++minute) {
    const int seen = comings;
    ASSERT_TRUE(WaitUntil([&] { return comings >= seen + 4; }));
    Dispatcher->Dispatch(Call(minute));
    TMessage m;
    ASSERT_TRUE(steady.ReadMessage(m));
    EXPECT_EQ(m.Data[0], "0,2026,12,16,3,10," + std::to_string(minute) + ",0,\"0312345678\"");
  }
  Stop();  // while clients still arrive
  stop = true;
  for (auto& t : churn)
    t.join();
  EXPECT_TRUE(steady.ClosedByServer());
}

TEST_F(TcpDispatchTest, AcceptFailureIsReportedAndTheListenerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own memory checks open descriptors and fail when none is left.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  Start();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // No descriptor left for the listener's accept.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port()));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const bool reported = WaitUntil([&] {
    for (const auto& e : Listener.ErrorsCopy())
      if (e.rfind("接続受容エラー (", 0) == 0)
        return true;
    return false;
  });
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(reported);
  // With descriptors again the pending connection is accepted and served.
  ::send(fd, "NOP\r\n", 5, MSG_NOSIGNAL);
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

TEST_F(TcpDispatchTest, PortIsFreeWhileOldClientsAreStillEnding) {
  const int port = e2e::FreeTcpPort();
  Settings.BindPort = static_cast<uint16_t>(port);
  Start();
  Executor.HoldReads();
  TTestClient c(port);
  c.Send("READ 0,1\r\n");
  ASSERT_TRUE(Executor.WaitReadEntered(1));
  Dispatcher->Terminate();  // its client cannot end while the executor holds it
  TRecordingListener otherListener;
  TTestExecutor otherExecutor;
  std::shared_ptr<TTcpDispatcher> restarted;
  EXPECT_TRUE(WaitUntil([&] {
    try {
      restarted = CreateTcpDispatcher(&otherListener, &otherExecutor, Settings, Injected);
      return true;
    } catch (const std::exception&) {
      return false;  // the old listener has not closed yet
    }
  }));
  EXPECT_EQ(Listener.TerminatedOf(Dispatcher.get()), 0);  // the old one is still ending
  Executor.ReleaseReads();
  Stop();
  if (restarted) {
    restarted->Terminate();
    EXPECT_TRUE(WaitUntil([&] { return otherListener.TerminatedOf(restarted.get()) == 1; }));
  }
}

// The owners' clock, which counts the reads made once it is marked as gone.
class TOwnersClock final : public TShiftedClock {
 public:
  uint32_t TickCount() override {
    Count();
    return TShiftedClock::TickCount();
  }
  TDateTime Now() override {
    Count();
    return TShiftedClock::Now();
  }
  TDateTime UtcNow() override {
    Count();
    return TShiftedClock::UtcNow();
  }

  std::atomic<bool> Gone{false};
  std::atomic<int> ReadsWhenGone{0};

 private:
  void Count() {
    if (Gone)
      ++ReadsWhenGone;
  }
};

TEST_F(TcpDispatchTest, ClientLeftBehindAfterTheWaitTouchesNothingOfItsOwners) {
  auto listener = std::make_unique<TRecordingListener>();
  auto executor = std::make_unique<TTestExecutor>();
  TOwnersClock clock;
  Injected.Clock = &clock;
  Injected.ClientsEndWaitMs = 50;
  // Held here too: the client lets go of it as the last thing it shares with its owners.
  Injected.Filters = std::make_shared<TFilterBinding>(nullptr, nullptr);
  auto d = CreateTcpDispatcher(listener.get(), executor.get(), Settings, Injected);
  executor->HoldReads();
  TTestClient c(d->LocalPort());
  c.Send("READ 0,1\r\n");
  ASSERT_TRUE(executor->WaitReadEntered(1));
  TDispatchWorker* raw = d.get();
  d->Terminate();
  // The client cannot end while the executor holds it, so the dispatcher's 50 ms wait runs out
  // and it drops the client from its list: the client is now left behind.
  ASSERT_TRUE(WaitUntil([&] { return d->ClientCount() == 0; }));
  // From here on the owners may free their clock: what the client still does (its answer's
  // way out, its keep-alive) reads another.
  clock.Gone = true;
  // The dispatcher does not end (and its owners may not free the executor) while the left
  // client is still inside an executor call.
  EXPECT_EQ(listener->TerminatedOf(raw), 0);
  executor->ReleaseReads();
  EXPECT_TRUE(WaitUntil([&] { return listener->TerminatedOf(raw) == 1; }));
  d.reset();
  executor.reset();
  listener.reset();
  // The late client ends on its own; it must not reach the freed listener or executor. What it
  // had answered still leaves.
  TMessage m;
  ASSERT_TRUE(c.ReadMessage(m));
  EXPECT_EQ(m.Headers[2], "Command: READ 0,1");
  EXPECT_EQ(m.Headers[3], "Result: Succeeded");
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(WaitUntil([&] { return Injected.Filters.use_count() == 1; }));
  EXPECT_EQ(clock.ReadsWhenGone, 0);
}

}  // namespace
}  // namespace rv
