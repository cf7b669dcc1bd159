#include "platform/StopSignalWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rv {

TStopSignalWatch::TStopSignalWatch(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals)
    sigaddset(&set, signo);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0)
    throw std::system_error(errno, std::generic_category(), "signalfd");
  try {
    thread_ = std::thread([this] {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {done_.Fd(), POLLIN, 0}};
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
  } catch (...) {
    close(signalFd_);
    throw;
  }
}

TStopSignalWatch::~TStopSignalWatch() {
  done_.Signal();
  thread_.join();
  close(signalFd_);
}

}  // namespace rv
