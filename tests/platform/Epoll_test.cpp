#include "platform/Epoll.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rv {
namespace {

// A connected pair of local stream sockets, closed at the end.
struct TSocketPair {
  TSocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~TSocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2] = {-1, -1};
};

// The keys ready now (the wait does not block).
std::vector<uint64_t> ReadyNow(TEpoll& epoll) {
  std::array<uint64_t, 8> keys{};
  const int n = epoll.Wait(keys, 0);
  EXPECT_GE(n, 0);
  return {keys.begin(), keys.begin() + std::max(n, 0)};
}

// The sender's drain requests rest on this: a writable socket is reported once per request, and
// not at all once forgotten, while an input descriptor is reported as long as input waits.
TEST(Epoll, OutputIsReportedOncePerRequestAndInputWhileItWaits) {
  TEpoll epoll;
  TSocketPair out;
  TSocketPair in;
  epoll.WatchInput(in.fd[0], 7);
  EXPECT_TRUE(ReadyNow(epoll).empty());

  epoll.WatchOutputOnce(out.fd[0], 3);  // entered by its first request
  EXPECT_EQ(ReadyNow(epoll), std::vector<uint64_t>{3});
  EXPECT_TRUE(ReadyNow(epoll).empty());
  epoll.WatchOutputOnce(out.fd[0], 4);  // asked again, under another key
  EXPECT_EQ(ReadyNow(epoll), std::vector<uint64_t>{4});

  ASSERT_EQ(::write(in.fd[1], "x", 1), 1);
  EXPECT_EQ(ReadyNow(epoll), std::vector<uint64_t>{7});
  EXPECT_EQ(ReadyNow(epoll), std::vector<uint64_t>{7});

  epoll.Forget(in.fd[0]);
  epoll.WatchOutputOnce(out.fd[0], 5);
  epoll.Forget(out.fd[0]);
  EXPECT_TRUE(ReadyNow(epoll).empty());
}

TEST(Epoll, AFailedRegistrationNamesItsCall) {
  TEpoll epoll;
  try {
    epoll.WatchInput(-1, 1);
    FAIL() << "a bad descriptor was entered";
  } catch (const EEpollError& e) {
    EXPECT_STREQ(e.Function(), "epoll_ctl");
    EXPECT_EQ(e.ErrorCode(), EBADF);
    EXPECT_EQ(e.Message(), std::string("epoll_ctl: ") + std::strerror(EBADF));
  }
}

}  // namespace
}  // namespace rv
