// The program vanesim itself on an X display of the test's own, driven from outside with the
// keyboard as a user drives it: the start-up dialog comes first and alone, "終了" ends the
// program without another window, OK opens the adapter window, and the memory window opens
// from it; each window fixed in size, centred on the screen and titled as it is written. The
// pictures taken on the way are the README's (RV_SCREENSHOT_DIR=docs keeps them).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/support/XSession.h"
#include "support/E2eSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv::xtest {
namespace {

using test::kWaitMs;

bool IsPng(const std::string& path) {
  return test::ReadFile(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

class VanesimUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keep = std::getenv("RV_SCREENSHOT_DIR");
    shots_ = keep ? std::string(keep) + "/" : dir_;
  }

  std::unique_ptr<TSessionProcess> Start() {
    auto env = x_.Environment();
    // The X keyboard library hands strndup a buffer without a terminating zero (with its
    // length); the sanitizer's strict string checks read on past it and stop the program.
    if (auto asan = env.find("ASAN_OPTIONS"); asan != env.end()) {
      std::string& options = asan->second;
      for (size_t at; (at = options.find("strict_string_checks=1")) != std::string::npos;)
        options.replace(at, std::strlen("strict_string_checks=1"), "strict_string_checks=0");
    }
    return std::make_unique<TSessionProcess>(std::vector<std::string>{RV_BIN_DIR "/vanesim"}, env,
                                             dir_ + "vanesim.log");
  }
  // The one visible window of the program other than `others`, once it is there. (Found by
  // what is shown, not by name: xdotool's name patterns do not work with Japanese text.)
  std::string NewWindowOf(TSessionProcess& sim, const std::vector<std::string>& others = {}) {
    std::vector<std::string> found;
    test::WaitUntil([&] {
      found.clear();
      for (const std::string& w : x_.WindowsOf(sim.Pid(), true)) {
        if (std::find(others.begin(), others.end(), w) == others.end())
          found.push_back(w);
      }
      return found.size() == 1;
    });
    return found.size() == 1 ? found[0] : std::string();
  }
  std::string NameOf(const std::string& window) {
    std::string name = RunTool(x_.Display(), {"xdotool", "getwindowname", window}).Output;
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    return name;
  }
  // What the window tells the X server about its size and where it stands: it neither grows
  // nor shrinks (the same least and greatest size, which is its size), and its centre is the
  // screen's.
  void ExpectFixedAndCentred(const std::string& window) {
    SCOPED_TRACE(NameOf(window));
    const std::string hints =
        RunTool(x_.Display(), {"xprop", "-id", window, "WM_NORMAL_HINTS"}).Output;
    auto sizeAfter = [&](const std::string& label) {
      const size_t at = hints.find(label);
      int w = -1, h = -1;
      if (at != std::string::npos)
        std::sscanf(hints.c_str() + at + label.size(), "%d by %d", &w, &h);
      return std::pair<int, int>{w, h};
    };
    const auto least = sizeAfter("program specified minimum size: ");
    EXPECT_GT(least.first, 0) << hints;
    EXPECT_EQ(sizeAfter("program specified maximum size: "), least) << hints;

    const std::string info = RunTool(x_.Display(), {"xwininfo", "-id", window}).Output;
    auto value = [&](const std::string& label) {
      const size_t at = info.find(label);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
    };
    const int x = value("Absolute upper-left X:"), y = value("Absolute upper-left Y:");
    const int w = value("Width:"), h = value("Height:");
    EXPECT_EQ(std::pair(w, h), least) << info;
    // 1024 x 768, the session's screen; a pixel either way for an odd size.
    EXPECT_NEAR(x + w / 2, 512, 1) << info;
    EXPECT_NEAR(y + h / 2, 384, 1) << info;
  }
  // Keys to the window, as typed (XTEST) after it has the focus.
  void Keys(const std::string& window, const std::vector<std::string>& keys) {
    ASSERT_EQ(RunTool(x_.Display(), {"xdotool", "windowfocus", "--sync", window}).Status, 0);
    std::vector<std::string> argv{"xdotool", "key", "--delay", "20"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    ASSERT_EQ(RunTool(x_.Display(), argv).Status, 0);
  }
  // A picture of the window once it has been drawn: the X server tells no one when a program
  // has painted, so pictures are taken until two in a row are the same.
  bool Shot(const std::string& window, const std::string& path) {
    std::string last;
    return test::WaitUntil([&] {
      if (!x_.Screenshot(path, window))
        return false;
      std::string now = test::ReadFile(path);
      bool same = !now.empty() && now == last;
      last = std::move(now);
      return same;
    });
  }
  void Type(const std::string& window, const std::string& text) {
    ASSERT_EQ(RunTool(x_.Display(), {"xdotool", "windowfocus", "--sync", window}).Status, 0);
    ASSERT_EQ(RunTool(x_.Display(), {"xdotool", "type", "--delay", "20", text}).Status, 0);
  }

  TXvfb x_;
  test::TTempDir tmp_{"vanesim"};
  std::string dir_ = tmp_.Path();  // the test's own
  std::string shots_;              // where the pictures go
};

TEST_F(VanesimUnderX, CloseInTheStartUpDialogEndsTheProgram) {
  auto sim = Start();
  const std::string dialog = NewWindowOf(*sim);  // the dialog alone
  ASSERT_FALSE(dialog.empty());
  EXPECT_EQ(NameOf(dialog), "仮想ナンバーディスプレイアダプタ通信ポートの設定");
  ExpectFixedAndCentred(dialog);
  Keys(dialog, {"Escape"});
  ASSERT_TRUE(sim->WaitExit(kWaitMs));
  EXPECT_EQ(sim->ExitStatus(), 0);
}

TEST_F(VanesimUnderX, AdaptorAndMemoryWindows) {
  auto sim = Start();
  const std::string dialog = NewWindowOf(*sim);
  ASSERT_FALSE(dialog.empty());
  const std::string port = std::to_string(e2e::FreeTcpPort());
  Keys(dialog, {"Tab", "ctrl+a"});
  Type(dialog, port);
  Keys(dialog, {"Return"});

  const std::string adaptor = NewWindowOf(*sim, {dialog});
  ASSERT_FALSE(adaptor.empty());
  EXPECT_EQ(NameOf(adaptor), "仮想ナンバーディスプレイアダプタ - 127.0.0.1:" + port);
  ExpectFixedAndCentred(adaptor);
  // A call: the number typed into the focused combo box, Enter presses the call button.
  Type(adaptor, "03-1234-5678");
  Keys(adaptor, {"Return"});
  const std::string adaptorShot = shots_ + "vanesim-adapter.png";
  EXPECT_TRUE(Shot(adaptor, adaptorShot));
  EXPECT_TRUE(IsPng(adaptorShot));

  // A click on the memory button opens the memory window.
  ASSERT_EQ(RunTool(x_.Display(), {"xdotool", "mousemove", "--sync", "--window", adaptor, "60",
                                   "238", "click", "1"})
                .Status,
            0);
  const std::string memory = NewWindowOf(*sim, {adaptor});
  ASSERT_FALSE(memory.empty());
  // The title as the window writes it, with nothing of the program's appended.
  EXPECT_EQ(NameOf(memory),
            "仮想ナンバーディスプレイアダプタのメモリ内容表示（設定） - 127.0.0.1:" + port);
  ExpectFixedAndCentred(memory);
  const std::string memoryShot = shots_ + "vanesim-memory.png";
  EXPECT_TRUE(Shot(memory, memoryShot));
  EXPECT_TRUE(IsPng(memoryShot));
}

}  // namespace
}  // namespace rv::xtest

namespace rv::xtest {
namespace {

// A server connected to the simulator (any TCP client of its port counts as one), once the
// simulator has it among its connections: a call placed in the adapter window reaches it.
class TConnectedServer {
 public:
  explicit TConnectedServer(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TConnectedServer() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // True when a call (or anything) arrived within timeoutMs.
  bool Received(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    char buffer[256];
    return ::poll(&p, 1, timeoutMs) == 1 && ::recv(fd_, buffer, sizeof buffer, 0) > 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(VanesimUnderX, ClosingTheAdaptorWindowWhileAServerIsConnectedAsksFirst) {
  auto sim = Start();
  const std::string dialog = NewWindowOf(*sim);
  ASSERT_FALSE(dialog.empty());
  const uint16_t port = e2e::FreeTcpPort();
  Keys(dialog, {"Tab", "ctrl+a"});
  Type(dialog, std::to_string(port));
  Keys(dialog, {"Return"});
  const std::string adaptor = NewWindowOf(*sim, {dialog});
  ASSERT_FALSE(adaptor.empty());

  TConnectedServer server(port);
  ASSERT_TRUE(server.Connected());
  Type(adaptor, "0312345678");
  // Each Return places a call; the first that reaches the server shows it is counted.
  ASSERT_TRUE(test::WaitUntil([&] {
    RunTool(x_.Display(), {"xdotool", "key", "--window", adaptor, "Return"});
    return server.Received(300);
  }));

  // The close box of a window manager: the question comes, in Japanese with Qt's buttons.
  ASSERT_TRUE(x_.AskToClose(adaptor));
  const std::string box = NewWindowOf(*sim, {adaptor});
  ASSERT_FALSE(box.empty());
  const std::string shot = shots_ + "vanesim-confirm.png";
  EXPECT_TRUE(Shot(box, shot));
  EXPECT_TRUE(IsPng(shot));
  // No (Escape) keeps the simulator running with its window.
  Keys(box, {"Escape"});
  EXPECT_TRUE(test::WaitUntil([&] {
    const auto shown = x_.WindowsOf(sim->Pid(), true);
    return std::find(shown.begin(), shown.end(), box) == shown.end();
  }));
  EXPECT_FALSE(sim->WaitExit(0));
  const auto shown = x_.WindowsOf(sim->Pid(), true);
  EXPECT_NE(std::find(shown.begin(), shown.end(), adaptor), shown.end());
}

}  // namespace
}  // namespace rv::xtest
