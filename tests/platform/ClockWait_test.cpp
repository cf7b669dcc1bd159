#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"
#include "platform/WakeEvent.h"

namespace rv {
namespace {

TEST(ClockWaitWake, RealClockReturnsWhenSignalledOrWhenTheTimeIsUp) {
  TWakeEvent wake;
  EXPECT_FALSE(SystemClock().WaitWake(wake, 0));
  std::thread signaller([&] { wake.Signal(); });
  EXPECT_TRUE(SystemClock().WaitWake(wake, 60000));  // ends with the signal, not the time
  signaller.join();
  EXPECT_TRUE(SystemClock().WaitWake(wake, 0));  // the wait does not clear the event
}

}  // namespace
}  // namespace rv
