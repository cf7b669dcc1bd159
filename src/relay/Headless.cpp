#include "relay/Headless.h"

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/MainLoop.h"

namespace rv {
namespace {

void PrintLine(std::FILE* to, const std::string& line) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

int RunHeadlessRelay(const TRelaySettings& settings, size_t outboxLimit) {
  // The receiver's events and the relay's log lines arrive through the loop's queue; the loop
  // sleeps until one is posted or a stop signal comes.
  TMainLoop loop({SIGINT, SIGTERM});

  TRelayServer relay(
      [&loop](uint32_t delayMs, std::function<void()> fn) { loop.After(delayMs, std::move(fn)); });
  relay.SetOnLog([](const std::string& line) { PrintLine(stdout, line); });
  relay.SetOutboxLimit(outboxLimit);
  // Ctrl-C while the server does not answer abandons the connect.
  relay.SetOpenCancelFd(loop.SignalFd());
  try {
    relay.Start(settings);
  } catch (const ERelayStartup& e) {
    if (Readable(loop.SignalFd()))
      return 0;  // stopped by the user while starting
    PrintLine(stderr, std::string("vanerelay: ") + e.what());
    return 1;
  }
  PrintLine(stdout, "中継サーバ " + relay.ProxyAddrPortText());
  PrintLine(stdout, "Ringvane サーバ " + relay.ServerAddrPortText());
  loop.Run();
  return 0;
}

}  // namespace rv
