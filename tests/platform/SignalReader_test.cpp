#include "platform/SignalReader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include "platform/StopSignalWatch.h"
#include "support/Wait.h"

namespace rv {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The signals are sent to the whole process, as a service manager or a terminal sends them; this
// thread blocks them, as every thread started after it does.
TEST(SignalReader, APendingSignalIsReadableUntilItIsTakenAndTheWatchOnlyLooks) {
  TSignalReader reader({SIGUSR1, SIGUSR2});
  EXPECT_FALSE(Readable(reader.Fd()));
  EXPECT_EQ(reader.Take(), 0);

  TStopSignalWatch watch(reader.Fd());
  ASSERT_FALSE(watch.Token().stop_requested());
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  EXPECT_TRUE(
      test::WaitUntil([&] { return watch.Token().stop_requested(); }, "the watch's stop request"));
  // Seen by the watch's thread, still pending for the reader's.
  EXPECT_TRUE(Readable(reader.Fd()));
  EXPECT_EQ(reader.Take(), SIGUSR2);
  EXPECT_FALSE(Readable(reader.Fd()));

  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  EXPECT_EQ(reader.Take(), SIGUSR1);
  EXPECT_EQ(reader.Take(), SIGUSR2);
  EXPECT_EQ(reader.Take(), 0);
}

// A watch of its own descriptor reacts to its signals only, and leaves them pending too.
TEST(SignalReader, AWatchOfSomeOfTheSignalsIgnoresTheOthers) {
  TSignalReader reader({SIGUSR1, SIGUSR2});
  {
    TStopSignalWatch watch({SIGUSR1});
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Readable(reader.Fd()); }, "SIGUSR2 pending"));
    EXPECT_FALSE(watch.Token().stop_requested());
    EXPECT_EQ(reader.Take(), SIGUSR2);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return watch.Token().stop_requested(); },
                                "the watch's stop request"));
  }
  EXPECT_EQ(reader.Take(), SIGUSR1);
}

}  // namespace
}  // namespace rv
