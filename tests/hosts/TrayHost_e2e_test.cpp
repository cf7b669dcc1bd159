// The real vanesrv on an X server of the test's own with a real tray host (trayer), in a network
// namespace of the test's own (so the single-instance name is the test's alone), with the
// simulator as the peer of its "DEMO:" adapter and protocol clients on 127.0.0.1. Everything
// the test sees of the program it sees from outside: its windows through the X tools, the text
// of its message boxes on its standard error, its clients' answers on the wire.
//
// With RINGVANE_SCREENSHOT_DIR set, the start-up window and the open menu are saved there as
// tray-startup.png and tray-menu.png (the README's pictures).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/WSStreamSock.h"
#include "desktop/support/XSession.h"
#include "support/E2eSupport.h"
#include "support/FullBacklog.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using ::testing::HasSubstr;
using xtest::TTrayHost;
using xtest::TXvfb;

using test::kWaitMs;
constexpr const char* kAlreadyRunning = "Ringvane サーバは既に起動されています。";
constexpr const char* kNoTray = "タスクトレイにアイコンを登録できません。";

// Before any thread: the programs started here must talk to the test's X tray, never to a
// desktop's services.
const bool g_noSessionBus = (::unsetenv("DBUS_SESSION_BUS_ADDRESS"), true);

class TrayHostE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_noSessionBus);
    dir_.AddProgram("vanesrv");
    dir_.AddProgram("vanesvc");
    settings_.LogDir = dir_.Path() + "logs";
    settings_.Adaptors = {sim_.AdaptorPortName()};
    settings_.TcpPort = FreeTcpPort();
    settings_.Multicast = false;
    dir_.WriteSettings(settings_.Text());
  }

  void StartTrayHost() { tray_ = std::make_unique<TTrayHost>(x_); }

  std::unique_ptr<TChild> Start(const std::string& program, const std::string& name) {
    return std::make_unique<TChild>(
        dir_.Path() + program, std::vector<std::string>{}, dir_.Path() + name,
        std::map<std::string, std::string>{{"DISPLAY", x_.Display()}, {"XAUTHORITY", ""}});
  }

  // Starts vanesrv and waits until its hub listens.
  std::unique_ptr<TChild> StartServing(const std::string& name = "vanesrv") {
    auto server = Start("vanesrv", name);
    EXPECT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, server.get())) << server->Stderr();
    return server;
  }

  // The program's windows embedded in the tray's panel: its icon.
  std::vector<std::string> IconsOf(TChild& program) const {
    std::vector<std::string> icons;
    const auto embedded = tray_->EmbeddedWindows();
    for (const auto& w : x_.WindowsOf(program.Pid(), false))
      if (std::find(embedded.begin(), embedded.end(), w) != embedded.end())
        icons.push_back(w);
    return icons;
  }
  bool WaitIcon(TChild& program) {
    return test::WaitUntil([&] { return !IconsOf(program).empty(); });
  }

  // The program's visible windows titled "Ringvane サーバ" that are no tray icon: the start-up
  // window, or a message box.
  std::vector<std::string> TopWindowsOf(TChild& program) const {
    std::vector<std::string> tops;
    const auto embedded = tray_ ? tray_->EmbeddedWindows() : std::vector<std::string>{};
    for (const auto& w : x_.WindowsOf(program.Pid(), true, "^Ringvane"))
      if (std::find(embedded.begin(), embedded.end(), w) == embedded.end())
        tops.push_back(w);
    return tops;
  }

  // Waits for the program's message box with `text`, presses its OK button (Return) and waits
  // for the program to end; its exit status.
  std::optional<int> AnswerBoxAndWaitExit(TChild& program, const std::string& text) {
    std::string box;
    EXPECT_TRUE(test::WaitUntil([&] {
      auto tops = TopWindowsOf(program);
      if (tops.empty() || program.Stderr().find(text) == std::string::npos)
        return false;
      box = tops.front();
      return true;
    })) << program.Stderr();
    EXPECT_TRUE(program.Running());  // the box holds the program until it is answered
    if (box.empty())
      return std::nullopt;
    EXPECT_TRUE(x_.PressKey(box, "Return"));
    auto status = program.WaitExit(kWaitMs);
    EXPECT_TRUE(status) << "box " << box << " still open:\n"
                        << xtest::RunTool(x_.Display(), {"xwininfo", "-root", "-tree"}).Output;
    return status;
  }

  // A right click on the icon opens the menu: a window of the program's that was not up before.
  std::string OpenMenu(TChild& program, const std::string& icon) {
    const auto before = x_.WindowsOf(program.Pid(), true);
    std::string menu;
    EXPECT_TRUE(x_.Click(icon, 3));
    EXPECT_TRUE(test::WaitUntil([&] {
      for (const auto& w : x_.WindowsOf(program.Pid(), true))
        if (std::find(before.begin(), before.end(), w) == before.end())
          menu = w;
      return !menu.empty();
    })) << "no menu";
    return menu;
  }

  void Screenshot(const std::string& name, const std::string& window,
                  const std::string& crop = {}) {
    const char* dir = std::getenv("RINGVANE_SCREENSHOT_DIR");
    if (!dir || !*dir)
      return;
    const std::string path = std::string(dir) + "/" + name;
    ASSERT_TRUE(x_.Screenshot(path, window)) << path;
    if (!crop.empty())
      xtest::RunTool(x_.Display(), {"mogrify", "-crop", crop, "+repage", path});
  }

  TSimulatorPeer sim_;
  TProgramDir dir_;
  TServerSettings settings_;
  TXvfb x_;
  std::unique_ptr<TTrayHost> tray_;
};

TEST_F(TrayHostE2e, StartUpWindowGivesWayToTheIconWhoseMenuEndsTheProgram) {
  StartTrayHost();
  auto server = StartServing();
  ASSERT_TRUE(WaitIcon(*server)) << server->Stderr();

  // The start-up window shows, then goes after its moment; the icon stays.
  std::string startup;
  ASSERT_TRUE(test::WaitUntil([&] {
    auto tops = TopWindowsOf(*server);
    startup = tops.empty() ? std::string() : tops.front();
    return !startup.empty();
  })) << "no start-up window";
  Screenshot("tray-startup.png", startup);
  ASSERT_TRUE(test::WaitUntil([&] { return TopWindowsOf(*server).empty(); }));
  const std::string icon = IconsOf(*server).front();

  const std::string menu = OpenMenu(*server, icon);
  ASSERT_FALSE(menu.empty());
  Screenshot("tray-menu.png", "root", "360x180+664+588");
  ASSERT_TRUE(x_.PressKey(menu, "x"));  // "Ringvane サーバの終了(&X)"
  EXPECT_EQ(server->WaitExit(kWaitMs), 0) << server->Stderr();
  EXPECT_TRUE(test::WaitUntil([&] {
    auto embedded = tray_->EmbeddedWindows();
    return std::find(embedded.begin(), embedded.end(), icon) == embedded.end();
  }));
}

TEST_F(TrayHostE2e, MenuStartsTheEditorNextToTheProgramAndTheServerGoesOn) {
  StartTrayHost();
  // A stand-in editor that only leaves a mark that it ran, and ends.
  WriteFile(dir_.Path() + "vaneconf", "#!/bin/sh\ntouch \"$(dirname \"$0\")/editor-ran\"\n");
  std::filesystem::permissions(dir_.Path() + "vaneconf", std::filesystem::perms::owner_all);
  auto server = StartServing();
  ASSERT_TRUE(WaitIcon(*server)) << server->Stderr();
  const std::string menu = OpenMenu(*server, IconsOf(*server).front());
  ASSERT_FALSE(menu.empty());
  ASSERT_TRUE(x_.PressKey(menu, "e"));  // "動作設定(&E)..."
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(dir_.Path() + "editor-ran"); }));
  EXPECT_TRUE(server->Running());
  EXPECT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, server.get()));
}

TEST_F(TrayHostE2e, ClientResetRestartsWithTheIconStillThereAndShutdownRemovesItWithStatusZero) {
  StartTrayHost();
  auto server = StartServing();
  ASSERT_TRUE(WaitIcon(*server)) << server->Stderr();
  const auto icons = IconsOf(*server);

  TProtocolClient admin;
  ASSERT_TRUE(admin.Connect(settings_.TcpPort, kWaitMs));
  admin.SendLine("RESET");
  auto reset = admin.Response(kWaitMs);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Headers["Result"], "Succeeded");
  EXPECT_TRUE(admin.WaitClosed(kWaitMs));                  // the old hub's clients are gone
  ASSERT_TRUE(admin.Connect(settings_.TcpPort, kWaitMs));  // the new hub listens
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(IconsOf(*server), icons);

  admin.SendLine("SHUTDOWN");
  auto shutdown = admin.Response(kWaitMs);
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->Headers["Result"], "Succeeded");
  EXPECT_EQ(server->WaitExit(kWaitMs), 0) << server->Stderr();
  EXPECT_TRUE(test::WaitUntil([&] {
    auto embedded = tray_->EmbeddedWindows();
    return std::none_of(icons.begin(), icons.end(), [&](const std::string& w) {
      return std::find(embedded.begin(), embedded.end(), w) != embedded.end();
    });
  }));
}

TEST_F(TrayHostE2e, SecondInstanceShowsTheBoxAndEndsWhileTheFirstRuns) {
  StartTrayHost();
  auto first = StartServing();
  auto second = Start("vanesrv", "second");
  EXPECT_EQ(AnswerBoxAndWaitExit(*second, kAlreadyRunning), 1);
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, first.get()));
}

TEST_F(TrayHostE2e, TrayHostAndServiceHostExcludeEachOther) {
  StartTrayHost();
  {
    auto service = Start("vanesvc", "service");
    ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, service.get())) << service->Stderr();
    auto tray = Start("vanesrv", "tray");
    EXPECT_EQ(AnswerBoxAndWaitExit(*tray, kAlreadyRunning), 1);
    EXPECT_TRUE(service->Running());
    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitExit(kWaitMs), 0);
  }
  auto tray = StartServing("tray2");
  auto service = Start("vanesvc", "service2");
  auto status = service->WaitExit(kWaitMs);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(service->Stderr(),
              HasSubstr("二重起動エラー（\"vanesrv\" が起動していると思われます。）"));
  EXPECT_TRUE(tray->Running());
}

TEST_F(TrayHostE2e, BadSettingValueShowsTheSettingsErrorAndEnds) {
  StartTrayHost();
  settings_.LogLevel = 9;
  dir_.WriteSettings(settings_.Text());
  auto server = Start("vanesrv", "vanesrv");
  EXPECT_EQ(AnswerBoxAndWaitExit(*server,
                                 "設定ファイルの [Settings] logLevel の値が正しくありません。"
                                 "（あるいはセクションまたはキーがありません。）"),
            1);
  EXPECT_FALSE(WaitListening(settings_.TcpPort, 0));
}

TEST_F(TrayHostE2e, AStopSignalDuringTheStartUpEndsTheProgramWithoutWaitingForAdapters) {
  StartTrayHost();
  // Simulator hosts that never answer: each connect would wait for its time-out of seconds.
  test::TSilentHost silent;
  const std::string name = "DEMO:" + silent.PortName();
  settings_.Adaptors = {name, name, name, name, name};
  dir_.WriteSettings(settings_.Text());
  auto server = Start("vanesrv", "vanesrv");
  const std::string log = settings_.LogDir + "/" + TodayLogName();
  // The adapters are made (and their lines logged) just before they are opened.
  ASSERT_TRUE(test::WaitUntil([&] {
    return ReadFile(log).find("Adaptors[4] = シミュレータ") != std::string::npos ||
           !server->Running();
  }));
  server->Signal(SIGTERM);
  // Five connects of seconds each would take far longer than this bound.
  EXPECT_EQ(server->WaitExit(6000), 0) << server->Stderr();
  EXPECT_THAT(ReadFile(log), HasSubstr("*********** サービス終了 ***********"));
}

TEST_F(TrayHostE2e, AStopSignalEndsTheProgramWhileItsBoxWaits) {
  auto server = Start("vanesrv", "vanesrv");
  ASSERT_TRUE(test::WaitUntil([&] {
    return !TopWindowsOf(*server).empty() && server->Stderr().find(kNoTray) != std::string::npos;
  })) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 128 + SIGTERM) << server->Stderr();
}

TEST_F(TrayHostE2e, WithoutATrayHostTheIconCannotBeRegisteredAndTheProgramEnds) {
  auto server = Start("vanesrv", "vanesrv");
  EXPECT_EQ(AnswerBoxAndWaitExit(*server, kNoTray), 1);
  EXPECT_FALSE(WaitListening(settings_.TcpPort, 0));  // the hub was never created
}

}  // namespace
}  // namespace rv::e2e
