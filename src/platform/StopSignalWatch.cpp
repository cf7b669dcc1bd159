/*
 * Runs a thread that sleeps in poll on a stop descriptor and on done_, and ends once either wakes
 * it. A readable stop descriptor requests stop, unless done_ is readable too; the destructor
 * signals done_ to end the wait.
 */
#include "platform/StopSignalWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rv {

TStopSignalWatch::TStopSignalWatch(std::initializer_list<int> stopSignals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : stopSignals)
    sigaddset(&set, signo);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0)
    throw std::system_error(errno, std::generic_category(), "signalfd");
  try {
    StartWatching(signalFd_);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the descriptor is closed here.
    close(signalFd_);
    throw;
  }
}

TStopSignalWatch::TStopSignalWatch(int stopFd) {
  StartWatching(stopFd);
}

void TStopSignalWatch::StartWatching(int fd) {
  thread_ = std::thread([this, fd] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {done_.Fd(), POLLIN, 0}};
    for (;;) {
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR)
        continue;
      // A process-directed signal is pending for every thread's signal descriptor, so it is
      // seen here while the main loop's thread is busy.
      if (n > 0 && (fds[0].revents & POLLIN) != 0 && (fds[1].revents & POLLIN) == 0)
        stop_.request_stop();
      return;
    }
  });
}

TStopSignalWatch::~TStopSignalWatch() {
  done_.Signal();
  // Joined before the close, because the thread may still be polling signalFd_.
  thread_.join();
  if (signalFd_ >= 0)
    close(signalFd_);
}

}  // namespace rv
