// axenroll on an X display of the test's own: each report is a message box captioned
// "axenroll - V1.00" that holds the program until it is answered (the test presses its OK
// button with Return, as a user does); "/s" shows none, except the box asking for a library
// name. The box's text is read on the program's standard error, where every box also writes
// it. A DISPLAY that names no X server counts as no display: the texts go to the streams.
//
// With RV_SCREENSHOT_DIR set, the success box is saved there as axenroll-registered.png (the
// README's picture).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/support/XSession.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv::xtest {
namespace {

namespace fs = std::filesystem;

using test::kWaitMs;
constexpr const char* kCaption = "axenroll - V1.00";

std::string Usage(const std::string& message) {
  return message +
         "\r\n\r\nusage: axenroll [/u] [/s] dllname\r\n/u - \t登録を解除します。\r\n"
         "/s - \tダイアログを表示しません。\r\n";
}

class AxenrollUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"axenroll", "vanecom.so", "libvaneauto.so"})
      fs::copy_file(std::string(RV_BIN_DIR) + "/" + name, dir_ + name);
    fs::copy_file(RV_TEST_LIBS_DIR "/failing.so", dir_ + "failing.so");
  }

  std::unique_ptr<TSessionProcess> Start(const std::vector<std::string>& args,
                                         const std::string& display = {}) {
    auto env = x_.Environment();
    if (!display.empty())
      env["DISPLAY"] = display;
    env["RINGVANE_AUTOMATION_STORE"] = dir_ + "store";
    // The X keyboard library hands strndup a buffer without a terminating zero (with its
    // length); the sanitizer's strict string checks read on past it and stop the program.
    if (auto asan = env.find("ASAN_OPTIONS"); asan != env.end()) {
      std::string& options = asan->second;
      for (size_t at; (at = options.find("strict_string_checks=1")) != std::string::npos;)
        options.replace(at, std::strlen("strict_string_checks=1"), "strict_string_checks=0");
    }
    std::vector<std::string> argv{dir_ + "axenroll"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<TSessionProcess>(argv, env, Log());
  }

  std::string Log() const { return dir_ + "axenroll.log"; }

  // The program's box, once it is up and has written its text.
  std::string BoxOf(TSessionProcess& program) {
    std::string box;
    test::WaitUntil([&] {
      auto boxes = x_.WindowsOf(program.Pid(), true, std::string("^") + kCaption + "$");
      if (boxes.empty() || test::ReadFile(Log()).find(kCaption) == std::string::npos)
        return false;
      box = boxes.front();
      return true;
    });
    return box;
  }

  // Presses the box's OK button as a user does: the box gets the focus, then Return is typed.
  void Answer(const std::string& box) {
    EXPECT_EQ(RunTool(x_.Display(), {"xdotool", "windowfocus", "--sync", box}).Status, 0);
    EXPECT_EQ(RunTool(x_.Display(), {"xdotool", "key", "Return"}).Status, 0);
  }

  // A picture of the box once it has been drawn (the X server tells no one when a program has
  // painted, so pictures are taken until two in a row are the same).
  void Screenshot(const std::string& name, const std::string& window) {
    const char* keep = std::getenv("RV_SCREENSHOT_DIR");
    if (!keep || !*keep)
      return;
    const std::string path = std::string(keep) + "/" + name;
    std::string last;
    EXPECT_TRUE(test::WaitUntil([&] {
      if (!x_.Screenshot(path, window))
        return false;
      std::string now = test::ReadFile(path);
      const bool same = !now.empty() && now == last;
      last = std::move(now);
      return same;
    }));
  }

  bool Registered() {
    return test::ReadFile(dir_ + "store").find("NumberReceiver.TcpReceiver/CLSID") !=
           std::string::npos;
  }

  test::TTempDir tmp_{"ringvane-axenroll-x"};
  const std::string dir_ = tmp_.Path();
  TXvfb x_;
};

struct TBoxCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's directory
  int status;
  std::string box;  // the box's text; empty when no box may show
  bool registeredAfter;
};

TEST_F(AxenrollUnderX, EveryReportIsABoxUnlessSilenced) {
  const TBoxCase cases[] = {
      {"registration", {"@vanecom.so"}, 0, "@vanecom.so を登録しました。", true},
      {"removal", {"/u", "@vanecom.so"}, 0, "@vanecom.so の登録を解除しました。", false},
      {"failing export",
       {"@failing.so"},
       1,
       "@failing.so の DllRegisterServer 関数呼び出しでエラーが返されました。",
       false},
      {"library that cannot be loaded",
       {"@missing.so"},
       1,
       "@missing.so をロードできません。",
       false},
      {"unknown option", {"/x"}, 2, Usage("使用できないオプションです: /x"), false},
      {"silent alone still asks for a name",
       {"/s"},
       2,
       Usage("DLL ファイル名を指定して下さい。"),
       false},
      {"silent registration", {"/s", "@vanecom.so"}, 0, "", true},
      {"silent failure", {"/S", "@failing.so"}, 1, "", true},
      {"silent removal", {"-s", "-u", "@vanecom.so"}, 0, "", false},
      {"unknown option after silent", {"/s", "/x"}, 2, "", false},
  };
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
      text.replace(at, 1, dir_);
    return text;
  };
  for (const TBoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(expand(a));
    auto program = Start(args);
    if (!c.box.empty()) {
      const std::string box = BoxOf(*program);
      ASSERT_FALSE(box.empty()) << test::ReadFile(Log());
      EXPECT_FALSE(program->WaitExit(0)) << "the box holds the program until it is answered";
      // (Qt may say something of its own before.)
      EXPECT_THAT(test::ReadFile(Log()),
                  ::testing::EndsWith(std::string(kCaption) + ": " + expand(c.box) + "\n"));
      if (c.status == 0 && c.registeredAfter)
        Screenshot("axenroll-registered.png", box);
      Answer(box);
    }
    ASSERT_TRUE(program->WaitExit(kWaitMs))
        << "still running:\n"
        << RunTool(x_.Display(), {"xwininfo", "-root", "-tree"}).Output;
    EXPECT_EQ(program->ExitStatus(), c.status);
    if (c.box.empty()) {
      EXPECT_EQ(test::ReadFile(Log()), "") << "silenced";
    }
    EXPECT_EQ(Registered(), c.registeredAfter);
  }
}

TEST_F(AxenrollUnderX, ADisplayWithoutAServerCountsAsNone) {
  // A display number no X server of this machine holds: its socket is missing.
  std::string display = ":64999";
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X64999"));
  auto program = Start({dir_ + "vanecom.so"}, display);
  ASSERT_TRUE(program->WaitExit(kWaitMs));
  EXPECT_EQ(program->ExitStatus(), 0);
  EXPECT_EQ(test::ReadFile(Log()), dir_ + "vanecom.so を登録しました。\n");
  EXPECT_TRUE(Registered());
}

}  // namespace
}  // namespace rv::xtest
