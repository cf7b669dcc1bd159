/*
 * Logs in to an Asterisk manager connection and turns ringing channels into call records. Begin
 * waits for the banner, sends the login and blocks until its answer is in; Received then feeds
 * later bytes to the same reader. Both phases pass messages to HandleMessage, which looks for the
 * login's answer while answered_ is false and otherwise reports calls.
 */
#include "server/NDAAsterisk.h"

#include <algorithm>

#include "common/CallPackets.h"
#include "common/NumberDisplayData.h"
#include "common/TextUtil.h"
#include "platform/Error.h"

namespace rv {

namespace {

constexpr std::string_view kLoginActionId = "ringvane-login";

std::string WithoutControls(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be dropped as controls.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
      out.push_back(c);
  }
  return out;
}

}  // namespace

std::string AmiLoginAction(std::string_view user, std::string_view secret) {
  // Only the events of calls: the rest of a busy system's traffic is not sent at all.
  return "Action: Login\r\nActionID: " + std::string(kLoginActionId) +
         "\r\nUsername: " + WithoutControls(user) + "\r\nSecret: " + WithoutControls(secret) +
         "\r\nEvents: call\r\n\r\n";
}

TNDAAsterisk::TNDAAsterisk(int32_t index, INDAEventListener* listener, IClock& clock)
    : TNDANetwork(index, listener, clock, kDefaultPort, "Asterisk") {}

TNDAAsterisk::~TNDAAsterisk() {
  // Has to run here, while this class's members and its Begin and Received overrides still exist;
  // in the base destructor both are already gone.
  Shutdown();
}

void TNDAAsterisk::SetLogin(const std::string& user, const std::string& secret,
                            const std::string& match) {
  std::lock_guard<std::mutex> lock(loginMutex_);
  user_ = user;
  secret_ = secret;
  match_ = match;
}

void TNDAAsterisk::Begin(TNetSession& session) {
  std::string action;
  {
    // Copied in one go so that user, secret and pattern belong together, and the lock is not held
    // during the network waits below.
    std::lock_guard<std::mutex> lock(loginMutex_);
    action = AmiLoginAction(user_, secret_);
    matchInUse_ = match_;
  }
  reader_.Reset();
  // recentCalls_ is deliberately not reset with the login state: a call reported before a
  // reconnect is still recognised afterwards.
  answered_ = false;
  accepted_ = false;
  answer_.clear();
  bool banner = false;
  while (!banner) {
    reader_.Feed(session.ReceiveSome(), [&](TAmiReader::EItem item, const TAmiMessage&) {
      // Once set, the flag stays set, so other items following the banner in the same chunk cannot
      // undo it.
      banner = banner || item == TAmiReader::EItem::Banner;
    });
  }
  if (reader_.Banner().rfind("Asterisk Call Manager", 0) != 0) {
    throw EError("管理インタフェースではありません (" + SafeNumberText(reader_.Banner()) + ")");
  }
  if (WantsTrace())
    ReportTrace(SafeNumberText(reader_.Banner()));
  session.SendAll(action);
  while (!answered_) {
    reader_.Feed(session.ReceiveSome(),
                 [&](TAmiReader::EItem, const TAmiMessage& message) { HandleMessage(message); });
  }
  if (!accepted_)
    throw EError("ログインできません (" + answer_ + ")");
  ReportTrace("ログインしました。");
}

void TNDAAsterisk::Received(std::string_view bytes) {
  reader_.Feed(bytes, [&](TAmiReader::EItem item, const TAmiMessage& message) {
    if (item == TAmiReader::EItem::Message)
      HandleMessage(message);
  });
}

void TNDAAsterisk::HandleMessage(const TAmiMessage& message) {
  if (!answered_) {
    // The login's answer (a manager that does not echo the action's id is taken at its word);
    // events before it are taken as usual.
    const std::string* id = message.Get("ActionID");
    if (message.Get("Response") && (!id || *id == kLoginActionId)) {
      answered_ = true;
      accepted_ = EqualsNoCase(message.Value("Response"), "Success");
      answer_ = SafeNumberText(message.Value("Message").substr(0, kMaxAmiField * 4));
      return;
    }
  }
  std::optional<TAmiCall> call = AmiRingingCall(message, matchInUse_);
  if (!call)
    return;
  if (!call->CallId.empty()) {
    if (std::find(recentCalls_.begin(), recentCalls_.end(), call->CallId) != recentCalls_.end())
      return;
    // Past kRememberedCalls the oldest id goes: the 65th call pushes out the first. A call without
    // an id cannot be compared, so it is reported every time.
    recentCalls_.push_back(call->CallId);
    if (recentCalls_.size() > kRememberedCalls)
      recentCalls_.pop_front();
  }
  if (WantsTrace())
    ReportTrace("着信 " + SafeNumberText(message.Value("Channel")));
  // Read once, so that date, weekday and time agree even around midnight.
  const TDateTime now = Clock().Now();
  TNumberDisplayValues v;
  v.AdaptorIndex = Index();
  v.Year = now.Year;
  v.Month = now.Month;
  v.Day = now.Day;
  v.DayOfWeek = WeekdayOf(now.Year, now.Month, now.Day);
  v.Hour = now.Hour;
  v.Minute = now.Minute;
  v.NumType = call->Kind;
  v.Number = call->Number;
  ReportCall(MakeNumberDisplayData(std::move(v), call->Name));
}

}  // namespace rv
