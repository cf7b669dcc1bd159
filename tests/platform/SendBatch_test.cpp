#include "platform/SendBatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace rv {
namespace {

struct TSocketPair {
  TSocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    int small = 4096;
    ::setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::fcntl(fd[1], F_SETFL, O_NONBLOCK);
  }
  ~TSocketPair() {
    ::close(fd[0]);
    if (fd[1] >= 0)
      ::close(fd[1]);
  }
  std::string ReadAll() const {
    std::string got;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd[1], buf, sizeof buf, 0);
      if (n <= 0)
        return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  int fd[2] = {-1, -1};
};

// Each send answers for itself, in a batch larger than one submission carries, with a full
// socket, a part taken, a closed peer and a descriptor that is none between the ordinary ones;
// the same with the ring and with plain sends (and where the kernel refuses the ring).
class SendBatchTest : public testing::TestWithParam<bool> {};

TEST_P(SendBatchTest, EachSendAnswersForItself) {
  constexpr size_t kSockets = 11;
  std::vector<TSocketPair> pairs(kSockets);
  const std::string message = "Event: OnPhoneDetect\r\n";
  const std::string big(1 << 20, 'x');
  constexpr size_t kFull = 3, kPart = 5, kClosed = 7, kNone = 9;

  const std::string filler(65536, 'f');
  while (::send(pairs[kFull].fd[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  ::close(pairs[kClosed].fd[1]);
  pairs[kClosed].fd[1] = -1;

  std::vector<TSendBatch::TItem> items;
  for (size_t i = 0; i < kSockets; ++i) {
    const std::string& data = i == kPart ? big : message;
    items.push_back({i == kNone ? -1 : pairs[i].fd[0], data.data(), data.size(), 12345});
  }
  TSendBatch batch(GetParam(), /*ringEntries=*/4);
  batch.Send(items);
  if (GetParam() && !batch.Batched()) {
    std::printf("no io_uring here: the batch went out as plain sends\n");
  }
  if (!GetParam()) {
    EXPECT_FALSE(batch.Batched());
  }

  for (size_t i = 0; i < kSockets; ++i) {
    SCOPED_TRACE(i);
    if (i == kFull) {
      EXPECT_EQ(items[i].Result, 0);
    } else if (i == kPart) {
      EXPECT_GT(items[i].Result, 0);
      EXPECT_LT(items[i].Result, static_cast<ssize_t>(big.size()));
      EXPECT_EQ(pairs[i].ReadAll(), big.substr(0, static_cast<size_t>(items[i].Result)));
    } else if (i == kClosed) {
      EXPECT_EQ(items[i].Result, -EPIPE);
    } else if (i == kNone) {
      EXPECT_EQ(items[i].Result, -EBADF);
    } else {
      EXPECT_EQ(items[i].Result, static_cast<ssize_t>(message.size()));
      EXPECT_EQ(pairs[i].ReadAll(), message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RingAndPlain, SendBatchTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Ring" : "Plain";
                         });

// A thread that only ever sends to one socket at a time makes no ring (and holds no descriptor
// for one).
TEST(SendBatch, OneSendAtATimeMakesNoRing) {
  TSocketPair pair;
  const std::string message = "NOP\r\n";
  TSendBatch batch;
  for (int i = 0; i < 3; ++i) {
    TSendBatch::TItem item{pair.fd[0], message.data(), message.size(), 0};
    batch.Send({&item, 1});
    EXPECT_EQ(item.Result, static_cast<ssize_t>(message.size()));
  }
  EXPECT_FALSE(batch.Batched());
  EXPECT_EQ(pair.ReadAll(), message + message + message);
}

}  // namespace
}  // namespace rv
