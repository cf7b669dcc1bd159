#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"
#include "server/NumberDisplayAdaptor.h"

namespace rv {

class TNDAdaptors;
class TConnRetryThread;

// What the manager takes from outside, replaceable by tests.
struct TAdaptorManagerOptions {
  // How FindFreePorts lists the serial ports and probes each for an adapter; with both members
  // empty, the process-wide port discovery (the system's ports and a real probe).
  TPortDiscovery Discovery;
  // Where the manager's log lines go; empty = LogMessage.
  std::function<void(const std::string& message, int level)> Log;
  // The clock of the adapters and of the retry interval; null = the system clock.
  IClock* Clock = nullptr;
};

// Turns the adapter entries of the settings into adapters, opens them, finds serial ports for
// entries that name none, and keeps the adapters until it is destroyed.
//
// Threads: the constructor makes one opening attempt on the calling thread (the hub's); if it
// fails and retrying is on, a TConnRetryThread (owned) repeats it until all adapters are open.
// TryOpenAll never runs on two threads at once. The list never changes after construction, so
// Count and GetAdaptor may be called from any thread without a lock. The destructor stops the
// retry thread (an attempt in progress is finished first), then frees the adapters in order.
class TNumberDisplayAdaptorManager {
 public:
  // From GlobalEnviron's [NumberDisplayAdaptors].
  explicit TNumberDisplayAdaptorManager(INDAEventListener* listener);
  TNumberDisplayAdaptorManager(INDAEventListener* listener, const TNDAdaptors& settings,
                               TAdaptorManagerOptions options = {});
  ~TNumberDisplayAdaptorManager();
  TNumberDisplayAdaptorManager(const TNumberDisplayAdaptorManager&) = delete;
  TNumberDisplayAdaptorManager& operator=(const TNumberDisplayAdaptorManager&) = delete;

  int32_t Count() const { return static_cast<int32_t>(adaptors_.size()); }
  // 0 <= index < Count() (the caller checks).
  TNumberDisplayAdaptor* GetAdaptor(int32_t index) const {
    return adaptors_[static_cast<size_t>(index)].get();
  }

  // One attempt to open every adapter that is not open; true when all are open.
  bool TryOpenAll();
  // The answering serial ports that no entry reserves, sorted without regard to case, each
  // once.
  std::vector<std::string> FindFreePorts();

  // A retry thread was started and has not ended yet.
  bool RetryThreadRunning() const;

 private:
  void Build(const TNDAdaptors& settings);
  void Log(const std::string& message, int level) const;

  TAdaptorManagerOptions options_;
  IClock& clock_;
  INDAEventListener* listener_;
  std::vector<std::unique_ptr<TNumberDisplayAdaptor>> adaptors_;
  std::unique_ptr<TConnRetryThread> retryThread_;
};

// Repeats the manager's opening attempt every Interval ms (counted from the start of the
// previous attempt) until it succeeds. Runs at the lowest priority; owned by the manager, which
// ends it with Terminate (the wait between attempts is woken at once) and waits for it.
class TConnRetryThread : public TThread {
 public:
  TConnRetryThread(TNumberDisplayAdaptorManager& manager, uint32_t intervalMs, IClock& clock,
                   std::function<void(const std::string&, int)> log);
  ~TConnRetryThread() override;
  uint32_t Interval() const { return interval_; }

 protected:
  void Execute() override;
  void TerminateRequested() override;

 private:
  TNumberDisplayAdaptorManager& manager_;
  const uint32_t interval_;
  IClock& clock_;
  std::function<void(const std::string&, int)> log_;
  TWakeEvent wake_;
};

}  // namespace rv
