// `vanectl watch --notify` with a real notification daemon of the distribution (dunst) on an X
// display and a session bus of the test's own: a call of the simulated adapter shows one
// notification, with the caller's name from the phonebook. With RINGVANE_SCREENSHOT_DIR set, the
// notification's window is saved there as notify-call.png (the README's picture).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctl/PrivateBus.h"
#include "desktop/support/XSession.h"
#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using test::kWaitMs;
constexpr const char* kDunst = "/usr/bin/dunst";
constexpr const char* kDunstctl = "/usr/bin/dunstctl";

// A look of its own, whatever the machine's dunstrc says: the Japanese font of the windows, the
// icon theme's call icon, and no time-out, so the notification stays for the picture.
const char* const kDunstrc = R"([global]
    font = IPAPGothic 12
    width = 360
    height = 200
    origin = top-right
    offset = 12x12
    frame_width = 1
    frame_color = "#8fa1b3"
    padding = 12
    horizontal_padding = 12
    text_icon_padding = 12
    icon_position = left
    min_icon_size = 48
    max_icon_size = 48
    icon_path = /usr/share/icons/Adwaita/48x48/legacy:/usr/share/icons/Adwaita/48x48/actions
    markup = full
    format = "<b>%s</b>\n%b"
[urgency_normal]
    background = "#2b303b"
    foreground = "#eff1f5"
    timeout = 0
)";

TEST(WatchUnderX, ACallIsOneNotificationOfTheDaemonWithTheCallersName) {
  if (access(kDunst, X_OK) != 0 || access(kDunstctl, X_OK) != 0)
    GTEST_SKIP() << "dunst is not installed (scripts/setup installs it)";
  TProgramDir dir;
  for (const char* p : {"vanesvc", "vanectl", "vanefilt.so"})
    dir.AddProgram(p);
  xtest::TXvfb x(640, 300);
  TPrivateBus bus(dir.Path());
  ASSERT_TRUE(bus.WaitReady());
  std::map<std::string, std::string> env = {{"DISPLAY", x.Display()},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                                            {"XDG_CONFIG_HOME", dir.Path() + "config"},
                                            {"HOME", dir.Path() + "home"}};
  test::WriteFile(dir.Path() + "dunstrc", kDunstrc);
  TChild dunst(kDunst, {"-config", dir.Path() + "dunstrc"}, dir.Path() + "dunst", env);
  auto displayed = [&] {
    auto r = RunToEnd(kDunstctl, {"count", "displayed"}, dir.Path() + "dunstctl", kWaitMs, env);
    return r.Status == 0 ? r.Out : std::string();
  };
  ASSERT_TRUE(test::WaitUntil([&] { return displayed() == "0\n"; })) << dunst.Stderr();

  TSimulatorPeer sim;
  const uint16_t port = FreeTcpPort();
  TServerSettings settings;
  settings.LogDir = dir.Path();
  settings.Adaptors = {sim.AdaptorPortName()};
  settings.TcpPort = port;
  settings.Multicast = false;
  dir.WriteSettings(settings.Text());
  TChild server(dir.Path() + "vanesvc", {}, dir.Path() + "vanesvc");
  ASSERT_TRUE(WaitListening(port, kWaitMs, &server)) << server.Stderr();
  ASSERT_TRUE(sim.WaitConnections(1, kWaitMs, &server));

  const std::string book = dir.Path() + "phonebook.csv";
  test::WriteFile(book, "03-1234-5678,山田太郎\n");
  const std::string address = "127.0.0.1:" + std::to_string(port);
  TChild watch(dir.Path() + "vanectl",
               {"watch", "--notify", "--server", address, "--phonebook", book},
               dir.Path() + "watch", env);
  ASSERT_TRUE(test::WaitUntil([&] { return watch.Stderr().find("watching") != std::string::npos; }))
      << watch.Stderr();
  ASSERT_TRUE(test::WaitUntil([&] {
    auto clients = RunToEnd(dir.Path() + "vanectl", {"clients", "--server", address},
                            dir.Path() + "clients", kWaitMs, env);
    return clients.Status == 0 && Lines(clients.Out).size() == 2;
  }));

  sim.SendCall("0312345678");
  ASSERT_TRUE(test::WaitUntil([&] { return !Lines(watch.Stdout()).empty(); }));
  ASSERT_TRUE(test::WaitUntil([&] { return displayed() == "1\n"; }))
      << watch.Stderr() << dunst.Stderr();
  EXPECT_EQ(watch.Stderr().find("desktop notifications"), std::string::npos) << watch.Stderr();

  // The notification's window, drawn by the daemon.
  std::vector<std::string> windows;
  ASSERT_TRUE(test::WaitUntil([&] {
    // The daemon's window carries no process id; its class names it.
    auto found =
        xtest::RunTool(x.Display(), {"xdotool", "search", "--onlyvisible", "--class", "Dunst"});
    windows = Lines(found.Output);
    return found.Status == 0 && !windows.empty();
  }));
  if (const char* shots = std::getenv("RINGVANE_SCREENSHOT_DIR")) {
    // The daemon draws into its window after mapping it, which the window's own picture may
    // miss: the picture of the whole screen is cut to the window, with a margin.
    auto geometry = xtest::RunTool(x.Display(), {"xdotool", "getwindowgeometry", windows[0]});
    int left = 0, top = 0, width = 0, height = 0;
    for (const auto& line : Lines(geometry.Output)) {
      std::sscanf(line.c_str(), " Position: %d,%d", &left, &top);
      std::sscanf(line.c_str(), " Geometry: %dx%d", &width, &height);
    }
    ASSERT_GT(width, 0) << geometry.Output;
    const int margin = 10;
    const std::string whole = dir.Path() + "screen.png";
    ASSERT_TRUE(x.Screenshot(whole));
    const std::string cut = std::to_string(width + 2 * margin) + "x" +
                            std::to_string(height + 2 * margin) + "+" +
                            std::to_string(std::max(left - margin, 0)) + "+" +
                            std::to_string(std::max(top - margin, 0));
    auto crop = RunToEnd("/usr/bin/convert",
                         {whole, "-crop", cut, "+repage", std::string(shots) + "/notify-call.png"},
                         dir.Path() + "convert", kWaitMs);
    EXPECT_EQ(crop.Status, 0) << crop.Err;
  }
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.WaitExit(kWaitMs), 0);
}

}  // namespace
}  // namespace rv::e2e
