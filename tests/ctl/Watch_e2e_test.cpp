// `vanectl watch` as the desktop's notifier and as a trigger of the user's commands, against the
// real server (vanesvc) and a simulated adapter on 127.0.0.1: notifications through a private
// session bus (a dbus-daemon of the test's own and a notification service that records what it
// is sent), a missing bus or service, the server going away and coming back, and --exec.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/CallPackets.h"
#include "common/NumberDisplayData.h"
#include "ctl/PrivateBus.h"
#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using test::kWaitMs;
const std::string kGroup = "239.255.82.91";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
    out.push_back(text.substr(start, at - start));
  if (start < text.size())
    out.push_back(text.substr(start));
  return out;
}

// A forwarder between the watcher and the server that can go silent, as a network that drops
// without a word: while stalled it passes nothing on and takes no new connection (it stops
// listening); resumed, it listens on the same port again and forwards the new connections.
// Its thread is ended and joined with the object.
class TStallingProxy {
 public:
  explicit TStallingProxy(uint16_t serverPort) : serverPort_(serverPort) {
    port_ = FreeTcpPort();
    if (pipe2(wake_, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2");
    Listen();
    thread_ = std::thread([this] { Loop(); });
  }
  ~TStallingProxy() {
    Post('q');
    thread_.join();
    for (auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
    if (listen_ >= 0)
      close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  uint16_t Port() const { return port_; }
  void Stall() { Post('s'); }
  void Resume() { Post('r'); }

 private:
  void Post(char c) {
    std::unique_lock lock(mutex_);
    done_ = false;
    [[maybe_unused]] auto n = write(wake_[1], &c, 1);
    // Until the thread has acted on it, so that the test knows the state.
    if (c != 'q')
      done_cv_.wait(lock, [&] { return done_; });
  }
  void Listen() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 8) != 0)
      throw std::runtime_error("proxy listen");
  }
  int ConnectServer() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(serverPort_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void Loop() {
    bool stalled = false;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (!stalled) {
        if (listen_ >= 0)
          fds.push_back({listen_, POLLIN, 0});
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0)
        continue;
      if (fds[0].revents != 0) {
        char c = 0;
        [[maybe_unused]] auto n = read(wake_[0], &c, 1);
        if (c == 'q')
          return;
        stalled = c == 's';
        if (stalled && listen_ >= 0) {
          close(listen_);
          listen_ = -1;
        } else if (!stalled && listen_ < 0) {
          Listen();
        }
        {
          std::lock_guard lock(mutex_);
          done_ = true;
        }
        done_cv_.notify_all();
        continue;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
          continue;
        if (fds[i].fd == listen_) {
          int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          int server = client >= 0 ? ConnectServer() : -1;
          if (server >= 0)
            pairs_.push_back({client, server});
          else if (client >= 0)
            close(client);
          continue;
        }
        Forward(fds[i].fd);
      }
    }
  }
  // Passes what arrived on `fd` to its other end; a closed end closes the pair.
  void Forward(int fd) {
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
      if (it->first != fd && it->second != fd)
        continue;
      const int to = it->first == fd ? it->second : it->first;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0 || send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        close(it->first);
        close(it->second);
        pairs_.erase(it);
      }
      return;
    }
  }

  uint16_t serverPort_;
  uint16_t port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<std::pair<int, int>> pairs_;  // watcher's end, server's end; the thread's only
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"vanesvc", "vanectl", "vanefilt.so"})
      dir_.AddProgram(p);
    tcpPort_ = FreeTcpPort();
    mcastPort_ = FreeUdpPort();
    server_ = "127.0.0.1:" + std::to_string(tcpPort_);
    env_ = {{"XDG_CONFIG_HOME", dir_.Path() + "config"},
            {"HOME", dir_.Path() + "home"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.Path() + "no-bus"},
            {"TZ", "JST-9"}};
  }

  void StartServer(const std::string& adaptorPortName) {
    TServerSettings settings;
    settings.LogDir = dir_.Path();
    settings.Adaptors = {adaptorPortName};
    settings.TcpPort = tcpPort_;
    settings.MCastGroup = kGroup;
    settings.MCastPort = mcastPort_;
    dir_.WriteSettings(settings.Text());
    server_child_ = std::make_unique<TChild>(dir_.Path() + "vanesvc", std::vector<std::string>{},
                                             dir_.Path() + "vanesvc" + std::to_string(servers_++));
    ASSERT_TRUE(WaitListening(tcpPort_, kWaitMs, server_child_.get())) << server_child_->Stderr();
  }

  std::unique_ptr<TChild> StartWatch(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), "watch");
    auto child = std::make_unique<TChild>(dir_.Path() + "vanectl", args, dir_.Path() + name, env_);
    const bool tcp = std::find(args.begin(), args.end(), "--multicast") == args.end() ||
                     std::find(args.begin(), args.end(), "--server") != args.end();
    const bool mcast = std::find(args.begin(), args.end(), "--multicast") != args.end();
    EXPECT_TRUE(test::WaitUntil([&] {
      const std::string err = child->Stderr();
      return (!tcp || Contains(err, "watching 127.0.0.1")) &&
             (!mcast || Contains(err, "watching multicast"));
    })) << child->Stderr();
    return child;
  }

  // The server has taken in `watchers` connections (the asking command is one more).
  void WaitClients(size_t watchers) {
    ASSERT_TRUE(test::WaitUntil([&] {
      auto clients = RunToEnd(dir_.Path() + "vanectl", {"clients", "--server", server_},
                              dir_.Path() + "clients", kWaitMs, env_);
      return clients.Status == 0 && Lines(clients.Out).size() == watchers + 1;
    }));
  }

  std::string MulticastArg() const { return kGroup + ":" + std::to_string(mcastPort_); }

  // Sends one call datagram to the group on the loopback interface (TTL 0), with the number's
  // bytes exactly as given (a record could not hold all of them).
  void SendDatagram(const std::string& number) {
    TNumberDisplayValues v;
    v.Year = 2026, v.Month = 12, v.Day = 18, v.DayOfWeek = 5, v.Hour = 10, v.Minute = 41;
    v.NumType = ntValidNumber;
    TCallDatagram d = BuildCallDatagram(*MakeNumberDisplayData(v));
    ASSERT_LE(number.size(), kCallDatagramNumberChars);
    std::copy(number.begin(), number.end(), d.begin() + kCallDatagramNumberOffset);
    d[kCallDatagramChecksumOffset] = CallDatagramChecksum(d.data());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    unsigned char ttl = 0, loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mcastPort_);
    inet_pton(AF_INET, kGroup.c_str(), &to.sin_addr);
    EXPECT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    close(fd);
  }

  TProgramDir dir_;
  uint16_t tcpPort_ = 0;
  uint16_t mcastPort_ = 0;
  std::string server_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<TChild> server_child_;
  int servers_ = 0;
};

TEST_F(Watch, NotifiesEachCallOnceWithThePhonebookName) {
  TPrivateBus bus(dir_.Path());
  ASSERT_TRUE(bus.WaitReady()) << test::ReadFile(dir_.Path() + "dbus-daemon.stderr");
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus.Address();
  const std::string record = dir_.Path() + "notifications";
  TChild service(RV_TEST_PROGRAM_DIR "/fake_notification_service", {record},
                 dir_.Path() + "service", env_);
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(service.Stdout(), "ready"); }))
      << service.Stderr();

  TSimulatorPeer sim;
  StartServer(sim.AdaptorPortName());
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, server_child_.get()));
  const std::string book = dir_.Path() + "phonebook.csv";
  test::WriteFile(book, "03-1234-5678,山田 <太郎> & Co\n");
  // Over TCP and multicast at once: every call arrives twice.
  auto watch = StartWatch({"--notify", "--server", server_, "--multicast", MulticastArg(), "--bind",
                           "127.0.0.1", "--phonebook", book},
                          "watch");
  // A second notifier of the same session only prints.
  auto second = StartWatch({"--notify", "--server", server_, "--phonebook", book}, "second");
  EXPECT_TRUE(Contains(second->Stderr(), "another watcher shows this session's calls"))
      << second->Stderr();
  WaitClients(2);

  auto lines = [&] { return Lines(watch->Stdout()).size(); };
  auto shown = [&] { return Lines(test::ReadFile(record)); };
  sim.SendCall("0312345678");
  ASSERT_TRUE(test::WaitUntil([&] { return lines() >= 2; })) << watch->Stdout();
  sim.SendCall("P");
  ASSERT_TRUE(test::WaitUntil([&] { return lines() >= 4; })) << watch->Stdout();
  // Each arrival is printed before the next is handled, and its notification (a call on the bus
  // that waits for the answer) is made in between: once the fifth line is out, whatever the
  // first four set off is on record, and the next notification is the new call's.
  sim.SendCall("0399999999");
  ASSERT_TRUE(test::WaitUntil([&] { return lines() >= 5 && shown().size() >= 3; }))
      << watch->Stdout() << watch->Stderr();
  auto n = shown();
  ASSERT_GE(n.size(), 3u);
  auto first = Split(n[0], '\t');
  ASSERT_EQ(first.size(), 5u) << n[0];
  EXPECT_EQ(first[0], "Ringvane");
  EXPECT_EQ(first[1], "call-start");
  EXPECT_EQ(first[2], "山田 <太郎> & Co");
  // The summary is plain text: the name's characters are passed as they are.
  EXPECT_EQ(first[3].rfind("0312345678\\nadaptor 0  ", 0), 0u) << first[3];
  EXPECT_EQ(first[4], "ringvane-notify");
  EXPECT_EQ(Split(n[1], '\t')[2], "非通知") << n[1];
  EXPECT_EQ(Split(n[2], '\t')[2], "0399999999") << n[2];
  EXPECT_FALSE(Contains(watch->Stderr(), "desktop notifications")) << watch->Stderr();
  EXPECT_TRUE(test::WaitUntil([&] { return Lines(second->Stdout()).size() >= 3; }));
}

// Without a bus, or with a bus where no notification service runs, the watcher says so once and
// goes on printing every call.
TEST_F(Watch, WithoutANotificationServiceSaysSoOnceAndGoesOn) {
  TSimulatorPeer sim;
  StartServer(sim.AdaptorPortName());
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, server_child_.get()));
  TPrivateBus bus(dir_.Path());
  ASSERT_TRUE(bus.WaitReady()) << test::ReadFile(dir_.Path() + "dbus-daemon.stderr");
  struct TCase {
    std::string Name;
    std::string Address;
    std::string Says;
  };
  for (const TCase& c : {TCase{"no-bus", "unix:path=" + dir_.Path() + "no-bus", "no session bus"},
                         TCase{"no-service", bus.Address(), "no notification service"}}) {
    SCOPED_TRACE(c.Name);
    env_["DBUS_SESSION_BUS_ADDRESS"] = c.Address;
    auto watch = StartWatch({"--notify", "--server", server_, "--phonebook", ""}, c.Name);
    WaitClients(1);
    for (const char* number : {"0312345678", "P", "0399999999"})
      sim.SendCall(number);
    ASSERT_TRUE(test::WaitUntil([&] { return Lines(watch->Stdout()).size() >= 3; }))
        << watch->Stdout() << watch->Stderr();
    EXPECT_EQ(Count(watch->Stderr(), "no desktop notifications"), 1u) << watch->Stderr();
    EXPECT_TRUE(Contains(watch->Stderr(), c.Says)) << watch->Stderr();
    watch->Signal(SIGTERM);
    EXPECT_EQ(watch->WaitExit(kWaitMs), 0);
  }
}

TEST_F(Watch, TellsOnceThatTheServerIsLostAndBackAndGoesOnWithItsCalls) {
  TSimulatorPeer sim;
  StartServer(sim.AdaptorPortName());
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, server_child_.get()));
  // The server's address is the user's setting, as for a notifier the session starts.
  std::filesystem::create_directories(dir_.Path() + "config/ringvane");
  test::WriteFile(dir_.Path() + "config/ringvane/vanectl.ini",
                  "[server]\naddress=" + server_ + "\n");
  auto watch = StartWatch({"--phonebook", ""}, "watch");
  WaitClients(1);
  sim.SendCall("0312345678");
  ASSERT_TRUE(test::WaitUntil([&] { return Lines(watch->Stdout()).size() >= 1; }));

  // The server stops, stays away for a few attempts, and starts again.
  server_child_->Signal(SIGTERM);
  ASSERT_TRUE(server_child_->WaitExit(kWaitMs).has_value());
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(watch->Stderr(), " lost"); }))
      << watch->Stderr();
  ASSERT_TRUE(sim.WaitConnections(0, kWaitMs));
  StartServer(sim.AdaptorPortName());
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, server_child_.get()));
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(watch->Stderr(), " back"); }))
      << watch->Stderr();
  WaitClients(1);
  sim.SendCall("0399999999");
  ASSERT_TRUE(test::WaitUntil([&] { return Lines(watch->Stdout()).size() >= 2; }))
      << watch->Stdout() << watch->Stderr();
  EXPECT_TRUE(Contains(Lines(watch->Stdout())[1], "0399999999"));
  const std::string err = watch->Stderr();
  EXPECT_EQ(Count(err, "connection to " + server_ + " lost; reconnecting"), 1u) << err;
  EXPECT_EQ(Count(err, "connection to " + server_ + " back"), 1u) << err;
  EXPECT_LT(err.find(" lost"), err.find(" back")) << err;
}

// A network that goes silent (nothing passes, no new connection is taken) is noticed by the
// keep-alive; the watcher says so once, and once again when it is back.
TEST_F(Watch, TellsOnceThatASilentNetworkIsLostAndBack) {
  TSimulatorPeer sim;
  StartServer(sim.AdaptorPortName());
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, server_child_.get()));
  TStallingProxy proxy(tcpPort_);
  const std::string via = "127.0.0.1:" + std::to_string(proxy.Port());
  auto watch = StartWatch({"--server", via, "--keep-alive", "1", "--phonebook", ""}, "watch");
  WaitClients(1);

  proxy.Stall();
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(watch->Stderr(), " lost"); }))
      << watch->Stderr();
  proxy.Resume();
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(watch->Stderr(), " back"); }))
      << watch->Stderr();
  // The connection that went silent is gone from the server too once the forwarder passes on
  // its end.
  WaitClients(1);
  sim.SendCall("0312345678");
  ASSERT_TRUE(test::WaitUntil([&] { return Lines(watch->Stdout()).size() >= 1; }))
      << watch->Stderr();
  const std::string err = watch->Stderr();
  EXPECT_EQ(Count(err, "connection to " + via + " lost; reconnecting"), 1u) << err;
  EXPECT_EQ(Count(err, "connection to " + via + " back"), 1u) << err;
}

// The recording command writes its environment and arguments into files of its own; two numbers
// make it fail or hang.
TEST_F(Watch, ExecRunsTheCommandOncePerCallWithTheCallInItsEnvironment) {
  const std::string runs = dir_.Path() + "runs/";
  std::filesystem::create_directories(runs);
  const std::string script = dir_.Path() + "record.sh";
  test::WriteFile(
      script,
      "#!/bin/sh\n"
      "if [ \"$RINGVANE_NUMBER\" = 0322222222 ]; then\n"
      "  sleep 60 & echo $! > \"$RUNS/hung.tmp\"; mv \"$RUNS/hung.tmp\" \"$RUNS/hung.pid\"\n"
      "  wait\n"
      "fi\n"
      "printf '%s\\0' \"$@\" > \"$RUNS/args.$$.tmp\"; mv \"$RUNS/args.$$.tmp\" \"$RUNS/args.$$\"\n"
      "env -0 > \"$RUNS/env.$$.tmp\"; mv \"$RUNS/env.$$.tmp\" \"$RUNS/env.$$\"\n"
      "[ \"$RINGVANE_NUMBER\" = 0311111111 ] && exit 3\n"
      "exit 0\n");
  chmod(script.c_str(), 0755);
  env_["RUNS"] = runs;
  env_["RINGVANE_NAME"] = "inherited, replaced";

  TSimulatorPeer sim;
  StartServer(sim.AdaptorPortName());
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, server_child_.get()));
  const std::string book = dir_.Path() + "phonebook.csv";
  test::WriteFile(book, "0312345678,山田太郎\n");
  auto watch = StartWatch(
      {"--server", server_, "--multicast", MulticastArg(), "--bind", "127.0.0.1", "--phonebook",
       book, "--exec-timeout", "1", "--exec", script, "fixed arg", "$(not expanded)"},
      "watch");
  WaitClients(1);

  auto envs = [&] {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(runs)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("env.", 0) != 0 || Contains(name, ".tmp"))
        continue;
      std::map<std::string, std::string> vars;
      for (const auto& entry : Split(test::ReadFile(e.path().string()), '\0')) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
          vars[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
      out.push_back(vars);
    }
    return out;
  };
  auto runFor = [&](const std::string& number) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& vars : envs()) {
      if (vars["RINGVANE_NUMBER"] == number)
        out.push_back(vars);
    }
    return out;
  };

  // A call over TCP (and multicast) runs the command once.
  sim.SendCall("0312345678");
  ASSERT_TRUE(test::WaitUntil([&] { return Lines(watch->Stdout()).size() >= 2; }));
  sim.SendCall("P");
  ASSERT_TRUE(test::WaitUntil([&] {
    return Lines(watch->Stdout()).size() >= 4 && envs().size() >= 2;
  })) << watch->Stdout()
      << watch->Stderr();
  auto named = runFor("0312345678");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]["RINGVANE_NAME"], "山田太郎");
  EXPECT_EQ(named[0]["RINGVANE_KIND"], "number");
  EXPECT_EQ(named[0]["RINGVANE_ADAPTOR"], "0");
  EXPECT_EQ(named[0]["RINGVANE_SERVER"].empty(), false);
  EXPECT_EQ(named[0]["RINGVANE_TIME"].size(), std::string("2026-12-18T10:41:00+09:00").size())
      << named[0]["RINGVANE_TIME"];
  EXPECT_EQ(named[0]["RINGVANE_TIME"].substr(16), ":00+09:00");
  EXPECT_EQ(named[0]["RUNS"], runs);  // the watcher's own environment is passed on
  auto withheld = runFor("");
  ASSERT_EQ(withheld.size(), 1u);
  EXPECT_EQ(withheld[0]["RINGVANE_KIND"], "withheld");
  EXPECT_EQ(withheld[0]["RINGVANE_NAME"], "");

  // A hostile number from the network is only the variable's text. A record holds no control
  // characters and no double quotes, so the quote and the line end arrive as "?".
  const std::string hostile = "1'\";$(touch x)`x`\n";
  SendDatagram(hostile);
  ASSERT_TRUE(test::WaitUntil([&] { return !runFor("1'?;$(touch x)`x`?").empty(); }))
      << watch->Stdout() << watch->Stderr();
  auto h = runFor("1'?;$(touch x)`x`?");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["RINGVANE_SERVER"].rfind("127.0.0.1:", 0), 0u) << h[0]["RINGVANE_SERVER"];
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "x"));
  EXPECT_FALSE(std::filesystem::exists("x"));
  // The arguments are the command line's, exactly.
  for (const auto& e : std::filesystem::directory_iterator(runs)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("args.", 0) == 0 && !Contains(name, ".tmp")) {
      EXPECT_EQ(test::ReadFile(e.path().string()),
                std::string("fixed arg") + '\0' + "$(not expanded)" + '\0');
    }
  }

  // A failing command and one that outstays its time are told with their exit status; the one
  // that hung is killed with what it started.
  sim.SendCall("0311111111");
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(watch->Stderr(), "failed (exit status 3)"); }))
      << watch->Stderr();
  sim.SendCall("0322222222");
  ASSERT_TRUE(test::WaitUntil([&] {
    return Contains(watch->Stderr(), "took longer than 1 s and was killed (exit status 137)");
  })) << watch->Stderr();
  // (The command writes it first of all, well within its time.)
  const std::string hungPid = test::ReadFile(runs + "hung.pid");
  ASSERT_FALSE(hungPid.empty());
  const pid_t hung = std::stoi(hungPid);
  EXPECT_TRUE(test::WaitUntil([&] {
    const std::string stat = test::ReadFile("/proc/" + std::to_string(hung) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  }));
  EXPECT_TRUE(Contains(watch->Stderr(), script + " for the call of 0311111111 at "))
      << watch->Stderr();

  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->WaitExit(kWaitMs), 0);
}

}  // namespace
}  // namespace rv::e2e
