// vanectl with a phonebook against the real server (vanesvc) on 127.0.0.1: names in `watch`,
// picked up again when the file changes, and the call history of a simulated adapter through
// `history` and `read`.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/TextCodec.h"
#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using test::kWaitMs;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Vanectl : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"vanesvc", "vanectl", "vanefilt.so"})
      dir_.AddProgram(p);
    tcpPort_ = FreeTcpPort();
    server_ = "127.0.0.1:" + std::to_string(tcpPort_);
    // No phonebook of the user running the tests can slip in.
    env_ = {{"XDG_CONFIG_HOME", dir_.Path() + "config"}, {"HOME", dir_.Path() + "home"}};
  }

  // Starts the server with one simulator adapter (and the sections of `more`) and waits until
  // it listens.
  void StartServer(const std::string& adaptorPortName, const std::string& more = "") {
    TServerSettings settings;
    settings.LogDir = dir_.Path();
    settings.Adaptors = {adaptorPortName};
    settings.TcpPort = tcpPort_;
    settings.Multicast = false;
    dir_.WriteSettings(settings.Text() + more);
    server_child_ = std::make_unique<TChild>(dir_.Path() + "vanesvc", std::vector<std::string>{},
                                             dir_.Path() + "vanesvc");
    ASSERT_TRUE(WaitListening(tcpPort_, kWaitMs, server_child_.get())) << server_child_->Stderr();
  }

  std::string Ctl() const { return dir_.Path() + "vanectl"; }

  TRun Run(std::vector<std::string> args) {
    args.push_back("--server");
    args.push_back(server_);
    return RunToEnd(Ctl(), args, dir_.Path() + "ctl" + std::to_string(runs_++), kWaitMs, env_);
  }

  TProgramDir dir_;
  uint16_t tcpPort_ = 0;
  std::string server_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<TChild> server_child_;
  int runs_ = 0;
};

TEST_F(Vanectl, WatchShowsTheNamesOfTheDefaultPhonebookAndFollowsItsChanges) {
  TSimulatorPeer sim;
  StartServer(sim.AdaptorPortName());
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, server_child_.get()));

  // The user's default phonebook, brought over from an old installation in CP932.
  std::filesystem::create_directories(dir_.Path() + "config/ringvane");
  const std::string book = dir_.Path() + "config/ringvane/phonebook.csv";
  test::WriteFile(book, Utf8ToCp932("電話番号,名前\r\n03-1234-5678,山田太郎\r\n"));

  TChild named(Ctl(), {"watch", "--server", server_, "--json"}, dir_.Path() + "named", env_);
  TChild plain(Ctl(), {"watch", "--server", server_, "--json", "--phonebook", ""},
               dir_.Path() + "plain", env_);
  for (TChild* w : {&named, &plain}) {
    ASSERT_TRUE(test::WaitUntil([&] { return Contains(w->Stderr(), "watching"); })) << w->Stderr();
  }
  EXPECT_TRUE(Contains(named.Stderr(), "phonebook " + book + ": 1 names")) << named.Stderr();
  // A connection the watchers have made may still wait for the server to take it in; a call
  // before that would not reach them. The client list shows both (and the asking command).
  ASSERT_TRUE(test::WaitUntil([&] {
    auto clients = Run({"clients"});
    return clients.Status == 0 && Lines(clients.Out).size() == 3;
  }));

  auto waitLines = [&](size_t n) {
    return test::WaitUntil(
        [&] { return Lines(named.Stdout()).size() >= n && Lines(plain.Stdout()).size() >= n; });
  };
  sim.SendCall("0312345678");
  sim.SendCall("0399999999");
  ASSERT_TRUE(waitLines(2)) << named.Stdout() << named.Stderr() << plain.Stdout();
  auto lines = Lines(named.Stdout());
  EXPECT_TRUE(Contains(lines[0], "\"Number\":\"0312345678\",\"Name\":\"山田太郎\"}")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "\"Number\":\"0399999999\"}")) << lines[1];
  for (const auto& line : Lines(plain.Stdout()))
    EXPECT_FALSE(Contains(line, "\"Name\"")) << line;

  // The file changes while the watch runs: the next call finds the new names, and a bad line is
  // told with its number.
  test::WriteFile(book, "0312345678,山田太郎\n0399999999,鈴木\nnot a number,x\n");
  sim.SendCall("0399999999");
  ASSERT_TRUE(waitLines(3)) << named.Stdout() << named.Stderr();
  lines = Lines(named.Stdout());
  EXPECT_TRUE(Contains(lines[2], "\"Number\":\"0399999999\",\"Name\":\"鈴木\"}")) << lines[2];
  EXPECT_TRUE(Contains(named.Stderr(), book + " line 3: ")) << named.Stderr();
  EXPECT_TRUE(Contains(named.Stderr(), book + " read again: 2 names")) << named.Stderr();
  EXPECT_FALSE(Contains(plain.Stderr(), "phonebook")) << plain.Stderr();
}

TEST_F(Vanectl, HistoryListsTheSimulatorsMemoryNewestFirstWithNames) {
  // The headless simulator places three calls once the server's adapter has connected; each
  // goes into its memory as entry 1.
  const uint16_t simPort = FreeTcpPort();
  TChild sim(Ctl(),
             {"simulate", "--listen", "127.0.0.1:" + std::to_string(simPort), "--call",
              "0312345678", "--call", "P", "--call", "03-9876-5432"},
             dir_.Path() + "simulate", env_);
  ASSERT_TRUE(WaitListening(simPort, kWaitMs, &sim)) << sim.Stderr();
  StartServer("DEMO:127.0.0.1:" + std::to_string(simPort));
  ASSERT_TRUE(test::WaitUntil([&] {
    std::string out = sim.Stdout();
    return Contains(out, "call: \"0398765432\"");
  })) << sim.Stdout()
      << sim.Stderr();

  const std::string book = dir_.Path() + "phonebook.csv";
  test::WriteFile(book, "0312345678,山田太郎\n03-9876-5432,Shop\nbroken,\"line\n");

  auto history = Run({"history", "--phonebook", book});
  EXPECT_EQ(history.Status, 0) << history.Err;
  auto lines = Lines(history.Out);
  ASSERT_EQ(lines.size(), 3u) << history.Out;
  EXPECT_EQ(lines[0].rfind("entry  1  ", 0), 0u) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "adaptor 0  0398765432  Shop")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "adaptor 0  非通知")) << lines[1];
  EXPECT_TRUE(Contains(lines[2], "adaptor 0  0312345678  山田太郎")) << lines[2];
  // The bad line of the phonebook is told; the command still works.
  EXPECT_TRUE(Contains(history.Err, book + " line 3: ")) << history.Err;
  EXPECT_EQ(Lines(history.Err).size(), 1u) << history.Err;

  auto json = Run({"history", "0", "--count", "2", "--json", "--phonebook", book});
  EXPECT_EQ(json.Status, 0) << json.Err;
  lines = Lines(json.Out);
  ASSERT_EQ(lines.size(), 2u) << json.Out;
  EXPECT_EQ(lines[0].rfind("{\"Entry\":1,\"AdaptorIndex\":0,", 0), 0u) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "\"Number\":\"0398765432\",\"Name\":\"Shop\"}")) << lines[0];
  EXPECT_EQ(lines[1].rfind("{\"Entry\":2,", 0), 0u) << lines[1];
  EXPECT_FALSE(Contains(lines[1], "\"Name\"")) << lines[1];

  // An empty entry is shown as one, with status 0: the fourth, and one past the memory's end.
  auto empty = Run({"read", "0", "4", "--json"});
  EXPECT_EQ(empty.Status, 0) << empty.Err;
  EXPECT_EQ(empty.Out, "{\"Entry\":4,\"AdaptorIndex\":0,\"Empty\":true}\n");
  auto beyond = Run({"read", "0", "99"});
  EXPECT_EQ(beyond.Status, 0) << beyond.Err;
  EXPECT_EQ(beyond.Out, "entry 99  (empty)           adaptor 0\n");
  auto named = Run({"read", "0", "3", "--phonebook", book});
  EXPECT_EQ(named.Status, 0) << named.Err;
  EXPECT_TRUE(Contains(named.Out, "0312345678  山田太郎")) << named.Out;

  // A phonebook named but missing is told; the numbers come without names.
  auto missing = Run({"history", "--phonebook", dir_.Path() + "none.csv"});
  EXPECT_EQ(missing.Status, 0) << missing.Err;
  EXPECT_EQ(Lines(missing.Out).size(), 3u) << missing.Out;
  EXPECT_TRUE(Contains(missing.Err, "none.csv: no such file")) << missing.Err;
  // A bad index is the server's refusal, in one line.
  auto badIndex = Run({"history", "1"});
  EXPECT_EQ(badIndex.Status, 1);
  EXPECT_EQ(Lines(badIndex.Err).size(), 1u) << badIndex.Err;
  EXPECT_EQ(badIndex.Out, "");
}

TEST_F(Vanectl, CallsListsTheServersCallLogWithTheNamesItGave) {
  TSimulatorPeer sim;
  const uint16_t httpPort = FreeTcpPort();
  test::WriteFile(dir_.Path() + "phonebook.csv", "03-1234-5678,山田太郎\n");
  StartServer(sim.AdaptorPortName(),
              "[Phonebook]\r\nfileName=phonebook.csv\r\n"
              "[CallLog]\r\nenabled=true\r\nfileName=calls.sqlite\r\nkeepDays=365\r\n"
              "maxCalls=100000\r\n"
              "[Dispatch.HTTP]\r\nenabled=true\r\nbacklog=16\r\nbindAddr=127.0.0.1\r\n"
              "bindPort=" +
                  std::to_string(httpPort) +
                  "\r\ncertFile=\r\nkeyFile=\r\nusers=\r\nmaxClients=256\r\n");
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, server_child_.get()));
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort);
  auto calls = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "calls");
    args.push_back("--url");
    args.push_back(url);
    return RunToEnd(Ctl(), args, dir_.Path() + "ctl" + std::to_string(runs_++), kWaitMs, env_);
  };
  // A call reaches the log once the log has opened its file (its trace line says so) and the
  // adapter is open (a memory read succeeds).
  ASSERT_TRUE(test::WaitUntil([&] {
    return Contains(test::ReadFile(dir_.Path() + TodayLogName()),
                    dir_.Path() + "calls.sqlite を開きました");
  })) << test::ReadFile(dir_.Path() + TodayLogName());
  ASSERT_TRUE(test::WaitUntil([&] { return Run({"read", "0", "1"}).Status == 0; }));
  sim.SendCall("0312345678");
  sim.SendCall("P");
  sim.SendCall("0399999999");
  TRun all;
  ASSERT_TRUE(test::WaitUntil([&] {
    all = calls({});
    return all.Status == 0 && Lines(all.Out).size() == 3;
  })) << all.Out
      << all.Err;
  auto lines = Lines(all.Out);
  EXPECT_TRUE(Contains(lines[0], "adaptor 0  0399999999")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "adaptor 0  非通知")) << lines[1];
  EXPECT_TRUE(Contains(lines[2], "adaptor 0  0312345678  山田太郎")) << lines[2];
  EXPECT_EQ(lines[2].rfind("call ", 0), 0u) << lines[2];

  auto found = calls({"--search", "03-1234", "--json"});
  EXPECT_EQ(found.Status, 0) << found.Err;
  lines = Lines(found.Out);
  ASSERT_EQ(lines.size(), 1u) << found.Out;
  EXPECT_TRUE(Contains(lines[0], "\"number\":\"0312345678\"")) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "\"name\":\"山田太郎\"")) << lines[0];

  auto two = calls({"--count", "2"});
  EXPECT_EQ(Lines(two.Out).size(), 2u) << two.Out;
  auto none = calls({"--since", "2999-01-01"});
  EXPECT_EQ(none.Status, 0) << none.Err;
  EXPECT_EQ(none.Out, "");
}

}  // namespace
}  // namespace rv::e2e
