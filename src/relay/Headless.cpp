#include "relay/Headless.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/MessageQueue.h"

namespace rv {
namespace {

void PrintLine(std::FILE* to, const std::string& line) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

// SIGINT and SIGTERM as a descriptor, blocked for the whole process while it lives.
class TStopSignals {
 public:
  TStopSignals() {
    sigemptyset(&Set);
    sigaddset(&Set, SIGINT);
    sigaddset(&Set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Set, nullptr);
    Fd = signalfd(-1, &Set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~TStopSignals() {
    if (Fd >= 0)
      close(Fd);
  }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  bool Pending() const {
    pollfd p{Fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  sigset_t Set;
  int Fd = -1;
};

}  // namespace

int RunHeadlessRelay(const TRelaySettings& settings, size_t outboxLimit) {
  TStopSignals signals;
  if (signals.Fd < 0) {
    PrintLine(stderr, "vanerelay: signalfd: " + std::to_string(errno));
    return 1;
  }
  std::shared_ptr<TMessageQueue> queue = TMessageQueue::Current();

  TRelayServer relay;
  relay.SetOnLog([](const std::string& line) { PrintLine(stdout, line); });
  relay.SetOutboxLimit(outboxLimit);
  // Ctrl-C while the server does not answer abandons the connect.
  relay.SetOpenCancelFd(signals.Fd);
  try {
    relay.Start(settings);
  } catch (const ERelayStartup& e) {
    if (signals.Pending())
      return 0;  // stopped by the user while starting
    PrintLine(stderr, std::string("vanerelay: ") + e.what());
    return 1;
  }
  PrintLine(stdout, "中継サーバ " + relay.ProxyAddrPortText());
  PrintLine(stdout, "Ringvane サーバ " + relay.ServerAddrPortText());

  // The receiver's events and the relay's log lines arrive through the queue; the loop sleeps
  // until one is posted or a stop signal comes.
  for (;;) {
    pollfd fds[2] = {{signals.Fd, POLLIN, 0}, {queue->WakeFd(), POLLIN, 0}};
    int r = poll(fds, 2, queue->PendingCount() > 0 ? 0 : -1);
    if (r < 0 && errno != EINTR)
      break;
    queue->Pump();
    if (fds[0].revents & POLLIN)
      break;
  }
  return 0;
}

}  // namespace rv
