#pragma once

// A simulator running on a thread of its own, as a headless simulator would run it: the thread
// owns the memory model and the server and pumps its message queue. Tests reach both through
// Run(), which executes a function on that thread and waits for it.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/MessageQueue.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"

namespace rv::test {

class TSimHarness {
 public:
  // Port 0 takes a free one; a given port lets a test start "the same simulator" again.
  explicit TSimHarness(const std::string& bindAddr = "127.0.0.1", int port = 0) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, bindAddr, port, &ready] {
      queue_ = TMessageQueue::Current();
      model_ = std::make_unique<TSimMemoryModel>();
      server_ = std::make_unique<TVComServer>(model_->Mailbox());
      try {
        server_->Start(bindAddr, static_cast<uint16_t>(port));
        port_ = server_->LocalPort();
        ready.set_value();
      } catch (...) {
        ready.set_exception(std::current_exception());
        return;
      }
      while (queue_->WaitAndPump(-1)) {
      }
      stoppedCleanly_ = server_->Stop();
      server_.reset();
      model_.reset();
      queue_->Pump();
    });
    try {
      started.get();
    } catch (...) {
      thread_.join();
      throw;
    }
  }

  ~TSimHarness() { Stop(); }

  // Ends the server (waiting for its threads) and the simulator thread. True when every server
  // thread ended in time.
  bool Stop() {
    if (thread_.joinable()) {
      queue_->Quit();
      thread_.join();
    }
    return stoppedCleanly_;
  }

  int Port() const { return port_; }
  std::string PortName() const { return "127.0.0.1:" + std::to_string(Port()); }

  // Runs fn on the simulator thread and returns its result.
  template <typename F>
  auto Run(F fn) -> decltype(fn(std::declval<TSimMemoryModel&>(), std::declval<TVComServer&>())) {
    using R = decltype(fn(*model_, *server_));
    auto task =
        std::make_shared<std::packaged_task<R()>>([this, fn] { return fn(*model_, *server_); });
    auto result = task->get_future();
    queue_->Post([task] { (*task)(); });
    return result.get();
  }

 private:
  std::thread thread_;
  std::shared_ptr<TMessageQueue> queue_;
  std::unique_ptr<TSimMemoryModel> model_;
  std::unique_ptr<TVComServer> server_;
  int port_ = 0;
  bool stoppedCleanly_ = false;
};

}  // namespace rv::test
