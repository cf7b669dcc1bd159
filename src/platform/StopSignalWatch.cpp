#include "platform/StopSignalWatch.h"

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

TStopSignalWatch::TStopSignalWatch(std::initializer_list<int> stopSignals)
    : signals_(std::make_unique<TSignalReader>(stopSignals)) {
  StartWatching(signals_->Fd());
}

TStopSignalWatch::TStopSignalWatch(int stopFd) {
  StartWatching(stopFd);
}

void TStopSignalWatch::StartWatching(int fd) {
  thread_ = std::make_unique<TWatchThread>(fd, stop_);
  thread_->Start();
}

TStopSignalWatch::~TStopSignalWatch() {
  thread_.reset();  // before the descriptor it watches
}

}  // namespace rv
