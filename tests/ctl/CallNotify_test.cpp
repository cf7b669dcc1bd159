/*
 * Checks the path from a call to a desktop notification: the texts built from it, the filter that
 * drops a call reported twice, and the notifier that hands the texts on and reports trouble. Ticks
 * are passed to the filter as arguments and a fake takes the place of the desktop service, so the
 * tests need neither waiting nor a session bus. The fake belongs to the notifier, so the test
 * reaches its state through a shared pointer.
 */
#include "ctl/CallNotify.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/TextCodec.h"

namespace rv {
namespace {

TEST(CallNotification, SummaryIsTheNameElseTheNumberOrItsKind) {
  struct TCase {
    const char* Label;
    PNumberDisplayData Call;
    std::string Name;
    // Whether the receiving service reads markup in the body.
    bool Markup;
    std::string Summary;
    std::string Body;
  };
  // The body starts with the number, or its kind, even when the summary shows a name. Date parts
  // of -1 print as dashes while the known ones stay: day 3 at 23:59 gives ----/--/03 23:59.
  const std::vector<TCase> cases = {
      {"named", MakeNumberDisplayData(1, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678"),
       "山田太郎", false, "山田太郎", "0312345678\nadaptor 1  2026/12/18 09:07"},
      {"number only", MakeNumberDisplayData(0, 2026, 1, 2, 5, 23, 59, ntValidNumber, "0120333444"),
       "", false, "0120333444", "0120333444\nadaptor 0  2026/01/02 23:59"},
      {"withheld", MakeNumberDisplayData(0, -1, -1, 3, 0, 23, 59, ntUnnotify, "P"), "", false,
       "非通知", "非通知\nadaptor 0  ----/--/03 23:59"},
      {"public phone", MakeNumberDisplayData(2, 2026, 12, 18, 5, 9, 7, ntPublicPhone, "C"), "",
       true, "公衆電話", "公衆電話\nadaptor 2  2026/12/18 09:07"},
      // Markup in the body is escaped only for a service that reads it; the summary never is.
      {"markup", MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, "<b>&1</b>"),
       "A & <B>", true, "A & <B>", "&lt;b&gt;&amp;1&lt;/b&gt;\nadaptor 0  2026/12/18 09:07"},
      {"plain", MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, "<b>&1</b>"), "",
       false, "<b>&1</b>", "<b>&1</b>\nadaptor 0  2026/12/18 09:07"},
      // A CP932 name from an old phonebook and CP932 bytes in a number arrive as UTF-8.
      {"cp932", MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, Utf8ToCp932("番号")),
       Utf8ToCp932("鈴木"), false, "鈴木", "番号\nadaptor 0  2026/12/18 09:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const TDesktopNotification n = CallNotification(*c.Call, c.Name, c.Markup);
    EXPECT_EQ(n.Summary, c.Summary);
    EXPECT_EQ(n.Body, c.Body);
    EXPECT_EQ(n.Icon, "call-start");
    EXPECT_EQ(n.DesktopEntry, "ringvane-notify");
  }
}

TEST(CallRepeatFilter, ACallIsNewOnceWithinTheWindow) {
  TCallRepeatFilter filter(10'000);
  auto call = MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");
  auto other = MakeNumberDisplayData(1, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");
  // The tick wraps around in between.
  const uint32_t t0 = 0xFFFFF000u;
  // The start lies 4096 ms before the 32-bit tick wraps, so t0 + 9000 is the small value 4904.
  // Unsigned subtraction still gives an age of 9000; comparing the ticks directly would not.
  EXPECT_TRUE(filter.FirstTime(*call, t0));
  EXPECT_FALSE(filter.FirstTime(*call, t0 + 500));  // the same call by the other way
  EXPECT_TRUE(filter.FirstTime(*other, t0 + 600));  // another adapter: another call
  // A repeat does not extend the window. The next call comes 1001 ms after this one but 10001 ms
  // after the first, and counts as new.
  EXPECT_FALSE(filter.FirstTime(*call, t0 + 9'000));
  // The caller who rings again later is a new call.
  EXPECT_TRUE(filter.FirstTime(*call, t0 + 10'001));
}

class TFakeNotifier final : public IDesktopNotifier {
 public:
  struct TState {
    std::vector<TDesktopNotification> Shown;
    // Switched by the test while the notifier holds the fake, to let the service fail and recover.
    bool Failing = false;
  };
  explicit TFakeNotifier(std::shared_ptr<TState> state) : state_(std::move(state)) {}
  void Notify(const TDesktopNotification& n) override {
    // Throws before recording, so Shown holds just the notifications that got through.
    if (state_->Failing)
      throw EDesktopNotifier("no session bus (No such file or directory)");
    state_->Shown.push_back(n);
  }
  bool BodyMarkup() override { return true; }

 private:
  std::shared_ptr<TState> state_;
};

TEST(CallNotifier, AFailureIsToldOnceUntilNotificationsWorkAgain) {
  auto state = std::make_shared<TFakeNotifier::TState>();
  std::vector<std::string> told;
  TCallNotifier notifier(std::make_unique<TFakeNotifier>(state),
                         [&](const std::string& msg) { told.push_back(msg); });
  auto call = MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");

  state->Failing = true;
  notifier.Notify(*call, "");
  notifier.Notify(*call, "");
  // Two failures give one message, and the exception does not leave Notify; its text becomes the
  // reason inside the message.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            "no desktop notifications: no session bus (No such file or directory); calls are "
            "still printed");
  state->Failing = false;
  notifier.Notify(*call, "山田太郎");
  ASSERT_EQ(state->Shown.size(), 1u);
  EXPECT_EQ(state->Shown[0].Summary, "山田太郎");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "desktop notifications are shown again");
  notifier.Notify(*call, "");
  // Further successes are silent. Recovery also arms the warning again, so the next failure brings
  // the count to 3.
  EXPECT_EQ(told.size(), 2u);
  state->Failing = true;
  notifier.Notify(*call, "");
  EXPECT_EQ(told.size(), 3u);
}

}  // namespace
}  // namespace rv
