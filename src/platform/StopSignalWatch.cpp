#include "platform/StopSignalWatch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Thread.h"
#include "platform/WorkerLoop.h"

namespace rv {

// Sleeps until the watched descriptor is readable (then requests the stop) or until it is
// asked to end.
class TStopSignalWatch::TWatchThread final : public TThread {
 public:
  TWatchThread(int fd, std::stop_source stop) : fd_(fd), stop_(std::move(stop)) {}
  ~TWatchThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    // A process-directed signal is pending for every thread's signal descriptor, so it is
    // seen here while the main loop's thread is busy.
    loop_.Watch(fd_, TWorkerLoop::kRead, [this](short revents) {
      if ((revents & POLLIN) != 0 && !Terminated())
        stop_.request_stop();
      loop_.Stop();
    });
    loop_.Run([this] { return !Terminated(); });
  }
  void TerminateRequested() override { loop_.Stop(); }

 private:
  const int fd_;
  std::stop_source stop_;
  TWorkerLoop loop_;
};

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
    close(signalFd_);
    throw;
  }
}

TStopSignalWatch::TStopSignalWatch(int stopFd) {
  StartWatching(stopFd);
}

void TStopSignalWatch::StartWatching(int fd) {
  thread_ = std::make_unique<TWatchThread>(fd, stop_);
  thread_->Start();
}

TStopSignalWatch::~TStopSignalWatch() {
  thread_.reset();
  if (signalFd_ >= 0)
    close(signalFd_);
}

}  // namespace rv
