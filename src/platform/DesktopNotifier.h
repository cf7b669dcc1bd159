#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace rv {

// Desktop notifications: the freedesktop Notifications service on the user's session bus
// (org.freedesktop.Notifications), which every Linux desktop runs and which shows each one as a
// pop-up. Behind this interface so that what is shown can be tested with a fake.

// A notification could not be shown; the message says why (no session bus, no service, the
// service's error).
class EDesktopNotifier : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDesktopNotification {
  std::string AppName;
  std::string Icon;          // an icon name of the installed theme ("call-start")
  std::string Summary;       // plain text
  std::string Body;          // markup when the service reads it (see BodyMarkup), else plain
  std::string DesktopEntry;  // the program's .desktop entry, without ".desktop"; may be empty
  int32_t ExpireMs = -1;     // -1: as the service likes
};

// Thread: one thread at a time (the owner's).
class IDesktopNotifier {
 public:
  virtual ~IDesktopNotifier() = default;
  // Shows one notification; raises EDesktopNotifier when it cannot. A later call tries again
  // from the start (a bus or a service that appeared meanwhile is found).
  virtual void Notify(const TDesktopNotification& notification) = 0;
  // Whether the service reads markup in bodies, so that "<" and "&" in a body must be written as
  // entities. False while nothing could be asked.
  virtual bool BodyMarkup() = 0;
};

// The session bus of $DBUS_SESSION_BUS_ADDRESS (or $XDG_RUNTIME_DIR/bus), connected at the
// first notification. Each call waits at most a few seconds for the service's answer.
std::unique_ptr<IDesktopNotifier> MakeSessionBusNotifier();

}  // namespace rv
