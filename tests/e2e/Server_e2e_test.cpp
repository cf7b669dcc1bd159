// The real service host serving in the foreground, in a directory of its own, with the
// simulator as the peer of its "DEMO:" adapter and protocol clients on 127.0.0.1.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/WSStreamSock.h"
#include "support/E2eSupport.h"
#include "support/FullBacklog.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using test::kWaitMs;

class ServerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddProgram("vanesvc");
    dir_.AddProgram("vanefilt.so");
    settings_.LogDir = dir_.Path() + "logs";
    settings_.Adaptors = {sim_.AdaptorPortName()};
    settings_.TcpPort = FreeTcpPort();
    settings_.MCastPort = FreeUdpPort();
  }

  std::unique_ptr<TChild> StartServer(const std::vector<std::string>& args = {},
                                      const std::string& name = "vanesvc",
                                      const std::map<std::string, std::string>& env = {}) {
    dir_.WriteSettings(settings_.Text());
    return std::make_unique<TChild>(dir_.Path() + "vanesvc", args, dir_.Path() + name, env);
  }

  // Starts the server and waits until it listens and its adapter is connected.
  std::unique_ptr<TChild> StartServing() {
    auto server = StartServer();
    EXPECT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, server.get())) << Failure(*server);
    EXPECT_TRUE(sim_.WaitConnections(1, kWaitMs, server.get())) << Failure(*server);
    return server;
  }

  std::string Failure(TChild& server) {
    return "server " + std::string(server.Running() ? "runs" : "ended") +
           "\nstderr: " + server.Stderr() + "\nlog: " + DatedLog() +
           ReadFile(dir_.Path() + TodayLogName());
  }

  std::string DatedLog() const { return ReadFile(settings_.LogDir + "/" + TodayLogName()); }
  std::string NumberLog() const { return ReadFile(settings_.LogDir + "/vanesrv.number.log"); }

  TSimulatorPeer sim_;
  TProgramDir dir_;
  TServerSettings settings_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ServerE2e, CallReachesTcpClientMulticastGroupAndNumberLogOnce) {
  TMulticastListener group(settings_.MCastGroup, settings_.MCastPort);
  auto server = StartServing();
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));
  client.SendLine("NOP");  // the client is registered once its first answer arrives
  ASSERT_TRUE(client.Response(kWaitMs));

  sim_.SendCall("0312345678");

  auto event = client.Next(kWaitMs);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Headers["Event"], "OnPhoneDetect");
  EXPECT_EQ(event->Headers["Result"], "Succeeded");
  EXPECT_EQ(event->Headers["Server"], "Ringvane/1.00");
  ASSERT_EQ(event->Data.size(), 1u);
  EXPECT_EQ(event->Data[0].rfind("0,", 0), 0u) << event->Data[0];
  EXPECT_TRUE(Contains(event->Data[0], ",0,\"0312345678\"")) << event->Data[0];

  auto datagram = group.Receive(kWaitMs);
  ASSERT_TRUE(datagram);
  ASSERT_EQ(datagram->size(), 40u);
  EXPECT_EQ(datagram->substr(0, 6), "NUMBER");
  EXPECT_EQ(datagram->substr(18, 10), "0312345678");

  // One message and one datagram per call.
  EXPECT_FALSE(client.Next(300));
  EXPECT_FALSE(group.Receive(300));
  EXPECT_TRUE(Contains(NumberLog(), "0312345678"));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
}

TEST_F(ServerE2e, MemoryCommandsReachTheSimulatorWithTheirCodes) {
  // Entry 1 answers from the simulator; entry 1 of a second adapter that never opened cannot.
  settings_.Adaptors.push_back("DEMO:127.0.0.1:" + std::to_string(FreeTcpPort()));
  sim_.SetEntry(1, "0451112222");
  auto server = StartServing();
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));

  struct TCase {
    std::string Line;
    std::string Echo;
    std::string Result;
  } cases[] = {
      {"READ 0,1", "READ 0,1", "Succeeded"},
      {"write 0,\"0990001111\"", "WRITE 0,\"0990001111\"", "Succeeded"},
      {"READ 2,1", "READ 2,1", "Failed 2"},
      {"READ -5,1", "READ -5,1", "Failed 2"},
      {"WRITE 5,\"1\"", "WRITE 5,\"1\"", "Failed 2"},
      {"READ 1,1", "READ 1,1", "Failed 3"},
      {"WRITE 1,\"1\"", "WRITE 1,\"1\"", "Failed 3"},
  };
  for (const auto& c : cases) {
    client.SendLine(c.Line);
    auto m = client.Response(kWaitMs);
    ASSERT_TRUE(m) << c.Line;
    EXPECT_EQ(m->Headers["Command"], c.Echo) << c.Line;
    EXPECT_EQ(m->Headers["Result"], c.Result) << c.Line;
    if (c.Line == "READ 0,1") {
      ASSERT_EQ(m->Data.size(), 1u);
      EXPECT_TRUE(Contains(m->Data[0], ",0,\"0451112222\"")) << m->Data[0];
    }
  }
  // A write has no answer on the simulator's wire: it is recorded when it gets there.
  test::WaitUntil([&] { return sim_.WrittenText() == "0990001111"; });
  EXPECT_EQ(sim_.WrittenText(), "0990001111");
  const std::string log = DatedLog();
  EXPECT_TRUE(Contains(log, "アダプタインデックスが範囲外です。"));
  EXPECT_TRUE(Contains(log, "アダプタがまだオープンしていません。"));
}

TEST_F(ServerE2e, ResetRereadsSettingsAndShutdownEndsWithStatusZero) {
  auto server = StartServing();
  TProtocolClient admin;
  ASSERT_TRUE(admin.Connect(settings_.TcpPort, kWaitMs));
  admin.SendLine("READ 1,1");
  auto before = admin.Response(kWaitMs);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Headers["Result"], "Failed 2");  // one adapter only

  settings_.Adaptors.push_back("DEMO:127.0.0.1:" + std::to_string(FreeTcpPort()));
  dir_.WriteSettings(settings_.Text());
  admin.SendLine("RESET");
  auto reset = admin.Response(kWaitMs);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Headers["Result"], "Succeeded");
  EXPECT_TRUE(admin.WaitClosed(kWaitMs));  // the old hub's clients are gone

  ASSERT_TRUE(admin.Connect(settings_.TcpPort, kWaitMs));  // same port, new hub
  admin.SendLine("READ 1,1");
  auto after = admin.Response(kWaitMs);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Headers["Result"], "Failed 3");  // the second adapter is there now
  EXPECT_TRUE(server->Running());

  admin.SendLine("SHUTDOWN");
  auto shutdown = admin.Response(kWaitMs);
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->Headers["Result"], "Succeeded");
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);

  // The second hub's end banner closes the log of the hub's work.
  const std::string log = DatedLog();
  const size_t lastStart = log.rfind("*********** サービス開始 ***********");
  ASSERT_NE(lastStart, std::string::npos);
  EXPECT_NE(log.find("*********** サービス終了 ***********", lastStart), std::string::npos);
}

TEST_F(ServerE2e, ResetWithBadSettingsStopsTheServiceWithAFailureStatus) {
  auto server = StartServing();
  TProtocolClient admin;
  ASSERT_TRUE(admin.Connect(settings_.TcpPort, kWaitMs));
  settings_.LogLevel = 0;
  dir_.WriteSettings(settings_.Text());
  admin.SendLine("RESET");
  ASSERT_TRUE(admin.Response(kWaitMs));
  auto status = server->WaitExit(kWaitMs);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(WaitListening(settings_.TcpPort, 0));
  EXPECT_TRUE(Contains(DatedLog(), "設定ファイルの [Settings] logLevel の値が正しくありません。"));
  // Started from a terminal: the reason is on standard error too.
  EXPECT_TRUE(
      Contains(server->Stderr(),
               "RingvaneService: 設定ファイルの [Settings] logLevel の値が正しくありません。"))
      << server->Stderr();
}

TEST_F(ServerE2e, SighupRestartsTheHub) {
  auto server = StartServing();
  server->Signal(SIGHUP);
  // The new hub writes its start banner once more and serves again on the same port.
  const std::string banner = "*********** サービス開始 ***********";
  auto started = [&] {
    const std::string log = DatedLog();
    const size_t first = log.find(banner);
    return first != std::string::npos && log.find(banner, first + 1) != std::string::npos;
  };
  test::WaitUntil([&] { return started() || !server->Running(); });
  ASSERT_TRUE(started()) << Failure(*server);
  ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, server.get()));
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));
  client.SendLine("NOP");
  ASSERT_TRUE(client.Response(kWaitMs));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
}

TEST_F(ServerE2e, SignalsDuringTheStopDoNotChangeItsExitStatus) {
  auto server = StartServing();
  server->Signal(SIGTERM);
  // Restart and stop requests keep coming while the server winds down, up to its very end.
  std::optional<int> status;
  for (int i = 0; i < 1000000 && !(status = server->WaitExit(0)); ++i)
    server->Signal(i % 2 ? SIGHUP : SIGINT);
  if (!status)
    status = server->WaitExit(kWaitMs);
  EXPECT_EQ(status, 0);
}

// A flood of calls: every call is in the number log, while what the adapter makes the dated log
// take is bounded (two lines a call here, far more than its budget), the rest counted.
TEST_F(ServerE2e, NumberLogKeepsEveryCallWhileTheAdaptersLinesAreBounded) {
  settings_.Multicast = false;
  auto server = StartServing();
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i)
    sim_.SendCall("03" + std::to_string(10000000 + i));
  auto lines = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(test::WaitUntil([&] { return lines(NumberLog(), "\r\n") == kCalls; })) << NumberLog();
  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitExit(kWaitMs), 0);
  const std::string log = DatedLog();
  const int leftOut = lines(log, "Adaptors[0]: ログ出力が多すぎるため ");
  EXPECT_GE(leftOut, 1) << log;
  EXPECT_LT(lines(log, "Adaptors[0]: ") - leftOut, kCalls) << log;
  EXPECT_EQ(lines(NumberLog(), "0310000299"), 1);
}

// A refused settings file keeps the server from starting; the reason is in the log, and on
// standard error as well unless a service manager started the server (its journal has it then).
TEST_F(ServerE2e, RefusedSettingsFileKeepsTheServerFromStartingAndSaysWhy) {
  namespace fs = std::filesystem;
  const std::string ini = dir_.Path() + "vanesrv.ini";
  const std::string badValue =
      "設定ファイルの [Settings] logLevel の値が正しくありません。"
      "（あるいはセクションまたはキーがありません。）";
  const std::string unreadable = ini + " ファイルを読み込めません。";
  auto withLogLevel = [&](int level) {
    TServerSettings bad = settings_;
    bad.LogLevel = level;
    return bad.Text();
  };
  struct TCase {
    const char* Name;
    std::function<void()> Make;  // puts the settings file in place
    std::string Reason;
    std::map<std::string, std::string> Env;
  };
  const TCase cases[] = {
      {"bad value", [&] { WriteFile(ini, withLogLevel(9)); }, badValue, {}},
      {"directory", [&] { fs::create_directory(ini); }, unreadable, {}},
      {"utf-16",
       [&] {
         std::string wide = "\xFF\xFE";
         for (char c : settings_.Text())
           wide += std::string(1, c) + '\0';
         WriteFile(ini, wide);
       },
       unreadable,
       {}},
      {"bad value under a service manager",
       [&] { WriteFile(ini, withLogLevel(9)); },
       badValue,
       {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(ini);
    fs::remove(dir_.Path() + TodayLogName());
    c.Make();
    TChild server(dir_.Path() + "vanesvc", {}, dir_.Path() + "vanesvc", c.Env);
    auto status = server.WaitExit(kWaitMs);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // The settings never applied, so the log is in the program's directory.
    const std::string log = ReadFile(dir_.Path() + TodayLogName());
    EXPECT_TRUE(Contains(log, "[error] " + c.Reason)) << log;
    EXPECT_TRUE(Contains(log, "(((((((((((( ＮＴサービス開始エラー ))))))))))))"));
    EXPECT_EQ(Contains(server.Stderr(), "RingvaneService: " + c.Reason + "\n"), c.Env.empty())
        << server.Stderr();
    EXPECT_FALSE(WaitListening(settings_.TcpPort, 0));
  }
  fs::remove_all(ini);
}

TEST_F(ServerE2e, ASimulatorThatRestartsIsOpenedAgainAndMemoryAnswersAgain) {
  // A port of its own choosing, so the simulator's connections can leave it to a new start.
  const uint16_t simPort = FreeTcpPort();
  auto sim = std::make_unique<TSimulatorPeer>(simPort);
  settings_.Adaptors = {sim->AdaptorPortName()};
  settings_.ConnRetryInterval = 1;
  auto server = StartServer();
  ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, server.get())) << Failure(*server);
  ASSERT_TRUE(sim->WaitConnections(1, kWaitMs, server.get())) << Failure(*server);
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));
  auto read = [&] {
    client.SendLine("READ 0,1");
    auto m = client.Response(kWaitMs);
    return m ? m->Headers["Result"] : std::string("(no answer)");
  };
  ASSERT_EQ(read(), "Succeeded");

  sim.reset();  // the simulator program ends
  const std::string lost =
      "Adaptors[0] = \"127.0.0.1:" + std::to_string(simPort) + "\" が切断されました。";
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(DatedLog(), lost); })) << Failure(*server);
  EXPECT_TRUE(Contains(DatedLog(), "[error] " + lost));
  EXPECT_EQ(read(), "Failed 3");
  // Started again on its port (free once the server has let go of the old connection), it is
  // connected at the next attempt, a second later.
  test::WaitUntil([&] {
    try {
      sim = std::make_unique<TSimulatorPeer>(simPort);
    } catch (const std::exception&) {
    }
    return sim != nullptr;
  });
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->WaitConnections(1, kWaitMs, server.get())) << Failure(*server);
  EXPECT_TRUE(test::WaitUntil([&] { return read() == "Succeeded"; }));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
}

TEST_F(ServerE2e, AStopSignalDuringTheStartUpEndsTheServerWithoutWaitingForAdapters) {
  // Simulator hosts that never answer: each connect would wait for its time-out of seconds.
  test::TSilentHost silent;
  const std::string name = "DEMO:" + silent.PortName();
  settings_.Adaptors = {name, name, name, name, name};
  auto server = StartServer();
  // The adapters are made (and their lines logged) just before they are opened.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Contains(DatedLog(), "Adaptors[4] = シミュレータ") || !server->Running(); }));
  server->Signal(SIGTERM);
  // Five connects of seconds each would take far longer than this bound.
  EXPECT_EQ(server->WaitExit(6000), 0) << Failure(*server);
  const std::string log = DatedLog();
  EXPECT_TRUE(Contains(log, "*********** サービス終了 ***********")) << log;
}

TEST_F(ServerE2e, SecondInstanceIsRefused) {
  auto first = StartServing();
  auto second = StartServer({}, "second");
  auto status = second->WaitExit(kWaitMs);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(
      Contains(second->Stderr(), "二重起動エラー（\"vanesrv\" が起動していると思われます。）"))
      << second->Stderr();
  EXPECT_TRUE(first->Running());
  first->Signal(SIGINT);
  EXPECT_EQ(first->WaitExit(kWaitMs), 0);
  // The refused instance logged before any settings were applied: in the program's directory.
  EXPECT_TRUE(
      Contains(ReadFile(dir_.Path() + TodayLogName()), "(((((((((((( 二重起動エラー ))))))))))))"));
}

TEST_F(ServerE2e, AsTheSystemServiceItsLockLiesInItsRuntimeDirectory) {
  const std::string runtime = dir_.Path() + "run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0755), 0);
  const std::map<std::string, std::string> env = {{"RUNTIME_DIRECTORY", runtime}};
  auto first = StartServer({}, "vanesvc", env);
  ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, first.get())) << Failure(*first);
  // Only the service's user may open the lock; anyone may look through the probe.
  struct stat lock {};
  ASSERT_EQ(::stat((runtime + "/Quillmoor_RingvaneServer.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  struct stat probe {};
  ASSERT_EQ(::stat((runtime + "/Quillmoor_RingvaneServer.sock").c_str(), &probe), 0);
  EXPECT_TRUE(S_ISSOCK(probe.st_mode));
  EXPECT_EQ(probe.st_mode & 0777, 0666u);

  auto second = StartServer({}, "second", env);
  ASSERT_TRUE(second->WaitExit(kWaitMs));
  EXPECT_TRUE(
      Contains(second->Stderr(), "二重起動エラー（\"vanesrv\" が起動していると思われます。）"))
      << second->Stderr();
  first->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(kWaitMs), 0);
}

TEST_F(ServerE2e, ALogDirectoryThatCannotBeWrittenIsSaidOnceOnStandardError) {
  // A directory that takes no file, whoever asks: every line of the start is lost there.
  settings_.LogDir = "/proc/self";
  auto server = StartServer();
  ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, server.get())) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
  const std::string err = server->Stderr();
  const std::string notice = "ログディレクトリ /proc/self に書き込めません";
  const size_t first = err.find(notice);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(notice, first + 1), std::string::npos) << err;
}

TEST_F(ServerE2e, BothDispatchersDisabledStillLogsCallsAndStops) {
  settings_.Tcp = false;
  settings_.Multicast = false;
  auto server = StartServer();
  ASSERT_TRUE(sim_.WaitConnections(1, kWaitMs, server.get())) << Failure(*server);
  sim_.SendCall("0120333444");
  // The call log line is the only sign of the call; wait for it to be written.
  test::WaitUntil([&] { return Contains(NumberLog(), "0120333444") || !server->Running(); });
  EXPECT_TRUE(Contains(NumberLog(), "0120333444"));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
  const std::string log = DatedLog();
  EXPECT_FALSE(Contains(log, "ＴＣＰ／ＩＰ転送を有効にします。"));
  EXPECT_FALSE(Contains(log, "ＩＰマルチキャスト転送を有効にします。"));
  EXPECT_TRUE(Contains(log, "*********** サービス終了 ***********"));
}

TEST_F(ServerE2e, MulticastThatCannotStartLeavesTcpRunning) {
  // An interface address this machine does not have (a documentation address): the socket
  // refuses it, as it would an unresolvable name, without any name service being asked.
  settings_.MCastBindAddr = "192.0.2.1";
  auto server = StartServing();
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));
  client.SendLine("NOP");
  ASSERT_TRUE(client.Response(kWaitMs));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
  const std::string log = DatedLog();
  const size_t failed = log.find("[error] ＩＰマルチキャスト転送を有効にできません。");
  ASSERT_NE(failed, std::string::npos) << log;
  // The socket's own message is the error line right before it.
  const size_t lineStart = log.rfind("\r\n", failed) + 2;
  const size_t previousStart = log.rfind("\r\n", lineStart - 3) + 2;
  const std::string previous = log.substr(previousStart, lineStart - previousStart);
  EXPECT_TRUE(Contains(previous, "[error] ")) << previous;
  EXPECT_TRUE(Contains(log, "ＴＣＰ／ＩＰ転送を有効にします。"));
}

// Stands for the service manager's notify socket.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~TNotifySocket() { ::close(fd_); }
  std::string Receive(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
      return {};
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(ServerE2e, ReportsReadinessAndStoppingToTheServiceManager) {
  TNotifySocket manager(dir_.Path() + "notify");
  auto server = StartServer({}, "vanesvc", {{"NOTIFY_SOCKET", manager.Path()}});
  EXPECT_EQ(manager.Receive(kWaitMs), "READY=1");
  // Ready means serving: the port answers.
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, 0));
  // The manager's reload (SIGHUP) restarts the hub: reloading, with the time it began on the
  // monotonic clock as the manager wants it, then ready again once the new hub serves.
  server->Signal(SIGHUP);
  const std::string reloading = manager.Receive(kWaitMs);
  EXPECT_TRUE(std::regex_match(reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*")))
      << reloading;
  EXPECT_EQ(manager.Receive(kWaitMs), "READY=1");
  TProtocolClient afterReload;
  ASSERT_TRUE(afterReload.Connect(settings_.TcpPort, 0));
  server->Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(kWaitMs), "STOPPING=1");
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
  // Under a manager the event-log lines go to the journal only.
  EXPECT_EQ(server->Stderr(), "");
}

}  // namespace
}  // namespace rv::e2e
