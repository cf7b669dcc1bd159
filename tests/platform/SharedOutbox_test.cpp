// The shared-message outbox: one message held by reference by every outbox, the bound and what a
// full outbox does, the stop request.

#include "platform/SharedOutbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rv {
namespace {

using TWhenFull = TSharedOutbox::TWhenFull;

TEST(SharedOutbox, OneMessageIsHeldByReferenceUntilTheLastOutboxHasTakenIt) {
  std::vector<std::unique_ptr<TSharedOutbox>> outboxes;
  for (int i = 0; i < 3; ++i)
    outboxes.push_back(std::make_unique<TSharedOutbox>(8, TWhenFull::Overflow));
  std::weak_ptr<const std::string> watch;
  {
    auto message = std::make_shared<const std::string>("call 0312345678\r\n");
    watch = message;
    for (auto& o : outboxes)
      ASSERT_TRUE(o->Append(message));
  }
  EXPECT_EQ(watch.use_count(), 3);
  for (auto& o : outboxes) {
    EXPECT_TRUE(o->Wake.Wait(0));
    PSharedMessage taken = o->TakeOldest();
    EXPECT_EQ(taken.get(), watch.lock().get());  // the same bytes, not a copy
    EXPECT_EQ(o->TakeOldest(), nullptr);
  }
  EXPECT_TRUE(watch.expired());
}

struct TFullCase {
  const char* Name;
  TWhenFull WhenFull;
  std::vector<std::string> Left;  // what the outbox then gives, oldest first
  bool Overflowed;
  bool TakesMoreAfterTaking;
};

class SharedOutboxFull : public testing::TestWithParam<TFullCase> {};

TEST_P(SharedOutboxFull, HoldsAtMostItsBound) {
  const TFullCase& c = GetParam();
  TSharedOutbox outbox(3, c.WhenFull);
  for (const char* text : {"1", "2", "3"})
    ASSERT_TRUE(outbox.Append(std::make_shared<const std::string>(text)));
  EXPECT_FALSE(outbox.Append(std::make_shared<const std::string>("4")));
  EXPECT_LE(outbox.Count(), 3u);
  EXPECT_EQ(outbox.Overflowed(), c.Overflowed);
  EXPECT_TRUE(outbox.Wake.Wait(0));
  std::vector<std::string> left;
  while (PSharedMessage m = outbox.TakeOldest())
    left.push_back(*m);
  EXPECT_EQ(left, c.Left);
  EXPECT_EQ(outbox.Append(std::make_shared<const std::string>("5")), c.TakesMoreAfterTaking);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SharedOutboxFull,
    testing::Values(
        TFullCase{"DropTheNewMessage", TWhenFull::DropMessage, {"1", "2", "3"}, false, true},
        TFullCase{"OverflowEmptiesAndRefuses", TWhenFull::Overflow, {}, true, false}),
    [](const testing::TestParamInfo<TFullCase>& info) { return std::string(info.param.Name); });

TEST(SharedOutbox, AStopRequestWakesAndRefusesWhatFollows) {
  TSharedOutbox outbox(4, TWhenFull::Overflow);
  ASSERT_TRUE(outbox.Append(std::make_shared<const std::string>("a")));
  outbox.Wake.Clear();
  outbox.RequestStop();
  EXPECT_TRUE(outbox.StopRequested());
  EXPECT_TRUE(outbox.Wake.Wait(0));
  EXPECT_FALSE(outbox.Append(std::make_shared<const std::string>("b")));
  EXPECT_EQ(outbox.Count(), 1u);
}

}  // namespace
}  // namespace rv
