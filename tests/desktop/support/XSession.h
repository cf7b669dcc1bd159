#pragma once

// An X display of a test's own: an Xvfb started with -displayfd (so parallel tests never
// collide on a display number), optionally a real system tray host on it (trayer, an XEmbed
// tray), and the X tools the tests use to look at other processes' windows from outside
// (xdotool, xwininfo, ImageMagick's import; a window manager's close request through xcb). Every
// process started here is ended by its id when
// its object goes. Needs no Qt.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TestProcess.h"
#include "support/Wait.h"

namespace rv::xtest {

// A process of the session, with exactly `env` as its environment and both output streams in
// `logPath`; ended (SIGTERM, then SIGKILL) and reaped with its object.
class TSessionProcess : public test::TTestProcess {
 public:
  // `keepFd`, when not -1, is passed to the child as descriptor 3.
  TSessionProcess(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& logPath,
                  int keepFd = -1);

  // Waits up to timeoutMs for the end; true when it has ended (status in ExitStatus()).
  bool WaitExit(int timeoutMs) { return TTestProcess::WaitExit(timeoutMs).has_value(); }
  // -1 while it runs.
  int ExitStatus() { return TTestProcess::WaitExit(0).value_or(-1); }
};

struct TToolResult {
  int Status = -1;  // exit status, -1 when it did not end in time
  std::string Output;
};

// The environment a program on `display` gets: DISPLAY set, no session bus (so Qt uses the X
// tray of the display and not a desktop's), no X authority file.
std::map<std::string, std::string> DisplayEnvironment(const std::string& display);

// Runs an X tool (found on PATH) against `display` to its end; its status and standard output.
TToolResult RunTool(const std::string& display, const std::vector<std::string>& argv,
                    int timeoutMs = test::kWaitMs);

class TXvfb {
 public:
  // Starts the server; throws std::runtime_error when it does not come up. With
  // `resetWhenIdle` it resets itself whenever its last client leaves, as a session's X server
  // started by xinit does (by default it never resets).
  explicit TXvfb(int width = 1024, int height = 768, bool resetWhenIdle = false);
  ~TXvfb();
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;

  const std::string& Display() const { return display_; }  // ":N"
  pid_t Pid() const { return server_->Pid(); }
  std::map<std::string, std::string> Environment() const { return DisplayEnvironment(display_); }

  // Saves a picture of `window` (an id, or "root" for the whole screen) as PNG.
  bool Screenshot(const std::string& pngPath, const std::string& window = "root") const;
  // The ids (decimal) of the windows of process `pid` (xdotool search --pid); visible only when
  // `onlyVisible`. Optionally those whose name matches `name` (a regular expression).
  std::vector<std::string> WindowsOf(pid_t pid, bool onlyVisible,
                                     const std::string& name = {}) const;
  // Gives `window` the keyboard focus and types `key` into it (an X key name: "Return",
  // "Escape", "x"), as a user answers another process's message box or menu. False only when
  // the tool did not run to its end.
  bool PressKey(const std::string& window, const std::string& key) const;
  // Moves the pointer into `window` and clicks `button` (1 left, 3 right) there.
  bool Click(const std::string& window, int button) const;
  // Asks `window` to close, as a window manager's close button does (WM_DELETE_WINDOW); the
  // program decides what follows. False when the X server could not be asked.
  bool AskToClose(const std::string& window) const;
  // The ids (decimal) of every window below `window` (xwininfo -tree).
  std::vector<std::string> Descendants(const std::string& window) const;

 private:
  std::string display_;
  std::unique_ptr<TSessionProcess> server_;
};

// trayer on a display, docked at the bottom right; ready once its panel window is up.
class TTrayHost {
 public:
  // Throws std::runtime_error when the panel does not appear.
  explicit TTrayHost(const TXvfb& x);
  ~TTrayHost();
  TTrayHost(const TTrayHost&) = delete;
  TTrayHost& operator=(const TTrayHost&) = delete;

  pid_t Pid() const { return tray_->Pid(); }
  const std::string& PanelWindow() const { return panel_; }
  // The windows embedded in the panel (tray icons of any process, and their children).
  std::vector<std::string> EmbeddedWindows() const { return x_.Descendants(panel_); }

 private:
  const TXvfb& x_;
  std::unique_ptr<TSessionProcess> tray_;
  std::string panel_;
};

}  // namespace rv::xtest
