// The windowed programs themselves where they cannot show a window: without a display each
// says why in one line and ends with status 1; on the offscreen platform, where nobody can
// answer a message box, a stop signal still ends the program while its box waits. In a network
// namespace of the test program's own, so the single-instance names are the test's alone.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "desktop/support/XSession.h"
#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

constexpr int kWaitMs = 15000;  // upper bound for what normally takes milliseconds

// Nothing that names a display, whatever the test runs under.
std::map<std::string, std::string> NoDisplay() {
  return {
      {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", ""}};
}

struct TNoDisplayCase {
  const char* Program;
  std::map<std::string, std::string> Env;  // over NoDisplay()
  const char* Why;
};

class WithoutDisplay : public ::testing::TestWithParam<TNoDisplayCase> {};

TEST_P(WithoutDisplay, TheProgramSaysWhyInOneLineAndEndsWithStatusOne) {
  const auto& c = GetParam();
  TProgramDir dir;
  dir.AddProgram(c.Program);
  auto env = NoDisplay();
  for (const auto& [name, value] : c.Env)
    env[name] = value;
  TRun run = RunToEnd(dir.Path() + c.Program, {}, dir.Path() + c.Program, kWaitMs, env);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_EQ(run.Err,
            std::string(c.Program) + ": no display to show the windows on (" + c.Why + ")\n");
  EXPECT_EQ(run.Out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, WithoutDisplay,
    ::testing::Values(
        TNoDisplayCase{"vanesrv", {}, "DISPLAY is not set"},
        TNoDisplayCase{"vaneconf", {}, "DISPLAY is not set"},
        TNoDisplayCase{"vanesim", {}, "DISPLAY is not set"},
        // A display left over from a session whose X server has gone.
        TNoDisplayCase{"vanesrv", {{"DISPLAY", ":65000"}}, "the X display :65000 does not answer"},
        TNoDisplayCase{"vanesim", {{"DISPLAY", ":65000"}}, "the X display :65000 does not answer"}),
    [](const auto& info) {
      return std::string(info.param.Program) + (info.param.Env.empty() ? "" : "StaleDisplay");
    });

struct TBoxCase {
  const char* Program;
  const char* BoxText;  // what the box says (on standard error too)
};

class OffscreenBox : public ::testing::TestWithParam<TBoxCase> {};

// vanesrv finds no notification area there, vaneconf no settings file next to it.
TEST_P(OffscreenBox, AStopSignalEndsTheProgramWhileItsBoxWaits) {
  const auto& c = GetParam();
  TProgramDir dir;
  dir.AddProgram(c.Program);
  auto env = NoDisplay();
  env["QT_QPA_PLATFORM"] = "offscreen";
  TChild program(dir.Path() + c.Program, {}, dir.Path() + c.Program, env);
  ASSERT_TRUE(test::WaitUntil([&] {
    return program.Stderr().find(c.BoxText) != std::string::npos || !program.Running();
  })) << program.Stderr();
  ASSERT_TRUE(program.Running()) << program.Stderr();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitExit(kWaitMs), 128 + SIGTERM) << program.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, OffscreenBox,
                         ::testing::Values(TBoxCase{"vanesrv",
                                                    "タスクトレイにアイコンを登録できません。"},
                                           TBoxCase{"vaneconf", "ファイルが存在しません。"}),
                         [](const auto& info) { return std::string(info.param.Program); });

// An X server with no other client resets itself when the display check's connection leaves;
// the program must still get its display and show its first window.
class OnAResettingXServer : public ::testing::TestWithParam<const char*> {};

TEST_P(OnAResettingXServer, TheProgramShowsItsFirstWindow) {
  TProgramDir dir;
  dir.AddProgram(GetParam());
  xtest::TXvfb x(1024, 768, true);
  auto env = NoDisplay();
  env["DISPLAY"] = x.Display();
  TChild program(dir.Path() + GetParam(), {}, dir.Path() + GetParam(), env);
  EXPECT_TRUE(xtest::WaitUntil(
      kWaitMs, [&] { return !x.WindowsOf(program.Pid(), true).empty() || !program.Running(); }));
  EXPECT_TRUE(program.Running()) << program.Stderr();
  EXPECT_FALSE(x.WindowsOf(program.Pid(), true).empty());
  program.Signal(SIGTERM);
  EXPECT_TRUE(program.WaitExit(kWaitMs)) << program.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, OnAResettingXServer, ::testing::Values("vanesim", "vanerelay"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rv::e2e
