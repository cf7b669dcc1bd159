/*
 * Sends notifications over sd-bus to the desktop's notification service. The connection is opened
 * on first use and kept; a call that fails for a reason other than an absent service drops it, so
 * the next call connects afresh. Whether bodies may hold markup is asked once per connection and
 * remembered, and Disconnect forgets the answer along with the connection.
 */
#include "platform/DesktopNotifier.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace rv {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A service that does not answer within this is taken as missing for this call.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

// sd-bus returns errors as negative errno values; either sign is accepted here.
std::string ErrnoText(int negErrno) {
  return std::strerror(negErrno < 0 ? -negErrno : negErrno);
}

// Frees what sd-bus hands out at the end of a scope.
struct TBusMessage {
  sd_bus_message* M = nullptr;
  ~TBusMessage() { sd_bus_message_unref(M); }
};
struct TBusError {
  sd_bus_error E = SD_BUS_ERROR_NULL;
  ~TBusError() { sd_bus_error_free(&E); }
  // Prefers the error the bus reported, as "name: message" or the name alone, and falls back to
  // the errno text of `r` when none was set.
  std::string Text(int r) const {
    if (sd_bus_error_is_set(&E)) {
      std::string text = E.name;
      if (E.message != nullptr && E.message[0] != '\0')
        text += std::string(": ") + E.message;
      return text;
    }
    return ErrnoText(r);
  }
};

class TSessionBusNotifier final : public IDesktopNotifier {
 public:
  ~TSessionBusNotifier() override { Disconnect(); }

  void Notify(const TDesktopNotification& n) override {
    Connect();
    TBusMessage call;
    // Arguments must be appended in the order of the method's signature. Once a step fails, `r`
    // stays negative and the later steps are skipped, so one check at the end covers them all.
    int r = sd_bus_message_new_method_call(bus_, &call.M, kService, kPath, kInterface, "Notify");
    if (r >= 0)
      r = sd_bus_message_append(call.M, "susss", n.AppName.c_str(), uint32_t{0}, n.Icon.c_str(),
                                n.Summary.c_str(), n.Body.c_str());
    if (r >= 0)
      r = sd_bus_message_append(call.M, "as", 0);  // no actions
    // The hints form a dictionary from string to variant; the container must be closed before the
    // expiry time, which is a separate argument after it.
    if (r >= 0)
      r = sd_bus_message_open_container(call.M, 'a', "{sv}");
    if (r >= 0 && !n.DesktopEntry.empty())
      r = sd_bus_message_append(call.M, "{sv}", "desktop-entry", "s", n.DesktopEntry.c_str());
    if (r >= 0)
      r = sd_bus_message_append(call.M, "{sv}", "urgency", "y", uint8_t{1});
    if (r >= 0)
      r = sd_bus_message_close_container(call.M);
    if (r >= 0)
      r = sd_bus_message_append(call.M, "i", n.ExpireMs);
    if (r < 0)
      throw EDesktopNotifier("a notification could not be built: " + ErrnoText(r));
    TBusError error;
    TBusMessage reply;
    r = sd_bus_call(bus_, call.M, kCallTimeoutUsec, &error.E, &reply.M);
    if (r < 0) {
      // These two errors mean that the bus itself answered but nobody owns the service's name, so
      // the connection is kept and a service that starts later is found through it.
      const bool unknown = sd_bus_error_has_name(&error.E, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                           sd_bus_error_has_name(&error.E, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
      // The text is copied out before Disconnect.
      const std::string why = error.Text(r);
      // A broken connection is made again at the next call.
      if (!unknown)
        Disconnect();
      throw EDesktopNotifier(unknown ? "no notification service on the session bus (" + why + ")"
                                     : "the notification service failed: " + why);
    }
  }

  bool BodyMarkup() override {
    if (!markup_) {
      try {
        Connect();
      } catch (const EDesktopNotifier&) {
        // Nothing is stored in markup_, so a later call tries to connect again.
        return false;
      }
      // A definite yes or no is kept; nullopt leaves markup_ empty, which reads as false now and
      // leads to another question next time.
      markup_ = AskBodyMarkup();
    }
    return markup_.value_or(false);
  }

 private:
  void Connect() {
    if (bus_ != nullptr)
      return;
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
      bus_ = nullptr;
      throw EDesktopNotifier("no session bus (" + ErrnoText(r) + ")");
    }
  }

  void Disconnect() {
    if (bus_ != nullptr)
      sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    // The next connection may reach a different service, so the old answer must not carry over.
    markup_.reset();
  }

  // The service's capabilities name "body-markup" when it reads markup; nullopt when it could
  // not be asked (asked again later).
  std::optional<bool> AskBodyMarkup() {
    TBusError error;
    TBusMessage reply;
    int r = sd_bus_call_method(bus_, kService, kPath, kInterface, "GetCapabilities", &error.E,
                               &reply.M, "");
    if (r < 0)
      return std::nullopt;
    if (sd_bus_message_enter_container(reply.M, 'a', "s") < 0)
      return false;
    bool markup = false;
    const char* cap = nullptr;
    // `cap` points into the reply and is valid only while `reply` lives. The read gives 0 at the
    // end of the array and a negative value on error, and both end the loop.
    while (sd_bus_message_read(reply.M, "s", &cap) > 0) {
      if (std::string_view(cap) == "body-markup")
        markup = true;
    }
    return markup;
  }

  sd_bus* bus_ = nullptr;
  std::optional<bool> markup_;
};

}  // namespace

std::unique_ptr<IDesktopNotifier> MakeSessionBusNotifier() {
  return std::make_unique<TSessionBusNotifier>();
}

}  // namespace rv
