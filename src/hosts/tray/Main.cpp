// vanesrv: the Ringvane server as a desktop program, an icon in the notification area with a
// menu to open the settings editor or stop the server. One server runs per machine: vanesrv and
// vanesvc hold the same instance name and refuse to start while the other runs. SIGTERM and
// SIGINT (the session ending, Ctrl-C in a terminal) end it as the menu's end does.

#include <QApplication>

#include <string>
#include <vector>

#include "common/InstanceNames.h"
#include "common/Logger.h"
#include "desktop/DesktopProgram.h"
#include "desktop/FormFont.h"
#include "desktop/MessageBox.h"
#include "desktop/QtMessageQueue.h"
#include "hosts/tray/Server_Main.h"
#include "hosts/tray/TrayIcon.h"
#include "platform/NamedEvent.h"
#include "platform/ProcessLimits.h"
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
    "\n"};

}  // namespace

int main(int argc, char** argv) {
  using namespace rv;
  // Answered before the display is looked for: they need none.
  if (auto status = RunServerInfoOption(kProgram, std::vector<std::string>(argv + 1, argv + argc),
                                        stdout, stderr)) {
    return *status;
  }
  BoundAllocatorArenas();  // before the toolkit starts any thread, or it has no effect
  if (!CheckDisplay("vanesrv", argc, argv))
    return 1;
  TSignalReader stopSignals(kDesktopStopSignals);  // before the toolkit's threads
  QApplication app(argc, argv);
  // From here on a stop signal ends the program at any point; once the server runs, it ends
  // as the menu's end does.
  TDesktopProgram program(stopSignals);
  SetApplicationTitle(QStringLiteral("Ringvane サーバ"));
  ApplyFormFont();
  // The window hides after the start and the menu is no window: only an explicit end quits.
  app.setQuitOnLastWindowClosed(false);
  GlobalLoggerCenter();

  TNamedEvent instanceEvent;
  if (instanceEvent.Create(kServerInstanceName) != TNamedEvent::TCreateResult::Created) {
    ShowError(QStringLiteral("Ringvane サーバは既に起動されています。"));
    return 1;
  }

  int status = 0;
  {
    TQtMessageQueue queue;
    auto shell = SystemTrayShell();
    TMainFormSetup setup = ProgramMainFormSetup(*shell);
    // A stop signal during the hub's start-up cuts the start-up short and is then handled by
    // the event loop like any other.
    setup.StopFd = program.StopFd();
    TMainForm form(std::move(setup));
    QObject::connect(&form, &TMainForm::EndRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (form.FormCreate()) {
      program.SetStopHandler([&form] { form.EndProgram(); });
      form.show();
      app.exec();
      program.SetStopHandler(nullptr);
    }
    status = form.ExitStatus();
  }
  instanceEvent.Close();
  return status;
}
