#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

namespace rv {

class TMessageTarget;

// The two server messages the hub posts to its host (both parameters 0).
constexpr uint32_t WM_SERVER_RESET = 0x500;     // destroy the hub and create a new one
constexpr uint32_t WM_SERVER_SHUTDOWN = 0x501;  // destroy the hub and end the host

// The server itself, independent of its host. A host creates exactly one TRingvane on its main
// thread, passing the target ("window") on its own message queue that receives the two server
// messages, and destroys it on the same thread to stop the server. Construction reads
// vanesrv.ini next to the program, configures the log center, opens the adapters and starts the
// enabled dispatchers; it raises (after logging and tearing down what it built) when the
// settings, the socket library or the adapter manager fail.
//
// Threads: adapters, dispatchers and TCP client threads call into the hub through the listener
// and executor interfaces its inner part implements. The adapters are stopped before anything
// else is freed; a dispatcher that has not ended within the 5-second wait is detached from the
// hub (and its clients from the executor) before the hub goes on, so however late it ends it
// calls nothing of the hub's.
class TRingvane {
 public:
  // Host thread only. `hostWindow` may be null (no server messages are posted then). A stop
  // requested on `startCancel` while the hub starts (the host got a stop signal) makes the
  // adapters' opening give up at once, so the start-up ends soon whatever the adapters do; the
  // steps and their log lines stay the same, and the host then stops the hub as usual.
  explicit TRingvane(std::shared_ptr<TMessageTarget> hostWindow, std::stop_token startCancel = {});
  // Host thread only. Stops adapters, then dispatchers (waiting at most 5 s for them), then
  // frees the settings and the socket library, and writes the end banner. A failure on the way
  // is logged and raised on to the host; a second call does nothing.
  void Shutdown();
  // Runs Shutdown() if the host has not; a failure is logged only (a destructor cannot raise).
  ~TRingvane();
  TRingvane(const TRingvane&) = delete;
  TRingvane& operator=(const TRingvane&) = delete;

  class TCore;

 private:
  std::unique_ptr<TCore> core_;
};

}  // namespace rv
