#include "desktop/DesktopProgram.h"

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QSocketNotifier>
#include <QTranslator>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/MessageBox.h"

namespace rv {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The value of Qt's own option `name` ("-platform", "-display"), written "-name value",
// "--name value" or with "=".
std::string QtOption(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) == "--")
      arg.remove_prefix(1);
    if (arg.substr(0, 1) != "-" || arg.substr(1, name.size()) != name)
      continue;
    const std::string_view rest = arg.substr(1 + name.size());
    if (rest.empty())
      return i + 1 < argc ? argv[i + 1] : "";
    if (rest.front() == '=')
      return std::string(rest.substr(1));
  }
  return "";
}

constexpr int kDisplayAttempts = 5;
constexpr int kDisplayRetryMs = 100;

// The connection that found the X display answering, held until Qt has its own: an X server
// whose last client leaves resets itself, and Qt connecting in the middle of that would abort.
xcb_connection_t* g_probe = nullptr;

void ReleaseProbe() {
  if (g_probe)
    xcb_disconnect(g_probe);
  g_probe = nullptr;
}

std::optional<std::string> WhyNoX(const std::string& display) {
  if (display.empty())
    return "DISPLAY is not set";
  // A server that is resetting itself (its last client has just left) refuses for a moment:
  // a few tries, a short pause apart, before it counts as not answering.
  for (int attempt = 1;; ++attempt) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) == 0) {
      ReleaseProbe();
      g_probe = connection;
      return std::nullopt;
    }
    xcb_disconnect(connection);
    if (attempt == kDisplayAttempts)
      return "the X display " + display + " does not answer";
    std::this_thread::sleep_for(std::chrono::milliseconds(kDisplayRetryMs));
  }
}

std::optional<std::string> WhyNoWayland() {
  std::string socket = Env("WAYLAND_DISPLAY");
  if (socket.empty())
    socket = "wayland-0";
  if (socket.front() != '/') {
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (runtime.empty())
      return "XDG_RUNTIME_DIR is not set for the Wayland display";
    socket = runtime + (runtime.back() == '/' ? "" : "/") + socket;
  }
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return "the Wayland display " + socket + " does not exist";
  return std::nullopt;
}

}  // namespace

void CentreOnScreen(QWidget& window) {
  if (QScreen* screen = QGuiApplication::primaryScreen())
    window.move(screen->availableGeometry().center() - window.rect().center());
}

std::optional<std::string> WhyNoDisplay(int argc, char** argv) {
  std::string platforms = QtOption(argc, argv, "platform");
  if (platforms.empty())
    platforms = Env("QT_QPA_PLATFORM");
  if (platforms.empty()) {
    // Unnamed, Qt takes Wayland in a Wayland session and X otherwise.
    platforms = Env("XDG_SESSION_TYPE") == "wayland" ? "wayland;xcb" : "xcb";
  }
  std::string display = QtOption(argc, argv, "display");
  if (display.empty())
    display = Env("DISPLAY");

  // A list of names is tried in order; each name may carry options after a colon.
  std::string reasons;
  size_t start = 0;
  while (start <= platforms.size()) {
    size_t end = platforms.find(';', start);
    if (end == std::string::npos)
      end = platforms.size();
    std::string name = platforms.substr(start, end - start);
    name = name.substr(0, name.find(':'));
    start = end + 1;
    if (name.empty())
      continue;
    std::optional<std::string> why;
    if (name == "xcb")
      why = WhyNoX(display);
    else if (name.rfind("wayland", 0) == 0)
      why = WhyNoWayland();
    if (!why)
      return std::nullopt;
    reasons += (reasons.empty() ? "" : "; ") + *why;
  }
  if (reasons.empty())
    return "no platform named";
  return reasons;
}

bool CheckDisplay(const char* program, int argc, char** argv) {
  const std::optional<std::string> why = WhyNoDisplay(argc, argv);
  if (!why)
    return true;
  std::fprintf(stderr, "%s: no display to show the windows on (%s)\n", program, why->c_str());
  std::fflush(stderr);
  return false;
}

struct TDesktopProgram::TWatch {
  std::unique_ptr<QSocketNotifier> Notifier;
  std::function<void()> Handler;
};

TDesktopProgram::TDesktopProgram(TSignalReader& stopSignals)
    : stopSignals_(stopSignals), watch_(std::make_unique<TWatch>()) {
  ReleaseProbe();  // the QApplication holds its own connection now
  SetAnswerUnseenBoxes(true);
  // The program's own texts are Japanese whatever the locale; Qt's buttons and dialogs follow.
  auto* translator = new QTranslator(QCoreApplication::instance());
  translated_ = translator->load(QStringLiteral("qtbase_ja"),
                                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
                QCoreApplication::installTranslator(translator);
  if (!translated_)
    delete translator;

  watch_->Notifier = std::make_unique<QSocketNotifier>(stopSignals_.Fd(), QSocketNotifier::Read);
  QObject::connect(watch_->Notifier.get(), &QSocketNotifier::activated, [this] {
    int signo = 0;
    while (const int taken = stopSignals_.Take())
      signo = taken;
    if (signo == 0)
      return;
    if (watch_->Handler) {
      watch_->Handler();
      return;
    }
    TSignalReader::EndByDefaultAction(signo);
  });
}

TDesktopProgram::~TDesktopProgram() {
  SetAnswerUnseenBoxes(false);
  watch_->Notifier.reset();
}

void TDesktopProgram::SetStopHandler(std::function<void()> handler) {
  watch_->Handler = std::move(handler);
}

}  // namespace rv
