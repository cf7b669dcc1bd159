/*
 * Builds the desktop notification of a call, filters repeats and reports when notifications stop
 * or resume. The filter stands apart from the notifier: Notify does not consult it, so a caller
 * that wants repeats dropped asks FirstTime first.
 */
#include "ctl/CallNotify.h"

#include "common/Logger.h"
#include "common/TextUtil.h"
#include "ctl/CallFormat.h"
#include "platform/Clock.h"

namespace rv {
namespace {

constexpr const char* kAppName = "Ringvane";
constexpr const char* kIcon = "call-start";  // freedesktop icon naming: an incoming call
constexpr const char* kDesktopEntry = "ringvane-notify";

}  // namespace

TDesktopNotification CallNotification(const INumberDisplayData& call, const std::string& name,
                                      bool markup) {
  const std::string number = Utf8Text(NumberLogText(call));
  TDesktopNotification n;
  n.AppName = kAppName;
  n.Icon = kIcon;
  n.DesktopEntry = kDesktopEntry;
  n.Summary = name.empty() ? number : Utf8Text(name);
  std::string body = number + "\n" + "adaptor " + std::to_string(call.AdaptorIndex()) + "  " +
                     FormatCallTime(call);
  // Only the body is escaped; the summary stays plain text in either case.
  n.Body = markup ? XmlEscaped(body) : body;
  return n;
}

bool TCallRepeatFilter::FirstTime(const INumberDisplayData& call, uint32_t nowMs) {
  // At exactly windowMs_ a record still counts as seen. A repeat does not renew its time, so the
  // window runs from the first sighting.
  while (!seen_.empty() && TickDiff(nowMs, seen_.front().AtMs) > windowMs_)
    seen_.pop_front();
  const TNumberDisplayValues values = ValuesOf(call);
  for (const auto& s : seen_) {
    if (s.Values == values)
      return false;
  }
  // When full, the oldest record is forgotten before its window ends, and a repeat of it would
  // count as new.
  if (seen_.size() == kMaxSeen)
    seen_.pop_front();
  seen_.push_back({values, nowMs});
  return true;
}

TCallNotifier::TCallNotifier(std::unique_ptr<IDesktopNotifier> notifier, TReport report)
    : notifier_(std::move(notifier)), report_(std::move(report)) {}

void TCallNotifier::Notify(const INumberDisplayData& call, const std::string& name) {
  try {
    const bool markup = notifier_->BodyMarkup();
    notifier_->Notify(CallNotification(call, name, markup));
    if (failing_)
      report_("desktop notifications are shown again");
    // Reached only when the notifier raised nothing; other exceptions than EDesktopNotifier pass
    // to the caller.
    failing_ = false;
  } catch (const EDesktopNotifier& e) {
    if (!failing_)
      report_(std::string("no desktop notifications: ") + e.what() + "; calls are still printed");
    failing_ = true;
  }
}

}  // namespace rv
