// The demonstration (scripts/demo) as a user runs it: when its server ends, by a client's
// shutdown or by a crash, it says so, ends the simulator and the watcher it started, and ends
// with the server's exit status.

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/NetworkNamespace.h"
#include "support/E2eSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using test::kWaitMs;

// The process ids the demonstration announced ("demo: server started (pid 123)"), by name.
std::map<std::string, pid_t> StartedPids(const std::string& out) {
  std::map<std::string, pid_t> pids;
  static const std::regex started(R"(demo: (\w+) started \(pid (\d+)\))");
  for (std::sregex_iterator it(out.begin(), out.end(), started), end; it != end; ++it)
    pids[(*it)[1].str()] = static_cast<pid_t>(std::stol((*it)[2].str()));
  return pids;
}

bool Gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The demonstration, in a session and process group of its own (setsid keeps the process id,
// so the group's id is the demonstration's): whatever it started and left behind, also when
// the test fails, is ended through that id with the group.
class TDemo {
 public:
  explicit TDemo(const std::string& dir)
      : child_("/usr/bin/setsid", {"/bin/bash", std::string(RV_SOURCE_DIR) + "/scripts/demo"},
               dir + "demo", {{"RV_DEMO_BIN", RV_BIN_DIR}, {"RV_DEMO_DIR", dir + "run"}}) {}
  ~TDemo() { ::kill(-child_.Pid(), SIGKILL); }
  TChild& Child() { return child_; }

 private:
  TChild child_;
};

struct TEnding {
  const char* Title;
  bool Crash;  // the server is killed; otherwise a client shuts it down
  int Status;  // the demonstration's exit status: the server's
};

class Demo : public ::testing::TestWithParam<TEnding> {};

TEST_P(Demo, EndsWithItsServer) {
  // The demonstration uses its fixed ports and the machine's single-instance name: only in a
  // network namespace of this test's own can it run beside anything else.
  if (!InOwnNetworkNamespace())
    GTEST_SKIP() << "no network namespace of our own";
  test::TTempDir dir("ringvane-demo");
  TDemo demo(dir.Path());
  TChild& child = demo.Child();
  ASSERT_TRUE(test::WaitUntil([&] {
    return !child.Running() ||
           (StartedPids(child.Stdout()).size() == 3 &&
            child.Stderr().find("vanectl: watching 127.0.0.1:9876") != std::string::npos);
  })) << child.Stdout()
      << child.Stderr();
  ASSERT_TRUE(child.Running()) << child.Stdout() << child.Stderr();
  const auto pids = StartedPids(child.Stdout());

  if (GetParam().Crash) {
    ASSERT_EQ(::kill(pids.at("server"), SIGKILL), 0);
  } else {
    TRun shutdown =
        RunToEnd(std::string(RV_BIN_DIR) + "/vanectl", {"shutdown", "--server", "127.0.0.1:9876"},
                 dir.Path() + "shutdown", kWaitMs);
    EXPECT_EQ(shutdown.Status, 0) << shutdown.Err;
  }
  std::optional<int> status = child.WaitExit(kWaitMs);
  ASSERT_TRUE(status.has_value()) << child.Stdout() << child.Stderr();
  EXPECT_EQ(*status, GetParam().Status) << child.Stdout() << child.Stderr();
  EXPECT_NE(child.Stdout().find("demo: the server ended (exit status " +
                                std::to_string(GetParam().Status) + ")"),
            std::string::npos)
      << child.Stdout();
  for (const auto& [name, pid] : pids)
    EXPECT_TRUE(Gone(pid)) << name << " (pid " << pid << ") still runs";
}

INSTANTIATE_TEST_SUITE_P(Endings, Demo,
                         ::testing::Values(TEnding{"ClientShutdown", false, 0},
                                           TEnding{"ServerCrash", true, 128 + SIGKILL}),
                         [](const auto& info) { return std::string(info.param.Title); });

}  // namespace
}  // namespace rv::e2e
