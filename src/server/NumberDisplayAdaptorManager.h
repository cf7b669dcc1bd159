#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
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
  // The connect time-out of the simulator and network adapters; 0 = theirs.
  uint32_t ConnectTimeoutMs = 0;
  // The settings file the adapter entries come from: an entry that keeps a secret in a file
  // others can read is warned about. Empty: not looked at.
  std::string SettingsFile;
  // Ends the start-up attempt early when stop is requested (a stop signal while the server
  // starts): a connect in progress gives up, and so does every later one, and the automatic
  // search probes no further port. The attempt then fails as usual.
  std::stop_token StartCancel;
};

// Turns the adapter entries of the settings into adapters, opens them, finds serial ports for
// entries that name none, and keeps the adapters until it is destroyed.
//
// An adapter whose connection or device goes away by itself (reported on the adapter's own
// thread) is logged at error level and, with retrying on, handed to the retry thread: it closes
// the adapter, puts an entry that automatic search had found back to searching (a USB adapter
// put back may get another name), and opens it again at the retry interval, counted from the
// loss. With retrying off it stays closed.
//
// Threads: the constructor makes one opening attempt on the calling thread (the hub's); if it
// fails and retrying is on, a TConnRetryThread (owned) repeats it until all adapters are open.
// A loss starts the thread again when it has ended (on the adapter's thread, under lostMutex_).
// TryOpenAll never runs on two threads at once. The list never changes after construction, so
// Count and GetAdaptor may be called from any thread without a lock. The destructor stops the
// retry thread (an attempt in progress is finished first; no loss starts it again), then frees
// the adapters in order.
class TNumberDisplayAdaptorManager {
 public:
  // From GlobalEnviron's [NumberDisplayAdaptors]; see TAdaptorManagerOptions::StartCancel.
  explicit TNumberDisplayAdaptorManager(INDAEventListener* listener,
                                        std::stop_token startCancel = {});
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
  friend class TConnRetryThread;
  void Build(const TNDAdaptors& settings);
  void Log(const std::string& message, int level) const;
  // Adapter threads: an adapter's connection or device is gone.
  void AdaptorLost(TNumberDisplayAdaptor& adaptor) noexcept;
  // lostMutex_ held: starts the retry thread (after the one that ended, if any).
  void StartRetryLocked();
  // Retry thread: closes the adapters lost since the last call and puts the automatic ones back
  // to searching; true when there were any.
  bool TakeLost();
  // Retry thread, after a successful attempt: true (and the thread counts as ended) when no
  // adapter was lost meanwhile.
  bool RetryDone();
  // Retry thread, on its way out.
  void RetryEnded();

  TAdaptorManagerOptions options_;
  IClock& clock_;
  INDAEventListener* listener_;
  uint32_t intervalMs_ = 0;
  std::vector<std::unique_ptr<TNumberDisplayAdaptor>> adaptors_;
  std::vector<bool> automatic_;  // per adapter: its entry names no port

  mutable std::mutex lostMutex_;  // guards the members below
  std::vector<TNumberDisplayAdaptor*> lost_;
  bool retrying_ = true;  // an attempt is made or due (the start-up one, then the thread's)
  bool stopping_ = false;
  std::unique_ptr<TConnRetryThread> retryThread_;
};

// Repeats the manager's opening attempt every Interval ms (counted from the start of the
// previous attempt, or from the loss of an adapter) until it succeeds. Runs at the lowest
// priority; owned by the manager, which ends it with Terminate (the wait between attempts is
// woken at once) and waits for it, and wakes it with Wake when an adapter is lost.
class TConnRetryThread : public TThread {
 public:
  TConnRetryThread(TNumberDisplayAdaptorManager& manager, uint32_t intervalMs, IClock& clock,
                   std::function<void(const std::string&, int)> log);
  ~TConnRetryThread() override;
  uint32_t Interval() const { return interval_; }
  // Any thread: an adapter was lost; it is closed at once, not at the next attempt.
  void Wake() { wake_.Signal(); }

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
