// The whole chain as the demonstration runs it, as separate programs on 127.0.0.1: the headless
// simulator (vanectl simulate), the server (vanesvc) with one "DEMO:" adapter, a TCP watcher and
// a multicast watcher (vanectl watch --json); then the memory and administrator commands of
// vanectl against the running server.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using test::kWaitMs;

class WholeChain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"vanesvc", "vanectl", "vanefilt.so"})
      dir_.AddProgram(p);
    simPort_ = FreeTcpPort();
    tcpPort_ = FreeTcpPort();
    mcastPort_ = FreeUdpPort();
    server_ = "127.0.0.1:" + std::to_string(tcpPort_);
    std::string ini;
    ini += "[Settings]\r\nlogDirName=logs\r\nlogLevel=4\r\nlogFileForcedWrites=false\r\n";
    // The adapter is retried every second until the simulator listens.
    ini += "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval=1\r\n";
    ini += "[NumberDisplayAdaptor.0]\r\ncommPortName=DEMO:127.0.0.1:" + std::to_string(simPort_) +
           "\r\n";
    ini += "[Dispatch.TCP]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\nbindPort=" +
           std::to_string(tcpPort_) +
           "\r\nkeepAliveTimeout=90\r\nmaxClients=20\r\nclientFilter=\r\nadminFilter=\r\n";
    ini +=
        "[Dispatch.Multicast]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\n"
        "bindPort=0\r\nmcastAddr=" +
        std::string(kGroup) + "\r\nmcastPort=" + std::to_string(mcastPort_) + "\r\nttl=0\r\n";
    dir_.WriteSettings(ini);
  }

  std::string Ctl() const { return dir_.Path() + "vanectl"; }

  TRun Vanectl(const std::vector<std::string>& args) {
    return RunToEnd(Ctl(), args, dir_.Path() + "ctl" + std::to_string(runs_++), kWaitMs);
  }

  static constexpr const char* kGroup = "239.255.82.87";
  TProgramDir dir_;
  uint16_t simPort_ = 0;
  uint16_t tcpPort_ = 0;
  uint16_t mcastPort_ = 0;
  std::string server_;
  int runs_ = 0;
};

TEST_F(WholeChain, EveryWatcherPrintsEveryCallOnceInOrderAndTheCommandsWork) {
  auto server = std::make_unique<TChild>(dir_.Path() + "vanesvc", std::vector<std::string>{},
                                         dir_.Path() + "vanesvc");
  ASSERT_TRUE(WaitListening(tcpPort_, kWaitMs, server.get())) << server->Stderr();

  // No phonebook: the user's own, if any, would add names to the lines compared below.
  TChild tcpWatch(Ctl(), {"watch", "--server", server_, "--json", "--phonebook", ""},
                  dir_.Path() + "watch-tcp");
  TChild mcastWatch(Ctl(),
                    {"watch", "--multicast", std::string(kGroup) + ":" + std::to_string(mcastPort_),
                     "--bind", "127.0.0.1", "--json", "--phonebook", ""},
                    dir_.Path() + "watch-mcast");
  ASSERT_TRUE(test::WaitUntil([&] {
    return tcpWatch.Stderr().find("watching") != std::string::npos;
  })) << tcpWatch.Stderr();
  ASSERT_TRUE(test::WaitUntil([&] {
    return mcastWatch.Stderr().find("watching") != std::string::npos;
  })) << mcastWatch.Stderr();

  // One call of every kind of number; the simulator places them once the server's adapter has
  // connected to it.
  // The simulator places a number as its window does: in ASCII forms, without hyphens, trimmed.
  // A double quote, which the data line cannot carry, reaches every receiver as '?'.
  const std::vector<std::string> typed = {"0312345678", "P",
                                          "O",          "S",
                                          "C",          " 03-9876-5432 ",
                                          "03\"12",     "\"0312",
                                          "0,\"1\",2",  "０３－１２３４－５６７８",
                                          "X12"};
  const std::vector<std::string> numbers = {"0312345678", "P",          "O",     "S",
                                            "C",          "0398765432", "03?12", "?0312",
                                            "0,?1?,2",    "0312345678", "X12"};
  const std::vector<int> kinds = {0, 1, 2, 2, 3, 0, 0, 5, 0, 0, 5};
  std::vector<std::string> simArgs = {"simulate", "--listen",
                                      "127.0.0.1:" + std::to_string(simPort_)};
  for (const auto& n : typed) {
    simArgs.push_back("--call");
    simArgs.push_back(n);
  }
  const std::time_t before = std::time(nullptr);
  TChild sim(Ctl(), simArgs, dir_.Path() + "simulate");

  auto complete = [&](TChild& w) { return Lines(w.Stdout()).size() >= numbers.size(); };
  ASSERT_TRUE(test::WaitUntil([&] { return complete(tcpWatch) && complete(mcastWatch); }))
      << "tcp:\n"
      << tcpWatch.Stdout() << tcpWatch.Stderr() << "multicast:\n"
      << mcastWatch.Stdout() << mcastWatch.Stderr() << "simulator:\n"
      << sim.Stdout() << sim.Stderr();
  const std::time_t after = std::time(nullptr);
  // Let a duplicate, if any, arrive before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::tm first{}, last{};
  localtime_r(&before, &first);
  localtime_r(&after, &last);
  for (TChild* w : {&tcpWatch, &mcastWatch}) {
    auto lines = Lines(w->Stdout());
    ASSERT_EQ(lines.size(), numbers.size()) << w->Stdout();
    for (size_t i = 0; i < numbers.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      const std::string head = "{\"AdaptorIndex\":0,\"Year\":";
      EXPECT_EQ(lines[i].rfind(head, 0), 0u);
      EXPECT_NE(lines[i].find(",\"NumType\":" + std::to_string(kinds[i]) + ",\"Number\":\"" +
                              numbers[i] + "\"}"),
                std::string::npos);
      // The date is the simulator's clock at the call: today (either end of the run).
      bool today = false;
      for (const std::tm* t : {&first, &last}) {
        std::string date = "\"Year\":" + std::to_string(t->tm_year + 1900) +
                           ",\"Month\":" + std::to_string(t->tm_mon + 1) +
                           ",\"Day\":" + std::to_string(t->tm_mday) +
                           ",\"DayOfWeek\":" + std::to_string(t->tm_wday) + ",";
        today = today || lines[i].find(date) != std::string::npos;
      }
      EXPECT_TRUE(today);
    }
  }
  // TCP and multicast tell the same calls.
  EXPECT_EQ(tcpWatch.Stdout(), mcastWatch.Stdout());

  // Memory: entry 1 is the newest call of the simulated adapter, entry 11 the first.
  auto read1 = Vanectl({"read", "0", "1", "--json", "--server", server_});
  EXPECT_EQ(read1.Status, 0) << read1.Err;
  EXPECT_NE(read1.Out.find("\"NumType\":5,\"Number\":\"X12\"}"), std::string::npos) << read1.Out;
  auto read11 = Vanectl({"read", "0", "11", "--server", server_});
  EXPECT_EQ(read11.Status, 0) << read11.Err;
  EXPECT_NE(read11.Out.find("adaptor 0  0312345678"), std::string::npos) << read11.Out;
  // The simulator's memory holds the quotes; what the server reads out of it carries '?'.
  auto readQuoted = Vanectl({"read", "0", "3", "--json", "--server", server_});
  EXPECT_EQ(readQuoted.Status, 0) << readQuoted.Err;
  EXPECT_NE(readQuoted.Out.find("\"NumType\":0,\"Number\":\"0,?1?,2\"}"), std::string::npos)
      << readQuoted.Out;
  auto badIndex = Vanectl({"read", "3", "1", "--server", server_});
  EXPECT_NE(badIndex.Status, 0);
  EXPECT_NE(badIndex.Err.find("メモリリードできません。 (result 2: "), std::string::npos)
      << badIndex.Err;
  EXPECT_EQ(Lines(badIndex.Err).size(), 1u) << badIndex.Err;

  // A text with a double quote cannot be sent whole, so none of it is written.
  auto quoted = Vanectl({"write", "0", "a\"b", "--server", server_});
  EXPECT_EQ(quoted.Status, 2);
  EXPECT_EQ(Lines(quoted.Err).size(), 1u) << quoted.Err;
  // A number that is nothing but hyphens and blanks is refused before the simulator listens.
  auto emptyCall =
      Vanectl({"simulate", "--listen", "127.0.0.1:0", "--call", "0-1", "--call", " - "});
  EXPECT_EQ(emptyCall.Status, 2);
  EXPECT_EQ(Lines(emptyCall.Err).size(), 1u) << emptyCall.Err;
  EXPECT_EQ(emptyCall.Out.find("listening"), std::string::npos) << emptyCall.Out;
  auto write = Vanectl({"write", "0", "0120333444", "--server", server_});
  EXPECT_EQ(write.Status, 0) << write.Err;
  EXPECT_TRUE(test::WaitUntil([&] {
    return sim.Stdout().find("memory write: \"0120333444\"") != std::string::npos;
  })) << sim.Stdout();
  EXPECT_EQ(sim.Stdout().find("memory write: \"a"), std::string::npos) << sim.Stdout();

  // The TCP watcher and this command itself are connected, both from 127.0.0.1 (which holds
  // administrator rights while no administrator filter is set).
  // The connections of the commands before may still be ending on the server's side, so the
  // list is asked again until they have gone.
  TRun clients;
  EXPECT_TRUE(test::WaitUntil([&] {
    clients = Vanectl({"clients", "--server", server_});
    return clients.Status == 0 && Lines(clients.Out).size() == 2;
  })) << clients.Out
      << clients.Err;
  auto clientLines = Lines(clients.Out);
  for (const auto& l : clientLines)
    EXPECT_EQ(l.rfind("127.0.0.1 (", 0), 0u) << l;

  // RESET closes every connection and the server listens again; the watcher reconnects.
  auto reset = Vanectl({"reset", "--server", server_});
  EXPECT_EQ(reset.Status, 0) << reset.Err;
  EXPECT_TRUE(test::WaitUntil([&] {
    return tcpWatch.Stderr().find("reconnecting") != std::string::npos;
  })) << tcpWatch.Stderr();
  ASSERT_TRUE(WaitListening(tcpPort_, kWaitMs, server.get())) << server->Stderr();
  EXPECT_TRUE(test::WaitUntil([&] {
    auto again = Vanectl({"clients", "--server", server_});
    return again.Status == 0 && Lines(again.Out).size() == 2;
  }));

  auto shutdown = Vanectl({"shutdown", "--server", server_});
  EXPECT_EQ(shutdown.Status, 0) << shutdown.Err;
  auto status = server->WaitExit(kWaitMs);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // With the server gone, a command fails with a one-line error.
  auto gone = Vanectl({"clients", "--server", server_});
  EXPECT_NE(gone.Status, 0);
  EXPECT_EQ(Lines(gone.Err).size(), 1u) << gone.Err;
}

}  // namespace
}  // namespace rv::e2e
