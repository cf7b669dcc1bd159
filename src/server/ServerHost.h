#pragma once

// What every server host (the tray program, the service) does with its one hub: create it with
// the host's window, shut it down, and answer the hub's two server messages, restart (a new hub
// with the same window, which reads the settings anew) and stop.
//
// Host thread only: the hub is created, restarted and destroyed on the thread whose queue
// carries the host window.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace rv {

class TMessageTarget;

// The server as a host sees it: created with the host window, shut down, destroyed.
class IHostedServer {
 public:
  virtual ~IHostedServer() = default;
  // Stops the server; may raise after it has logged the failure.
  virtual void Shutdown() = 0;
};

// Creates a server that posts its server messages to `hostWindow`; raises with the text the
// user is shown when the server cannot start. A stop requested on `startCancel` meanwhile (a
// stop signal) cuts the start-up's waits short.
using TServerFactory = std::function<std::unique_ptr<IHostedServer>(
    std::shared_ptr<TMessageTarget> hostWindow, std::stop_token startCancel)>;

// The real one: a TRingvane hub.
TServerFactory RingvaneServerFactory();

class TServerHost {
 public:
  TServerHost(TServerFactory factory, std::shared_ptr<TMessageTarget> hostWindow);
  // Destroys a hub still there (a failure has been logged by the hub).
  ~TServerHost();
  TServerHost(const TServerHost&) = delete;
  TServerHost& operator=(const TServerHost&) = delete;

  // Creates the hub; raises what the hub raised.
  void Create(std::stop_token startCancel = {});
  // Shuts the hub down and frees it; a failed shutdown is raised after the hub is gone.
  void Destroy();
  bool Alive() const { return server_ != nullptr; }

  enum class TOutcome {
    Running,        // not a server message, or a restart that succeeded
    Stopped,        // WM_SERVER_SHUTDOWN: the hub is gone, the host ends normally
    RestartFailed,  // WM_SERVER_RESET: the new hub could not start (it logged why)
  };
  // The host window's handling of a message from the hub; `startCancel` as for Create.
  TOutcome ServerMessage(uint32_t message, std::stop_token startCancel = {});
  // What the hub raised when a restart could not start it (RestartFailed); empty otherwise.
  const std::string& RestartFailure() const { return restartFailure_; }

 private:
  TServerFactory factory_;
  std::shared_ptr<TMessageTarget> hostWindow_;
  std::unique_ptr<IHostedServer> server_;
  std::string restartFailure_;
};

}  // namespace rv
