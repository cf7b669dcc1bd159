// The start of every windowed program: the display check before the QApplication, Qt's own
// texts in Japanese and the stop signals in any event loop after it.

#include "desktop/DesktopProgram.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/MessageBox.h"
#include "desktop/support/DesktopTest.h"
#include "support/TempDir.h"

namespace rv {
namespace {

// Sets (or, for nullopt, removes) environment variables for its lifetime.
class TEnvironment {
 public:
  // A map holds each name once, so the value saved is the one from before this object.
  explicit TEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before Set runs, because changing the environment may invalidate
      // the pointer from getenv.
      before_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  // A variable that did not exist before is removed again, not left as an empty one.
  ~TEnvironment() {
    for (const auto& [name, value] : before_)
      Set(name, value);
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> before_;
};

TEST(WhyNoDisplay, NamesWhatIsMissingForThePlatformQtWouldTake) {
  // An empty directory serves as XDG_RUNTIME_DIR, so no Wayland socket can be found in it.
  test::TTempDir runtime("desktop-runtime");
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::map<std::string, std::optional<std::string>> Env;
    // Without a value, a display is expected to be available.
    std::optional<std::string> Why;
  };
  const std::optional<std::string> none;
  // Platforms named in a list are tried in order. "xcb;offscreen" succeeds through its second
  // name, while for "wayland;xcb" both reasons are joined with "; ". Command line options win over
  // the environment.
  const std::vector<TCase> cases = {
      {"NothingNamedNoDisplay", {}, {}, "DISPLAY is not set"},
      {"XDisplayThatDoesNotAnswer",
       {},
       {{"DISPLAY", ":65000"}},
       "the X display :65000 does not answer"},
      {"DisplayOptionWins",
       {"-display", ":65001"},
       {{"DISPLAY", ":65000"}},
       "the X display :65001 does not answer"},
      {"OffscreenNeedsNothing", {}, {{"QT_QPA_PLATFORM", "offscreen"}}, none},
      {"PlatformOptionWins", {"--platform", "offscreen"}, {{"QT_QPA_PLATFORM", "xcb"}}, none},
      {"PlatformOptionWithOptions", {"-platform=offscreen:fontengine=freetype"}, {}, none},
      {"WaylandWithoutItsSocket",
       {},
       {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", runtime.Path()}},
       "the Wayland display " + runtime.Path() + "wayland-0 does not exist"},
      {"EveryNameOfAListFails",
       {},
       {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"XDG_RUNTIME_DIR", runtime.Path()}},
       "the Wayland display " + runtime.Path() + "wayland-0 does not exist; DISPLAY is not set"},
      {"ALaterNameOfAListWorks", {}, {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, none},
      {"WaylandSessionFallsBackOnX",
       {},
       {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", runtime.Path()}},
       "the Wayland display " + runtime.Path() + "wayland-0 does not exist; DISPLAY is not set"},
  };
  for (const auto& c : cases) {
    // These four are removed first, as the test's own environment may set them (its main may have
    // chosen the offscreen platform). The row's values then replace the removals.
    std::map<std::string, std::optional<std::string>> env = {{"QT_QPA_PLATFORM", std::nullopt},
                                                             {"DISPLAY", std::nullopt},
                                                             {"WAYLAND_DISPLAY", std::nullopt},
                                                             {"XDG_SESSION_TYPE", std::nullopt}};
    for (const auto& [name, value] : c.Env)
      env[name] = value;
    // Lives for one turn of the loop, so the next row starts from the restored environment.
    TEnvironment scoped(env);
    // WhyNoDisplay takes its arguments as main gets them, with the program name first. The
    // pointers refer to strings in the row, which outlive the call.
    std::vector<char*> argv{const_cast<char*>("program")};
    for (const auto& a : c.Args)
      argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(WhyNoDisplay(static_cast<int>(argv.size()), argv.data()), c.Why) << c.Name;
  }
}

// The buttons of a box with every answer, as the box shows them.
std::vector<QString> ButtonTexts() {
  // The box is only built, not shown. Its texts depend on the translations loaded at that moment,
  // so call this while the TDesktopProgram under test is alive.
  QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("?"),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  return {box.button(QMessageBox::Yes)->text(), box.button(QMessageBox::No)->text(),
          box.button(QMessageBox::Cancel)->text()};
}

// The reader a program makes before its QApplication; here the test's thread blocks the stop
// signals from the first case on (the test process ends without them).
class DesktopProgram : public ::testing::Test {
 protected:
  // A fixture member is made before the test body and destroyed after it, so the reader exists
  // before the program and outlives it.
  TSignalReader stopSignals_{kDesktopStopSignals};
};

TEST_F(DesktopProgram, QtsOwnButtonsReadInJapanese) {
  TDesktopProgram program(stopSignals_);
  ASSERT_TRUE(program.QtTranslated()) << "Qt's Japanese texts (qt6-translations-l10n) missing";
  // The order is Yes, No, Cancel. Only the start of each text is compared, since a button may add
  // its shortcut key after the word.
  const std::vector<QString> texts = ButtonTexts();
  EXPECT_TRUE(texts[0].startsWith(QStringLiteral("はい"))) << texts[0].toStdString();
  EXPECT_TRUE(texts[1].startsWith(QStringLiteral("いいえ"))) << texts[1].toStdString();
  EXPECT_TRUE(texts[2].startsWith(QStringLiteral("キャンセル"))) << texts[2].toStdString();
}

TEST_F(DesktopProgram, AStopSignalReachesTheHandlerWhileAMessageBoxWaits) {
  TDesktopProgram program(stopSignals_);
  // Must come after the program is made, since its start on the offscreen platform makes boxes
  // answer themselves; the box would then return before any signal arrived.
  SetAnswerUnseenBoxes(false);  // the box waits, as on a display
  int stops = 0;
  // Runs inside the box's own event loop, so the box is the active modal widget, and closing it
  // lets Confirm return.
  program.SetStopHandler([&] {
    ++stops;
    if (QWidget* box = QApplication::activeModalWidget())
      box->close();
  });
  // Two signals before the loop looks: handled once.
  QTimer::singleShot(0, [] {
    ::raise(SIGTERM);
    ::raise(SIGINT);
  });
  Confirm(QStringLiteral("終了しますか？"));  // returns only once the handler closes it
  EXPECT_EQ(stops, 1);
  // One more turn of the event loop, in which a second stop would show if the two signals had been
  // queued separately.
  QTest::qWait(0);
  EXPECT_EQ(stops, 1);
}

TEST_F(DesktopProgram, OnAPlatformThatShowsNothingBoxesReturnTheirEscapeButtonAtOnce) {
  {
    // The inner block matters: the program must be gone before the last Confirm below, which
    // expects a box that waits.
    TDesktopProgram program(stopSignals_);
    desktoptest::TMessageBoxAnswerer answerer({QMessageBox::Yes});
    // The answerer would press Yes, so false shows that the result did not come from it.
    EXPECT_FALSE(Confirm(QStringLiteral("新規に作成しますか？")));
    EXPECT_EQ(ShowMessage(TMessageKind::Warning, QStringLiteral("?"),
                          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel),
              QMessageBox::Cancel);
    ShowError(QStringLiteral("タスクトレイにアイコンを登録できません。"));
    EXPECT_TRUE(answerer.Seen().empty());
  }
  // Without the program's start, boxes wait for their answer again.
  desktoptest::TMessageBoxAnswerer answerer({QMessageBox::Yes});
  // The same question now opens a real box. The answerer presses Yes on it; without an answer the
  // call would not return.
  EXPECT_TRUE(Confirm(QStringLiteral("新規に作成しますか？")));
  EXPECT_EQ(answerer.Seen().size(), 1u);
}

}  // namespace
}  // namespace rv
