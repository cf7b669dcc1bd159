#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/NumberDisplayData.h"
#include "platform/DesktopNotifier.h"

namespace rv {

// What `vanectl watch --notify` shows of a call on the desktop, and how it keeps a call from
// being shown twice.

// The notification of one call: the summary is the phonebook's name, else the number (or the
// word of its kind: 非通知, 公衆電話 ...); the body gives the number or kind, then the adapter
// and the time. `markup`: the service reads markup in bodies, so "<", ">" and "&" are written
// as entities. All texts are valid UTF-8 (an adapter's CP932 bytes are converted).
TDesktopNotification CallNotification(const INumberDisplayData& call, const std::string& name,
                                      bool markup);

// A watch over TCP and multicast hears every call twice, and a server's adapters may pass one
// call on more than once: a record whose nine values equal one seen within the window is a
// repeat. Times are ticks of the caller's clock (milliseconds, wrapping).
class TCallRepeatFilter {
 public:
  static constexpr uint32_t kDefaultWindowMs = 10'000;
  explicit TCallRepeatFilter(uint32_t windowMs = kDefaultWindowMs) : windowMs_(windowMs) {}
  // True the first time within the window, and remembers the call.
  bool FirstTime(const INumberDisplayData& call, uint32_t nowMs);

 private:
  struct TSeen {
    TNumberDisplayValues Values;
    uint32_t AtMs;
  };
  uint32_t windowMs_;
  std::deque<TSeen> seen_;  // oldest first; bounded by kMaxSeen
  static constexpr size_t kMaxSeen = 64;
};

// Shows each call through a notifier. When it cannot, it says why once through `report` and
// goes on trying with every call; once one is shown again, it says so (and a later failure is
// told again).
//
// Thread: the owner's only.
class TCallNotifier {
 public:
  using TReport = std::function<void(const std::string&)>;
  TCallNotifier(std::unique_ptr<IDesktopNotifier> notifier, TReport report);
  void Notify(const INumberDisplayData& call, const std::string& name);

 private:
  std::unique_ptr<IDesktopNotifier> notifier_;
  TReport report_;
  bool failing_ = false;
};

}  // namespace rv
