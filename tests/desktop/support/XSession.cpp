#include "desktop/support/XSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/TempDir.h"

namespace rv::xtest {
namespace {

// How long a process may take to obey SIGTERM before the destructor turns to SIGKILL.
constexpr int kEndMs = 5000;

// Window ids in a tool's output: xdotool prints decimal ids, one a line; xwininfo prints
// "0x…" ids at the start of each tree line. Both come back as decimal texts.
std::vector<std::string> DecimalIds(const std::string& text, bool hex) {
  std::vector<std::string> ids;
  std::istringstream lines(text);
  std::string line;
  // The decimal form must fill its line, which skips messages, since a tool's standard error lands
  // in the same file.
  const std::regex pattern(hex ? R"(^\s*(0x[0-9a-fA-F]+)\s)" : R"(^\s*([0-9]+)\s*$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    // Base 0 lets stoull accept the "0x" prefix: "0x1a" comes back as "26".
    if (std::regex_search(line, m, pattern))
      ids.push_back(std::to_string(std::stoull(m[1].str(), nullptr, 0)));
  }
  return ids;
}

}  // namespace

TSessionProcess::TSessionProcess(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& logPath, int keepFd)
    // Both output streams in the log, in the test's working directory.
    : TTestProcess({argv, env, logPath, {}, {}, keepFd, kEndMs}) {}

std::map<std::string, std::string> DisplayEnvironment(const std::string& display) {
  auto env = test::CurrentEnvironment();
  env["DISPLAY"] = display;
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  env.erase("XAUTHORITY");
  env.erase("WAYLAND_DISPLAY");
  env.erase("QT_QPA_PLATFORM");
  return env;
}

TToolResult RunTool(const std::string& display, const std::vector<std::string>& argv,
                    int timeoutMs) {
  const test::TTempDir dir("ringvane-xtool");
  const std::string out = dir.File("output");
  TToolResult result;
  {
    TSessionProcess tool(argv, DisplayEnvironment(display), out);
    if (tool.WaitExit(timeoutMs))
      result.Status = tool.ExitStatus();
  }
  result.Output = test::ReadFile(out);
  return result;
}

TXvfb::TXvfb(int width, int height, bool resetWhenIdle) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  try {
    std::vector<std::string> argv{"Xvfb", "-displayfd", "3",         "-screen",
                                  "0",    screen,       "-nolisten", "tcp"};
    if (!resetWhenIdle)
      argv.push_back("-noreset");
    server_ = std::make_unique<TSessionProcess>(argv, DisplayEnvironment(""), "/dev/null", fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  // The server writes its display number and a line end once it accepts connections.
  std::string number;
  const auto until = std::chrono::steady_clock::now() + test::kWaitBound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n')
      break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

TXvfb::~TXvfb() = default;

bool TXvfb::Screenshot(const std::string& pngPath, const std::string& window) const {
  auto shot = RunTool(display_, {"import", "-window", window, pngPath});
  if (shot.Status != 0)
    std::fprintf(stderr, "import: %s\n", shot.Output.c_str());
  return shot.Status == 0;
}

std::vector<std::string> TXvfb::WindowsOf(pid_t pid, bool onlyVisible,
                                          const std::string& name) const {
  // With --all a window must match every condition given, so pid and name narrow the result
  // together.
  std::vector<std::string> argv{"xdotool", "search", "--all"};
  if (onlyVisible)
    argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--pid", std::to_string(pid)});
  if (!name.empty())
    argv.insert(argv.end(), {"--name", name});
  return DecimalIds(RunTool(display_, argv).Output, false);
}

bool TXvfb::PressKey(const std::string& window, const std::string& key) const {
  // The key's press is what a box or menu acts on; when it closes the window, the release that
  // follows finds no window and xdotool fails, so only whether it ran is asked here.
  return RunTool(display_, {"xdotool", "key", "--window", window, key}).Status >= 0;
}

bool TXvfb::Click(const std::string& window, int button) const {
  // The pointer goes 8 pixels right and down from the window's top left corner, so a smaller
  // window would be missed.
  return RunTool(display_, {"xdotool", "mousemove", "--window", window, "8", "8", "click",
                            std::to_string(button)})
             .Status == 0;
}

bool TXvfb::AskToClose(const std::string& window) const {
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  bool asked = false;
  if (xcb_connection_has_error(c) == 0) {
    auto atom = [c](const char* name) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      std::free(reply);
      return atom;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(std::stoul(window));
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    // A round trip: the request has reached the server before the connection goes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    asked = xcb_connection_has_error(c) == 0;
  }
  xcb_disconnect(c);
  return asked;
}

std::vector<std::string> TXvfb::Descendants(const std::string& window) const {
  // Only the tree's lines begin with an id; the lines naming the window itself, its root and
  // its parent begin with words.
  return DecimalIds(RunTool(display_, {"xwininfo", "-tree", "-id", window}).Output, true);
}

TTrayHost::TTrayHost(const TXvfb& x) : x_(x) {
  tray_ = std::make_unique<TSessionProcess>(
      std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                               "request", "--height", "24", "--SetDockType", "true"},
      x.Environment(), "/dev/null");
  // The panel window comes up after the tray has taken the display's tray selection; xdotool
  // waits for it to appear.
  auto found = RunTool(x.Display(),
                       {"xdotool", "search", "--all", "--sync", "--onlyvisible", "--pid",
                        std::to_string(tray_->Pid()), "--name", "^panel$"},
                       test::kWaitMs);
  auto panels = DecimalIds(found.Output, false);
  if (found.Status != 0 || panels.empty())
    throw std::runtime_error("the tray host did not come up");
  panel_ = panels.front();
}

TTrayHost::~TTrayHost() = default;

}  // namespace rv::xtest
