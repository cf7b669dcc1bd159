#include "common/WSStreamSock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/WakeEvent.h"
#include "support/Descriptors.h"

namespace rv {
namespace {

using test::OpenDescriptorCount;

bool CloseOnExec(TSocketHandle h) {
  return (fcntl(h, F_GETFD) & FD_CLOEXEC) != 0;
}

// Runs f, expecting EWSockError with this message and number.
template <typename F>
void ExpectSockError(F&& f, const std::string& text, int code) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const EWSockError& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.what();
    EXPECT_EQ(std::string(e.what()), text + " (" + std::to_string(code) + ")");
  }
}

// A listener on 127.0.0.1 with an ephemeral port, one client connected to it, and the accepted
// server side of that connection.
struct Connection {
  TWSStreamSock listener{"127.0.0.1", 0};
  std::unique_ptr<TWSStreamSock> client = std::make_unique<TWSStreamSock>();
  std::unique_ptr<TWSStreamSock> server;
  std::string peerAddr;
  uint16_t peerPort = 0;

  Connection() {
    listener.Listen();
    EXPECT_TRUE(client->Connect("127.0.0.1", static_cast<uint16_t>(listener.LocalPort())));
    EXPECT_TRUE(listener.WaitEvent(weRead, 1, 0));
    server = TWSStreamSock::CreateFromHandle(listener.Accept(peerAddr, peerPort));
  }
};

TEST(WSStreamSock, UnboundQueriesNeverRaise) {
  TWSStreamSock s;
  EXPECT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
  EXPECT_GT(s.LocalPort(), 0);
  EXPECT_EQ(s.PeerAddr(), "");
  EXPECT_EQ(s.PeerPort(), -1);
  EXPECT_TRUE(CloseOnExec(s.Handle()));

  // A handle that is no socket at all answers the same way, and its object closes nothing.
  auto none = TWSStreamSock::CreateFromHandle(kInvalidSocket);
  EXPECT_EQ(none->LocalAddr(), "");
  EXPECT_EQ(none->LocalPort(), -1);
  EXPECT_EQ(none->PeerPort(), -1);
}

TEST(WSStreamSock, ConnectAcceptSendRecvAndPeerClose) {
  Connection c;
  EXPECT_EQ(c.peerAddr, "127.0.0.1");
  EXPECT_EQ(c.peerPort, c.client->LocalPort());
  EXPECT_EQ(c.server->PeerAddr(), "127.0.0.1");
  EXPECT_EQ(c.server->PeerPort(), c.client->LocalPort());
  EXPECT_EQ(c.client->PeerPort(), c.listener.LocalPort());
  EXPECT_EQ(c.server->LocalPort(), c.listener.LocalPort());
  EXPECT_TRUE(CloseOnExec(c.server->Handle()));

  EXPECT_EQ(c.client->Send("NOP\r\n", 5), 5);
  ASSERT_TRUE(c.server->WaitEvent(weRead, 1, 0));
  char buf[100];
  ASSERT_EQ(c.server->Recv(buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "NOP\r\n");
  EXPECT_TRUE(c.server->WaitEvent(weWrite, 0, 0));

  // Peer's orderly close: readable, then 0 bytes, without an error.
  TSocketHandle serverHandle = c.server->Handle();
  c.server.reset();
  EXPECT_EQ(fcntl(serverHandle, F_GETFD), -1) << "destroying the object closes its socket";
  ASSERT_TRUE(c.client->WaitEvent(weRead, 1, 0));
  EXPECT_EQ(c.client->Recv(buf, sizeof(buf)), 0);
  EXPECT_EQ(c.client->LastError(), 0);
}

TEST(WSStreamSock, ResetAndSendToClosedPeerRaiseWithoutSignal) {
  Connection c;
  linger hard{1, 0};  // close with a reset
  ASSERT_EQ(setsockopt(c.client->Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
  c.client.reset();
  char buf[16];
  ASSERT_TRUE(c.server->WaitEvent(weRead, 1, 0));
  ExpectSockError([&] { c.server->Recv(buf, sizeof(buf)); }, "データ受信エラー", ECONNRESET);
  EXPECT_EQ(c.server->LastError(), ECONNRESET);
  // The connection is gone: a send fails as an error instead of ending the process.
  ExpectSockError([&] { c.server->Send("x", 1); }, "データ送信エラー", EPIPE);
  EXPECT_EQ(c.server->LastError(), EPIPE);
}

// The server writes to a connection from one thread while the connection's own thread waits
// and receives: failures on both at once each raise, and LastError holds one of them.
TEST(WSStreamSock, FailuresOnTwoThreadsAtOnceBothRaise) {
  TWSStreamSock s;  // never connected: every receive and send fails
  std::atomic<int> ready{0};
  auto fail = [&](auto&& operation) {
    ++ready;
    while (ready < 2) {
    }
    int raised = 0;
    for (int i = 0; i < 2000; ++i) {
      try {
        operation();
      } catch (const EWSockError&) {
        ++raised;
      }
    }
    EXPECT_EQ(raised, 2000);
  };
  char buf[16];
  std::thread receiver([&] { fail([&] { s.Recv(buf, sizeof(buf)); }); });
  fail([&] { s.SendNoWait("x", 1); });
  receiver.join();
  EXPECT_TRUE(s.LastError() == ENOTCONN || s.LastError() == EPIPE) << s.LastError();
}

TEST(WSStreamSock, BindFailuresRaiseAndLeakNoDescriptor) {
  TWSStreamSock taken("127.0.0.1", 0);
  taken.Listen();
  const int before = OpenDescriptorCount();
  const auto port = static_cast<uint16_t>(taken.LocalPort());
  ExpectSockError([&] { TWSStreamSock s("127.0.0.1", port); }, "バインドできません", EADDRINUSE);
  // Bind addresses are dotted text only; a name is never looked up.
  ExpectSockError([] { TWSStreamSock s("localhost", 0); }, "バインドできません", EADDRNOTAVAIL);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(WSStreamSock, FixedPortBindsAgainWhileOldConnectionLingers) {
  uint16_t port;
  {
    TWSStreamSock probe("127.0.0.1", 0);
    port = static_cast<uint16_t>(probe.LocalPort());
  }
  {
    TWSStreamSock listener("127.0.0.1", port);
    listener.Listen();
    TWSStreamSock client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(listener.WaitEvent(weRead, 1, 0));
    // The server side closes first, so its end of the connection stays in TIME_WAIT.
    TWSStreamSock::CreateFromHandle(listener.Accept()).reset();
    ASSERT_TRUE(client.WaitEvent(weRead, 1, 0));
  }
  TWSStreamSock again("127.0.0.1", port);
  EXPECT_EQ(again.LocalPort(), port);
  again.Listen(16);
}

TEST(WSStreamSock, ConnectFailuresRaise) {
  TWSStreamSock bound("127.0.0.1", 0);  // bound, not listening: connections are refused
  TWSStreamSock s;
  const auto port = static_cast<uint16_t>(bound.LocalPort());
  ExpectSockError([&] { s.Connect("127.0.0.1", port, false); }, "ホスト接続エラー", ECONNREFUSED);
  EXPECT_EQ(s.LastError(), ECONNREFUSED);
  TWSStreamSock t;
  ExpectSockError([&] { t.Connect("localhost", port); }, "ホスト接続エラー", EADDRNOTAVAIL);
}

TEST(WSStreamSock, WaitEventTimeoutRules) {
  TWSStreamSock listener("127.0.0.1", 0);
  listener.Listen();
  EXPECT_FALSE(listener.WaitEvent(weRead, 0, 0));     // polls
  EXPECT_FALSE(listener.WaitEvent(weRead, 0, 1000));  // a short slice ends
  TWSStreamSock client;
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(listener.LocalPort())));
  EXPECT_TRUE(listener.WaitEvent(weRead, -1, -1));  // no limit, returns when ready
  EXPECT_TRUE(listener.WaitEvent(weRead | weWrite, 0, 0));

  ExpectSockError([&] { listener.WaitEvent(weRead, -1, 0); }, "イベントセレクトエラー", EINVAL);
  EXPECT_EQ(listener.LastError(), EINVAL);
  auto none = TWSStreamSock::CreateFromHandle(kInvalidSocket);
  ExpectSockError([&] { none->WaitEvent(weRead, 0, 0); }, "イベントセレクトエラー", EBADF);
}

TEST(WSStreamSock, WakeDescriptorEndsUnlimitedWait) {
  Connection c;
  TWakeEvent wake;
  bool woken = true;
  EXPECT_FALSE(c.server->WaitEvent(weRead, 0, 0, wake.Fd(), &woken));
  EXPECT_FALSE(woken);

  std::thread signaller([&] { wake.Signal(); });
  EXPECT_FALSE(c.server->WaitEvent(weRead, -1, -1, wake.Fd(), &woken));
  EXPECT_TRUE(woken);
  signaller.join();

  // Both ready: the socket's readiness is not hidden by the wake-up.
  c.client->Send("x", 1);
  EXPECT_TRUE(c.server->WaitEvent(weRead, 1, 0, wake.Fd(), &woken));
  wake.Clear();
  EXPECT_TRUE(c.server->WaitEvent(weRead, 1, 0, wake.Fd(), &woken));
  EXPECT_FALSE(woken);
}

TEST(WSStreamSock, WakeDescriptorEndsConnectThatCannotComplete) {
  // A listener whose accept queue is full drops further handshakes, so the next connect waits.
  TWSStreamSock listener("127.0.0.1", 0);
  listener.Listen(0);
  const auto port = static_cast<uint16_t>(listener.LocalPort());
  TWakeEvent wake;
  std::thread signaller([&] {
    // Part of the scenario: the wake comes while the connect is blocked, not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wake.Signal();
  });
  std::vector<std::unique_ptr<TWSStreamSock>> clients;
  bool woken = false;
  bool connected = true;
  for (int i = 0; i < 8 && connected; ++i) {
    clients.push_back(std::make_unique<TWSStreamSock>());
    connected = clients.back()->Connect("127.0.0.1", port, true, wake.Fd(), &woken);
  }
  EXPECT_FALSE(connected);
  signaller.join();
  EXPECT_TRUE(woken);
}

TEST(WSStreamSock, SendNoWaitStopsAtFullBufferAndWaitStaysWakeable) {
  Connection c;
  int small = 4096;
  setsockopt(c.client->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(c.server->Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::vector<char> chunk(65536, 'x');
  int64_t sent = 0;
  int32_t n = 1;
  // The peer reads nothing, so the buffers fill; the bound only guards against a runaway loop.
  for (int i = 0; i < 100000 && n > 0; ++i) {
    n = c.client->SendNoWait(chunk.data(), static_cast<int32_t>(chunk.size()));
    sent += n;
  }
  ASSERT_EQ(n, 0) << "buffer never filled after " << sent << " bytes";
  TWakeEvent wake;
  wake.Signal();
  bool woken = false;
  EXPECT_FALSE(c.client->WaitEvent(weWrite, -1, -1, wake.Fd(), &woken));
  EXPECT_TRUE(woken);

  c.server.reset();  // the peer goes away with unread data: the connection is reset
  ASSERT_TRUE(c.client->WaitEvent(weWrite, 1, 0));
  try {
    c.client->SendNoWait(chunk.data(), 1);
    ADD_FAILURE() << "send to a reset connection";
  } catch (const EWSockError& e) {
    EXPECT_TRUE(e.ErrorCode() == ECONNRESET || e.ErrorCode() == EPIPE) << e.what();
  }
}

}  // namespace
}  // namespace rv
