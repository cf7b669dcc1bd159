#pragma once

// A session bus of a test's own: a dbus-daemon on a socket in the test's directory, with no
// service directories, so that nothing is started on demand and only what the test runs there
// answers. Ended (by its id) with the object.

#include <memory>
#include <string>

#include "support/E2eSupport.h"

namespace rv::e2e {

class TPrivateBus {
 public:
  // `dir` with a trailing "/": the socket, the configuration and the daemon's output go there.
  explicit TPrivateBus(const std::string& dir);
  // The bus takes connections once it has printed its address.
  bool WaitReady();
  // For DBUS_SESSION_BUS_ADDRESS.
  std::string Address() const { return "unix:path=" + socket_; }

 private:
  std::string socket_;
  std::unique_ptr<TChild> daemon_;
};

}  // namespace rv::e2e
