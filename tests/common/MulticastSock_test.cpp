/*
 * Exercises multicast sockets with real datagrams on the loopback interface. A receiver binds a
 * port the system picks, the test reads that port back, and a sender then addresses the group on
 * it. The other tests cover an oversized datagram, constructor failures with their exact message
 * and error code, and waiting, waking and closing. Failures surface as EMCastSockError, whose text
 * ends with the code in parentheses.
 */
#include "common/MulticastSock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/WakeEvent.h"
#include "support/Descriptors.h"

namespace rv {
namespace {

// Every socket here stays on the loopback interface (bind address 127.0.0.1, TTL 0).
const char* const kLoopback = "127.0.0.1";

// A group of the organisation-local range, different per test process so that tests running
// side by side never see each other's datagrams.
std::string RandomGroup() {
  std::random_device rd;
  // The last part runs from 1 to 254, leaving out 0 and 255.
  return "239.255." + std::to_string(rd() % 256) + "." + std::to_string(1 + rd() % 254);
}

using test::OpenDescriptorCount;

// A receiver as the receiver component makes it: destination port 0, TTL 0.
std::unique_ptr<TMulticastSock> Receiver(const std::string& group, uint16_t port) {
  return std::make_unique<TMulticastSock>(group, 0, true, 0, kLoopback, port);
}

TEST(MulticastSock, TwoReceiversOnOnePortBothReceive) {
  const std::string group = RandomGroup();
  auto first = Receiver(group, 0);
  const auto port = static_cast<uint16_t>(first->LocalPort());
  ASSERT_GT(port, 0);
  // Binding a port that is already in use works here because both sockets allow address reuse; a
  // plain socket without it blocks the port, as BindTakenPort shows.
  auto second = Receiver(group, port);
  EXPECT_TRUE(first->Joined());

  TMulticastSock sender(group, port, true, 0, kLoopback, 0);
  // A wait of zero returns at once and shows that nothing is pending before the send.
  EXPECT_FALSE(first->WaitEvent(weRead, 0, 0));
  char datagram[40];
  for (int i = 0; i < 40; ++i) {
    // Different values in each byte make a shifted or partly filled buffer visible in the
    // comparison.
    datagram[i] = static_cast<char>(i);
  }
  sender.SendTo(datagram, sizeof(datagram));

  for (TMulticastSock* r : {first.get(), second.get()}) {
    ASSERT_TRUE(r->WaitEvent(weRead, 1, 0));
    char buf[64];
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_EQ(r->RecvFrom(buf, sizeof(buf), from, fromPort), 40);
    EXPECT_EQ(std::memcmp(buf, datagram, 40), 0);
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, sender.LocalPort());
  }
}

TEST(MulticastSock, OversizedDatagramRaisesAndIsConsumed) {
  const std::string group = RandomGroup();
  auto r = Receiver(group, 0);
  TMulticastSock sender(group, static_cast<uint16_t>(r->LocalPort()), true, 0, kLoopback, 0);
  char big[100] = {};
  sender.SendTo(big, sizeof(big));
  // This second datagram fits the 40-byte buffer. It can only be read next if the failed read took
  // the 100-byte one off the queue.
  sender.SendTo(big, 40);

  char buf[40];
  std::string from;
  uint16_t fromPort = 0;
  ASSERT_TRUE(r->WaitEvent(weRead, 1, 0));
  try {
    r->RecvFrom(buf, sizeof(buf), from, fromPort);
    ADD_FAILURE() << "a datagram cut to the buffer went unnoticed";
  } catch (const EMCastSockError& e) {
    EXPECT_EQ(e.ErrorCode(), EMSGSIZE);
    EXPECT_EQ(std::string(e.what()), "recvfrom エラー (" + std::to_string(EMSGSIZE) + ")");
  }
  ASSERT_TRUE(r->WaitEvent(weRead, 1, 0));
  EXPECT_EQ(r->RecvFrom(buf, sizeof(buf), from, fromPort), 40);
}

// One way to make the constructor fail. The name becomes part of the test's name, so it may hold
// only letters, digits and underscores.
struct FailCase {
  const char* name;
  std::function<void()> construct;
  const char* text;
  int code;
};

class MulticastSockFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(MulticastSockFailure, RaisesStepTextAndClosesSocket) {
  const FailCase& c = GetParam();
  // When a constructor throws, the destructor of that object does not run, so the constructor
  // itself must close the socket it opened. Equal counts before and after prove that it did.
  const int before = OpenDescriptorCount();
  try {
    c.construct();
    ADD_FAILURE() << "no exception";
  } catch (const EMCastSockError& e) {
    EXPECT_EQ(e.ErrorCode(), c.code) << e.what();
    EXPECT_EQ(std::string(e.what()), std::string(c.text) + " (" + std::to_string(c.code) + ")");
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// A plain socket on a port, without address reuse, keeps others off it.
void BindTakenPort() {
  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // The address is all zero, so the system picks a free port, which getsockname then reads back in
  // network byte order.
  bind(plain, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  getsockname(plain, reinterpret_cast<sockaddr*>(&sin), &len);
  try {
    TMulticastSock s(RandomGroup(), 0, true, 0, kLoopback, ntohs(sin.sin_port));
  } catch (...) {
    // The plain socket must be closed on this path too, or the descriptor count of the calling
    // test would be off by one.
    close(plain);
    throw;
  }
  close(plain);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MulticastSockFailure,
    ::testing::Values(FailCase{"BindAddrIsNotLookedUp",
                               [] { TMulticastSock s(RandomGroup(), 0, true, 0, "localhost", 0); },
                               "IP_MULTICAST_IF エラー", EADDRNOTAVAIL},
                      FailCase{
                          "BindAddrNotLocal",
                          [] { TMulticastSock s(RandomGroup(), 0, true, 0, "203.0.113.9", 0); },
                          "IP_MULTICAST_IF エラー", EADDRNOTAVAIL},
                      FailCase{"PortTaken", BindTakenPort, "bind エラー", EADDRINUSE},
                      FailCase{"TtlOutOfRange",
                               [] { TMulticastSock s(RandomGroup(), 0, true, 256, kLoopback, 0); },
                               "TTL 設定エラー", EINVAL},
                      FailCase{"GroupNotMulticast",
                               [] { TMulticastSock s("127.0.0.1", 0, true, 0, kLoopback, 0); },
                               "IP_ADD_MEMBERSHIP エラー", EINVAL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MulticastSock, WakeDescriptorEndsUnlimitedWaitAndCloseLeaves) {
  auto r = Receiver(RandomGroup(), 0);
  TWakeEvent wake;
  bool woken = false;
  std::thread signaller([&] { wake.Signal(); });
  // The signal may come before or during the wait, and either way the wait must end. False says
  // the socket itself is not ready; the flag tells a wake-up from a timeout.
  EXPECT_FALSE(r->WaitEvent(weRead, -1, -1, wake.Fd(), &woken));
  EXPECT_TRUE(woken);
  signaller.join();
  // Nothing is queued for sending, so the socket is writable and even an unlimited wait returns.
  EXPECT_TRUE(r->WaitEvent(weWrite, -1, -1));

  r->Close();
  EXPECT_FALSE(r->Joined());
  EXPECT_EQ(r->Handle(), kInvalidSocket);
  r->Close();  // nothing left to leave
  try {
    r->WaitEvent(weRead, 0, 0);
    ADD_FAILURE() << "wait on a closed socket";
  } catch (const EMCastSockError& e) {
    EXPECT_EQ(std::string(e.what()), "イベントセレクトエラー (" + std::to_string(EBADF) + ")");
  }
}

}  // namespace
}  // namespace rv
