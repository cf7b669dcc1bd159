/*
 * Lowers the soft descriptor limit of the test process and checks that RaiseDescriptorLimit lifts
 * it to the hard limit and returns that value.
 */
#include "platform/ProcessLimits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace rv {
namespace {

TEST(ProcessLimits, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit start{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max < 64)
    GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = start;
  // The hard limit is at least 64 here, so 32 leaves room to rise.
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(RaiseDescriptorLimit(), start.rlim_max);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);
  EXPECT_EQ(now.rlim_max, start.rlim_max);
  EXPECT_EQ(RaiseDescriptorLimit(), start.rlim_max);  // again: nothing changes

  // The limit belongs to the whole process, so later tests need it back.
  setrlimit(RLIMIT_NOFILE, &start);
}

}  // namespace
}  // namespace rv
