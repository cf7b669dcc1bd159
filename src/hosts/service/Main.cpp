// vanesvc: the Ringvane server as a service. Without switches it serves in the foreground until
// SIGTERM or SIGINT (what the service manager's unit runs, and what a terminal runs).
//   /install, /uninstall   write or remove the unit RingvaneService.service, reload the manager
//   /start, /stop          start or stop the installed service through the manager
//   /silent                no messages from the above
//   --help, --version, --check-config [FILE]   answered without serving
//   (server/ServerCommandLine.h)
// Switches also take "-" and any case. Tests point the unit file elsewhere with the environment
// variable RINGVANE_TEST_UNIT_DIR (see ServiceFramework.h). Under the service manager the
// single-instance lock lies in RUNTIME_DIRECTORY (platform/NamedEvent.h) and warnings and errors
// also go to the journal (common/Logger.h).

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "hosts/service/NTService_RingvaneService.h"
#include "hosts/service/ServiceFramework.h"
#include "platform/MainLoop.h"
#include "platform/MessageQueue.h"
#include "platform/ProcessLimits.h"
#include "server/ServerCommandLine.h"

namespace rv {
namespace {

const TServerProgram kProgram{
    "vanesvc",
    "Usage: vanesvc [/install | /uninstall] [/start] [/stop] [/silent]\n"
    "       vanesvc --check-config [FILE] | --help | --version\n"
    "\n"
    "The Ringvane caller-ID server as a system service. Without switches it serves in the\n"
    "foreground until SIGTERM or Ctrl-C (SIGHUP restarts it, reading vanesrv.ini again): what the\n"
    "service unit runs. Settings: vanesrv.ini in the program's directory.\n"
    "\n"
    "  /install        write the systemd unit RingvaneService.service for this program and\n"
    "                  enable it (as root)\n"
    "  /uninstall      disable and remove the unit\n"
    "  /start, /stop   start or stop the installed service\n"
    "  /silent         no messages from the switches above\n"};

// The service thread: the hub's posts and the process signals, handled in order until a stop
// signal (SIGTERM, SIGINT), a client's SHUTDOWN or a failed restart. SIGHUP asks for a restart;
// one read together with a stop is dropped with the queue (not worth building a new hub for).
int Serve(TMainLoop& loop) {
  auto queue = loop.Queue();
  TMessageQueue::Install(queue);
  int status = 0;
  {
    TRingvaneService service(queue);
    if (!service.ServiceStart()) {
      TMessageQueue::Install(nullptr);
      return 1;
    }
    NotifyReady();
    service.SetOnStopped([&loop] { loop.Quit(); });
    loop.OnSignal(SIGHUP, [&service] { service.RequestRestart(); });
    const int stopSignal = loop.Run();
    loop.OnSignal(SIGHUP, nullptr);
    NotifyStopping();
    status = stopSignal != 0 ? 0 : service.ExitStatus();
    service.ServiceStop();
  }
  queue->Pump();  // releases whatever is still queued, on its owner thread
  TMessageQueue::Install(nullptr);
  return status;
}

}  // namespace
}  // namespace rv

int main(int argc, char** argv) {
  using namespace rv;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = RunServerInfoOption(kProgram, args, stdout, stderr))
    return *status;
  BoundAllocatorArenas();  // before any thread exists, or it has no effect
  // Before any thread exists, so every thread inherits the blocked stop and restart signals.
  std::unique_ptr<TMainLoop> loop;
  try {
    loop = std::make_unique<TMainLoop>(std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP},
                                       std::make_shared<TMessageQueue>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vanesvc: %s\n", e.what());
    return 1;
  }
  GlobalLoggerCenter();

  const TServiceSwitches switches = ParseServiceSwitches(args);
  int status = 0;
  if (switches.Stop && !ControlService(TServiceAction::Stop, switches.Silent))
    status = 1;
  if (switches.Install) {
    if (InstallService(switches.Silent) != 0)
      status = 1;
  } else if (switches.Uninstall) {
    if (UninstallService(switches.Silent) != 0)
      status = 1;
  } else if (switches.Serve()) {
    status = Serve(*loop);
  }
  if (switches.Start && !ControlService(TServiceAction::Start, switches.Silent))
    status = 1;
  return status;
}
