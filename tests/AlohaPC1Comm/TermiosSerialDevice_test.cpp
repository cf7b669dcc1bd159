/*
 * Exercises the termios serial device on a pseudo-terminal, so no hardware is needed: the test
 * plays the far end through the master while the device opens the slave like any port. Bytes cross
 * between the two ends with a delay, so received counts are polled for rather than read once.
 * Waits for line events run on a second thread and are ended from the test's thread, by a new mask
 * or by closing the master. The last test puts the whole component on the same kind of line.
 */
#include "platform/TermiosSerialDevice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "support/Wait.h"

namespace rv {
namespace {

// COM numbers start at 1 and ttyS numbers at 0, so COM10 is ttyS9. COM0 would give -1, so like
// COMx it is taken as a plain name under /dev, while an absolute path passes unchanged.
TEST(TermiosSerialDevice, PortNamesMapToDevicePaths) {
  const std::pair<const char*, const char*> rows[] = {
      {"COM1", "/dev/ttyS0"},       {"COM10", "/dev/ttyS9"}, {"ttyUSB0", "/dev/ttyUSB0"},
      {"/tmp/x/tty", "/tmp/x/tty"}, {"COM0", "/dev/COM0"},   {"COMx", "/dev/COMx"},
  };
  for (const auto& [name, path] : rows)
    EXPECT_EQ(SerialDevicePath(name), path) << name;
}

// A pseudo-terminal pair: the test holds the master, the device opens the slave by its path.
class PtyTest : public ::testing::Test {
 protected:
  // The slave cannot be opened until grantpt and unlockpt have succeeded. ptsname returns a static
  // buffer, so its text is copied into a string. O_NOCTTY keeps the terminal from becoming the
  // process's controlling one.
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = ptsname(master);
  }
  void TearDown() override {
    if (master >= 0)
      close(master);
  }

  // The device's receive queue count once it has reached `count` (or what it is when the wait
  // gives up).
  static uint32_t InQueueOnce(ISerialDevice& d, uint32_t count) {
    TSerialStatus status;
    test::WaitUntil([&] {
      uint32_t errors = 0;
      EXPECT_TRUE(d.ClearError(errors, &status));
      return status.InQue >= count;
    });
    return status.InQue;
  }

  // Is -1 when there is nothing to close, either because SetUp failed or because a test closed the
  // master itself.
  int master = -1;
  std::string slave;
};

TEST_F(PtyTest, BytesPassBothWaysAndPurgeEmptiesTheReceiveQueue) {
  TTermiosSerialDevice d;
  ASSERT_TRUE(d.Open(slave)) << SerialLastError();
  EXPECT_TRUE(d.SetState(BuildAdaptorDcb().Dcb())) << SerialLastError();
  EXPECT_TRUE(d.SetupQueues(128, 128));
  TSerialTimeouts t;
  // With the interval at its maximum and the other timeouts left as they are, a read returns what
  // is queued without waiting; the second Read below relies on this.
  t.ReadIntervalTimeout = kSerialMaxTimeout;
  EXPECT_TRUE(d.SetTimeouts(t));

  ASSERT_EQ(write(master, "\x02M01\x03", 5), 5);
  ASSERT_EQ(InQueueOnce(d, 5), 5u);
  char in[8] = {};
  uint32_t got = 0;
  EXPECT_EQ(d.Read(in, 8, got), TSerialIo::Done);
  EXPECT_EQ(std::string(in, got), "\x02M01\x03");
  EXPECT_EQ(d.Read(in, 8, got), TSerialIo::Done);  // an empty queue returns at once
  EXPECT_EQ(got, 0u);

  uint32_t written = 0;
  TSerialIo w = d.Write("\x06", 1, written);
  // Done is not demanded of the write: any result but Failed will do, as long as the byte is
  // counted as written.
  EXPECT_NE(w, TSerialIo::Failed);
  EXPECT_EQ(written, 1u);
  pollfd pfd{master, POLLIN, 0};
  // Bounds the wait to two seconds, so a lost byte fails the test instead of blocking the read
  // below forever.
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  char out = 0;
  ASSERT_EQ(read(master, &out, 1), 1);
  EXPECT_EQ(out, '\x06');

  ASSERT_EQ(write(master, "abc", 3), 3);
  // Waits until all three bytes have arrived; otherwise the purge could run on an empty queue and
  // prove nothing.
  ASSERT_EQ(InQueueOnce(d, 3), 3u);
  EXPECT_TRUE(d.Purge(PURGE_ALL));
  TSerialStatus status;
  uint32_t errors = 0;
  EXPECT_TRUE(d.ClearError(errors, &status));
  EXPECT_EQ(status.InQue, 0u);
  EXPECT_TRUE(d.Close());
  // After Close the device reports a bad descriptor rather than an empty queue.
  EXPECT_EQ(d.Read(in, 1, got), TSerialIo::Failed);
  EXPECT_EQ(SerialLastError(), EBADF);
}

TEST_F(PtyTest, AWaitForLineEventsEndsWhenTheMaskChanges) {
  TTermiosSerialDevice d;
  ASSERT_TRUE(d.Open(slave));
  ASSERT_TRUE(d.SetEventMask(EV_CTS | EV_ERR));
  auto waiter = std::async(std::launch::async, [&] {
    // Starts at a value no wait should return, so a 0 afterwards must have been written by
    // WaitEvent.
    uint32_t events = 99;
    bool ok = d.WaitEvent(events);
    return ok && events == 0;
  });
  // The wait is still pending after 50 ms, so it is the mask change that ends it. Setting the mask
  // to 0 makes it return success with no events.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(d.SetEventMask(0));
  EXPECT_TRUE(waiter.get());
  uint32_t events = 99;
  EXPECT_TRUE(d.WaitEvent(events));  // mask 0: at once
  EXPECT_EQ(events, 0u);
}

TEST_F(PtyTest, AWaitEndsWithEioWhenTheLineHangsUp) {
  TTermiosSerialDevice d;
  ASSERT_TRUE(d.Open(slave));
  ASSERT_TRUE(d.SetEventMask(EV_CTS | EV_ERR));
  auto waiter = std::async(std::launch::async, [&] {
    uint32_t events = 99;
    const bool ok = d.WaitEvent(events);
    // The error is taken on the waiting thread, straight after the call that failed there.
    return ok ? 0 : SerialLastError();
  });
  // The far end goes away, as an unplugged adapter's line does.
  close(master);
  // Keeps TearDown from closing the same descriptor number a second time.
  master = -1;
  const int error = waiter.get();
  EXPECT_EQ(error, EIO);
  EXPECT_TRUE(SerialDeviceGone(error));
  EXPECT_TRUE(d.Close());
}

TEST(SerialDeviceGone, OnlyErrorsOfADeviceThatIsNoMore) {
  for (int e : {EIO, ENODEV, ENXIO})
    EXPECT_TRUE(SerialDeviceGone(e)) << e;
  // These concern the call, the descriptor or another holder of the port; none of them means that
  // the device has vanished.
  for (int e : {0, EBADF, EINTR, EAGAIN, EBUSY, EINVAL})
    EXPECT_FALSE(SerialDeviceGone(e)) << e;
}

// Held and missing ports raise the same component code, 0x0101, so the system error is what tells
// them apart.
TEST_F(PtyTest, AHeldOrMissingDeviceFailsToOpenWithTheSystemError) {
  TTermiosSerialDevice holder;
  ASSERT_TRUE(holder.Open(slave));
  TAlohaPC1Comm comm;
  comm.SetPortName(slave);
  try {
    comm.Open();
    FAIL() << "no exception";
  } catch (const EAlohaPC1CommError& e) {
    EXPECT_EQ(e.ErrorCode(), 0x0101);
    EXPECT_EQ(e.what(), slave + "ポートをオープンできません。");
    // TIOCEXCL turns away an ordinary second opener; the lock turns away a privileged one.
    EXPECT_TRUE(e.Win32ErrCode() == EBUSY || e.Win32ErrCode() == EWOULDBLOCK) << e.Win32ErrCode();
  }
  EXPECT_FALSE(comm.Active());

  // Free again: the component opens it, watches it and closes it.
  holder.Close();
  comm.SetAsyncHandling(true);
  comm.Open();
  EXPECT_TRUE(comm.Active());
  comm.Close();
  EXPECT_FALSE(comm.Active());

  // The failed open and the full open and close before it leave the component usable with another
  // port name.
  comm.SetPortName(slave + "-missing");
  try {
    comm.Open();
    FAIL() << "no exception";
  } catch (const EAlohaPC1CommError& e) {
    EXPECT_EQ(e.ErrorCode(), 0x0101);
    EXPECT_EQ(e.Win32ErrCode(), static_cast<uint32_t>(ENOENT));
  }
  EXPECT_FALSE(comm.Active());
}

}  // namespace
}  // namespace rv
