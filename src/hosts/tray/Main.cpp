// vanesrv: the Ringvane server as a desktop program, an icon in the notification area with a
// menu to open the settings editor or stop the server. One server runs per machine: vanesrv and
// vanesvc hold the same instance name and refuse to start while the other runs. SIGTERM and
// SIGINT (the session ending, Ctrl-C in a terminal) end it as the menu's end does.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <memory>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "desktop/FormFont.h"
#include "desktop/MessageBox.h"
#include "desktop/QtMessageQueue.h"
#include "hosts/tray/Server_Main.h"
#include "hosts/tray/TrayIcon.h"
#include "platform/NamedEvent.h"
#include "server/Ringvane.h"
#include "server/ServerCommandLine.h"

namespace {

const rv::TServerProgram kProgram{
    "vanesrv",
    "Usage: vanesrv\n"
    "       vanesrv --check-config [FILE] | --help | --version\n"
    "\n"
    "The Ringvane caller-ID server for a desktop session: an icon in the notification area, with\n"
    "a menu to open the settings editor or stop the server. Settings: vanesrv.ini in the\n"
    "program's directory.\n"
    "\n"
    "  --check-config [FILE]\n"
    "                  read the settings (FILE, or vanesrv.ini next to the program) as a start\n"
    "                  would and name every problem; exit status 0 when there is none, 1 "
    "otherwise\n"
    "  --help          this text\n"
    "  --version       the program's version\n"};

// The stop signals reach the event loop through a pipe: the handler only writes the signal's
// number, the loop reads it. Children (the settings editor) start with the default handlers.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int signo) {
  const char c = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

bool WatchStopSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rv;
  // Answered before the application object exists: they need no display.
  if (auto status = RunServerInfoOption(kProgram, std::vector<std::string>(argv + 1, argv + argc),
                                        stdout, stderr)) {
    return *status;
  }
  QApplication app(argc, argv);
  SetApplicationTitle(QStringLiteral("Ringvane サーバ"));
  ApplyFormFont();
  // The window hides after the start and the menu is no window: only an explicit end quits.
  app.setQuitOnLastWindowClosed(false);
  GlobalLoggerCenter();

  TNamedEvent instanceEvent;
  if (instanceEvent.Create(kInstanceEventName) != TNamedEvent::TCreateResult::Created) {
    ShowError(QStringLiteral("Ringvane サーバは既に起動されています。"));
    return 1;
  }

  // Before the hub is built: a stop signal during its start-up cuts the start-up short and is
  // then handled by the event loop like any other.
  const bool watchingSignals = WatchStopSignals();
  int status = 0;
  {
    TQtMessageQueue queue;
    auto shell = SystemTrayShell();
    TMainFormSetup setup = ProgramMainFormSetup(*shell);
    if (watchingSignals)
      setup.StopFd = g_signalPipe[0];
    TMainForm form(std::move(setup));
    QObject::connect(&form, &TMainForm::EndRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (form.FormCreate()) {
      std::unique_ptr<QSocketNotifier> stop;
      if (watchingSignals) {
        stop = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(stop.get(), &QSocketNotifier::activated, &form, [&form] {
          char c;
          while (::read(g_signalPipe[0], &c, 1) == 1) {
          }
          form.EndProgram();
        });
      }
      form.show();
      app.exec();
    }
    status = form.ExitStatus();
  }
  instanceEvent.Close();
  return status;
}
