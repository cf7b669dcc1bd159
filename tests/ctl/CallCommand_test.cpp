/*
 * Checks how a call is passed to an external program: the variables describing it, the limit on
 * programs running at once, and the messages about those that fail or take too long. It also
 * checks the growing delay between reconnects. The runner tests start real shell scripts and
 * control them with a file lock: the test holds the gate exclusively, and a script leaves a marker
 * file and then blocks on the gate. RunUntil turns the main loop until the markers, the running
 * count or the messages show the awaited state.
 */
#include "ctl/CallCommand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ctl/Commands.h"
#include "platform/MainLoop.h"
#include "support/TempDir.h"

namespace rv {
namespace {

TEST(CallEnvironment, TellsTheCallInSixVariables) {
  // Fixes the local zone, because the time variable carries its offset. POSIX counts west as
  // positive, so "JST-9" is nine hours east of UTC and gives +09:00.
  setenv("TZ", "JST-9", 1);
  tzset();
  auto call = MakeNumberDisplayData(1, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");
  EXPECT_EQ(CallEnvironment(*call, "山田太郎", "127.0.0.1:9876"),
            (std::vector<std::string>{"RINGVANE_NUMBER=0312345678", "RINGVANE_NAME=山田太郎",
                                      "RINGVANE_KIND=number", "RINGVANE_ADAPTOR=1",
                                      "RINGVANE_TIME=2026-12-18T09:07:00+09:00",
                                      "RINGVANE_SERVER=127.0.0.1:9876"}));
  // No number and no valid time: the variables are there, empty.
  auto hidden = MakeNumberDisplayData(0, -1, -1, 3, 0, 23, 59, ntUnnotify, "P");
  // The year and month of -1 leave the time incomplete, so nothing of day 3, 23:59 is passed on.
  // The raw "P" is not passed as a number either; the kind says why there is none.
  EXPECT_EQ(CallEnvironment(*hidden, "", "127.0.0.1:40000"),
            (std::vector<std::string>{
                "RINGVANE_NUMBER=", "RINGVANE_NAME=", "RINGVANE_KIND=withheld",
                "RINGVANE_ADAPTOR=0", "RINGVANE_TIME=", "RINGVANE_SERVER=127.0.0.1:40000"}));
}

TEST(ReconnectDelay, DoublesUpToTheLongestAndStartsOverWhenConnected) {
  TReconnectDelay delay(1000, 30'000);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 7; ++i)
    seen.push_back(delay.Next());
  // The fifth doubling would give 32000, so it is held at 30000, and the delay stays there until
  // Reset.
  EXPECT_EQ(seen, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  delay.Reset();
  EXPECT_EQ(delay.Next(), 1000u);
}

// Runs the loop until `done` holds, looking again every few milliseconds.
void RunUntil(TMainLoop& loop, const std::function<bool()>& done) {
  // The check arms itself again by name, so it refers to variables of this frame. Once the
  // condition holds it quits without another timer, which lets a test use the same loop for its
  // next wait.
  std::function<void()> check = [&] {
    if (done())
      loop.Quit();
    else
      loop.After(5, check);
  };
  loop.After(0, check);
  loop.Run();
}

class CallCommandRunner : public ::testing::Test {
 protected:
  void SetUp() override { setenv("GATE_DIR", dir_.Path().c_str(), 1); }

  // A command that marks its start and then waits for the gate, which the test holds locked.
  std::string GatedScript() {
    const std::string script = dir_.File("gated.sh");
    // The marker is named after the call's number, so starts can be told apart. exec puts flock in
    // the shell's place, so killing the started process ends the wait itself. The lock is shared,
    // so waiting scripts all pass together once the gate opens.
    test::WriteFile(script,
                    "#!/bin/sh\n"
                    ": > \"$GATE_DIR/started.$RINGVANE_NUMBER\"\n"
                    "exec flock -s \"$GATE_DIR/gate\" true\n");
    chmod(script.c_str(), 0755);
    return script;
  }
  size_t Started() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
      n += e.path().filename().string().rfind("started.", 0) == 0 ? 1 : 0;
    return n;
  }

  test::TTempDir dir_;
  std::vector<std::string> told_;
};

TEST_F(CallCommandRunner, RunsAtMostTheLimitAtOnceAndEveryCallInTurn) {
  const std::string gate = dir_.File("gate");
  // A flock belongs to the open file description, which an inherited descriptor would share.
  // Close-on-exec keeps it out of the scripts, which open the gate themselves.
  int gateFd = open(gate.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(gateFd, 0);
  ASSERT_EQ(flock(gateFd, LOCK_EX), 0);

  TMainLoop loop({});
  TCallCommandOptions options;
  options.Argv = {GatedScript()};
  options.MaxRunning = 2;
  TCallCommandRunner runner(loop, options, [&](const std::string& m) { told_.push_back(m); });
  for (const char* number : {"01", "02", "03", "04"})
    runner.Run(*MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, number), "",
               "127.0.0.1:9876");
  // Until one ends, no third one starts.
  RunUntil(loop, [&] { return Started() == 2; });
  // Four calls were handed over, but 03 and 04 wait for a free place; the two markers below show
  // that the first ones went first.
  EXPECT_EQ(runner.Running(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("started.01")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("started.02")));

  flock(gateFd, LOCK_UN);
  size_t most = 0;
  RunUntil(loop, [&] {
    // Samples the running count at each check to catch a third program that starts while the queue
    // drains. Waiting for zero as well means no script is left when the runner goes.
    most = std::max(most, runner.Running());
    return Started() == 4 && runner.Running() == 0;
  });
  EXPECT_LE(most, 2u);
  // The streamed part is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(told_.empty()) << told_.front();
  close(gateFd);
}

TEST_F(CallCommandRunner, TellsAProgramThatCannotRunAndATimeOut) {
  TMainLoop loop({});
  auto call = MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");
  {
    TCallCommandOptions options;
    options.Argv = {dir_.File("missing")};
    TCallCommandRunner runner(loop, options, [&](const std::string& m) { told_.push_back(m); });
    runner.Run(*call, "", "");
    // The failure is told before the loop has run at all. 127 is the shell's status for a command
    // that was not found.
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0], dir_.File("missing") +
                            " for the call of 0312345678 at 2026/12/18 09:07 cannot run: No such "
                            "file or directory (exit status 127)");
  }
  // The gate stays locked: the command would wait for ever.
  const std::string gate = dir_.File("gate");
  int gateFd = open(gate.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(gateFd, 0);
  ASSERT_EQ(flock(gateFd, LOCK_EX), 0);
  TCallCommandOptions options;
  options.Argv = {GatedScript()};
  // 100 ms appears as 0.1 s in the message, and 137 is 128 plus 9, the number of SIGKILL.
  options.TimeoutMs = 100;
  TCallCommandRunner runner(loop, options, [&](const std::string& m) { told_.push_back(m); });
  runner.Run(*call, "", "");
  RunUntil(loop, [&] { return told_.size() == 2; });
  EXPECT_EQ(told_[1], GatedScript() +
                          " for the call of 0312345678 at 2026/12/18 09:07 took longer than 0.1 s "
                          "and was killed (exit status 137)");
  EXPECT_EQ(runner.Running(), 0u);
  close(gateFd);
}

}  // namespace
}  // namespace rv
