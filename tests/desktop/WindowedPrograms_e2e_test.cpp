// The windowed programs themselves where they cannot show a window: without a display each
// says why in one line and ends with status 1; on the offscreen platform, where nobody can
// answer a message box, a box does not hold the program. In a network namespace of the test
// program's own, so the single-instance names are the test's alone.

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

using test::kWaitMs;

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

struct TUnseenBoxCase {
  const char* Program;
  const char* Line;  // the box's text on standard error, after its caption
  int Status;
};

class OffscreenBox : public ::testing::TestWithParam<TUnseenBoxCase> {};

// On the offscreen platform nobody can answer a box: the program says what its box says and
// goes on as if the box had been closed. vanesrv finds no notification area there and ends;
// vaneconf finds no settings file next to it, and not creating one, ends.
TEST_P(OffscreenBox, TheProgramSaysWhatItsBoxSaysAndGoesOnWithoutWaiting) {
  const auto& c = GetParam();
  TProgramDir dir;
  dir.AddProgram(c.Program);
  auto env = NoDisplay();
  env["QT_QPA_PLATFORM"] = "offscreen";
  TRun run = RunToEnd(dir.Path() + c.Program, {}, dir.Path() + c.Program, kWaitMs, env);
  EXPECT_EQ(run.Status, c.Status) << run.Err;
  EXPECT_NE(run.Err.find(std::string(c.Line) + "\n"), std::string::npos) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, OffscreenBox,
    ::testing::Values(
        TUnseenBoxCase{"vanesrv", "Ringvane サーバ: タスクトレイにアイコンを登録できません。", 1},
        TUnseenBoxCase{"vaneconf", " ファイルが存在しません。", 0}),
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
  EXPECT_TRUE(test::WaitUntil(
      [&] { return !x.WindowsOf(program.Pid(), true).empty() || !program.Running(); },
      std::string("a visible window of ") + GetParam()));
  EXPECT_TRUE(program.Running()) << program.Stderr();
  EXPECT_FALSE(x.WindowsOf(program.Pid(), true).empty());
  program.Signal(SIGTERM);
  EXPECT_TRUE(program.WaitExit(kWaitMs)) << program.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, OnAResettingXServer, ::testing::Values("vanesim", "vanerelay"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rv::e2e
