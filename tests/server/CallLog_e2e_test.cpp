// The real service host with [CallLog] enabled, fed by the simulator as the peer of its "DEMO:"
// adapter, killed with SIGKILL in the middle of a burst of calls.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

constexpr int kWaitMs = 10000;  // upper bound for things that normally take milliseconds
constexpr int kBurst = 3000;
constexpr char kWarmUp[] = "0399999999";

std::string NumberOf(int i) {
  return "03" + std::to_string(10000000 + i);
}

class CallLogE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddProgram("vanesvc");
    settings_.LogDir = dir_.Path() + "logs";
    settings_.Adaptors = {sim_.AdaptorPortName()};
    settings_.TcpPort = FreeTcpPort();
    settings_.Multicast = false;
    ::mkdir(stateDir_.c_str(), 0700);
  }

  std::string DatedLog() const { return ReadFile(settings_.LogDir + "/" + TodayLogName()); }

  // The calls the log said it had stored: the sum of its "N 件の着信を記録しました" lines.
  int64_t Acknowledged() const {
    static const std::regex line(R"(\(CallLog\) (\d+) 件の着信を記録しました)");
    const std::string log = DatedLog();
    int64_t sum = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
      sum += std::stoll((*it)[1].str());
    return sum;
  }

  TSimulatorPeer sim_;
  TProgramDir dir_;
  TServerSettings settings_;
  const std::string stateDir_ = dir_.Path() + "state";
};

TEST_F(CallLogE2e, EveryCallTheLogStoredIsInTheFileAfterAKillDuringABurst) {
  dir_.WriteSettings(settings_.Text() +
                     "[CallLog]\r\nenabled=true\r\nfileName=calls.sqlite\r\nkeepDays=0\r\n"
                     "maxCalls=0\r\n");
  // As under systemd: the relative file name goes to the state directory.
  TChild server(dir_.Path() + "vanesvc", {}, dir_.Path() + "vanesvc",
                {{"STATE_DIRECTORY", stateDir_}});
  ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, &server)) << server.Stderr();
  ASSERT_TRUE(sim_.WaitConnections(1, kWaitMs, &server)) << server.Stderr();

  // The adapter opens before the dispatchers start: a call is sent until the log has one.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        sim_.SendCall(kWarmUp);
        return Acknowledged() >= 1;
      },
      "the call log running"));
  const int64_t warmUp = Acknowledged();

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread burst([&] {
    for (int i = 0; i < kBurst && !stop; ++i) {
      sim_.SendCall(NumberOf(i));
      ++sent;
    }
  });
  // Killed once the log has stored a good part of the burst, while calls still come.
  const bool storedSome =
      test::WaitUntil([&] { return Acknowledged() >= warmUp + 100; }, "calls stored");
  server.Signal(SIGKILL);
  stop = true;
  burst.join();
  ASSERT_TRUE(storedSome) << DatedLog();
  ASSERT_EQ(server.WaitExit(kWaitMs), 128 + SIGKILL);
  const int64_t acknowledged = Acknowledged();

  // What the file holds: the warm-up calls, then the burst's first calls, in order, without a
  // gap, at least every one the log had stored before the kill.
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((stateDir_ + "/calls.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT id, number, port FROM calls ORDER BY id", -1, &stmt, nullptr),
      SQLITE_OK);
  int64_t rows = 0;
  int burstRows = 0;
  bool inOrder = true;
  while (sqlite3_step(stmt) == SQLITE_ROW && inOrder) {
    const std::string number = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (burstRows == 0 && number == kWarmUp) {
      inOrder = sqlite3_column_int64(stmt, 0) == rows + 1;
    } else {
      inOrder = sqlite3_column_int64(stmt, 0) == rows + 1 && number == NumberOf(burstRows);
      ++burstRows;
    }
    EXPECT_TRUE(inOrder) << "row " << rows + 1 << ": id " << sqlite3_column_int64(stmt, 0)
                         << ", number " << number;
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
              sim_.AdaptorPortName().substr(5));
    ++rows;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_GE(rows, acknowledged);
  EXPECT_LE(burstRows, sent.load());
  RecordProperty("acknowledged", std::to_string(acknowledged));
  RecordProperty("stored", std::to_string(rows));
  RecordProperty("sent", std::to_string(sent.load()));
}

}  // namespace
}  // namespace rv::e2e
