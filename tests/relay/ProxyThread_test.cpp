// The relay's listen and client threads with real sockets on 127.0.0.1 (and a socket pair with
// small buffers for a client that never reads).

#include "relay/ProxyThread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/RelayClient.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::kWaitMs;

// The log lines of the threads, collected from any thread.
class TLogLines {
 public:
  TProxyLogFn Fn() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string Peer(uint16_t port) {
  return "[127.0.0.1 (" + std::to_string(port) + ")] ";
}

std::string Message(int n, size_t size = 40) {
  std::string m = "<m" + std::to_string(n) + ">";
  m.resize(size - 1, 'x');
  m += '\0';
  return m;
}

class ProxyThread : public ::testing::Test {
 protected:
  void StartListener(size_t outboxLimit = TProxyListenThread::kDefaultOutboxLimit) {
    auto socket = std::make_unique<TWSStreamSock>("127.0.0.1", 0);
    socket->Listen();
    port_ = static_cast<uint16_t>(socket->LocalPort());
    listener_ = std::make_unique<TProxyListenThread>(std::move(socket), log_.Fn(), outboxLimit);
    listener_->Start();
  }
  // A connected client the relay has taken into its list.
  std::unique_ptr<test::TRelayClient> Connect() {
    auto client = std::make_unique<test::TRelayClient>();
    EXPECT_TRUE(client->Connect(port_));
    EXPECT_TRUE(log_.WaitFor(Peer(client->LocalPort()) + "クライアント接続開始"));
    return client;
  }
  bool WaitClientCount(size_t count) {
    return test::WaitUntil([&] { return listener_->ClientCount() == count; });
  }

  TLogLines log_;  // outlives the threads that log into it
  uint16_t port_ = 0;
  std::unique_ptr<TProxyListenThread> listener_;
};

TEST_F(ProxyThread, EveryClientGetsEveryMessageInOrderAndALateClientOnlyLaterOnes) {
  StartListener();
  std::vector<std::unique_ptr<test::TRelayClient>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(Connect());
  // What a client sends is read and discarded; it changes nothing of what it receives.
  ASSERT_TRUE(clients[0]->Send(std::string("hello\0world", 11)));

  for (int n = 1; n <= 3; ++n)
    listener_->Broadcast(Message(n));
  for (auto& c : clients)
    EXPECT_EQ(c->Read(3, kWaitMs), (std::vector<std::string>{Message(1), Message(2), Message(3)}));

  auto late = Connect();
  listener_->Broadcast(Message(4));
  clients.push_back(std::move(late));
  for (auto& c : clients) {
    EXPECT_EQ(c->Read(1, kWaitMs), std::vector<std::string>{Message(4)});
    EXPECT_EQ(c->Pending(), "");
  }
}

TEST_F(ProxyThread, AClientThatClosesIsLoggedWithItsAddressAndLeavesTheList) {
  StartListener();
  auto stays = Connect();
  auto leaves = Connect();
  const uint16_t port = leaves->LocalPort();
  leaves->Close();
  EXPECT_TRUE(log_.WaitFor(Peer(port) + "クライアントから接続切断されました。"));
  EXPECT_TRUE(WaitClientCount(1));

  listener_->Broadcast(Message(1));
  EXPECT_EQ(stays->Read(1, kWaitMs), std::vector<std::string>{Message(1)});
}

TEST_F(ProxyThread, AClientThatNeverReadsIsDroppedAtItsOutboxLimitWithoutDelayingOthers) {
  constexpr size_t kLimit = 4;
  StartListener(kLimit);
  auto reader = Connect();

  // The silent client on a socket pair whose buffers fill after a few messages.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  listener_->AddClient(pair[0], "silent", 1);
  ASSERT_TRUE(log_.WaitFor("[silent (1)] クライアント接続開始"));
  const std::string dropped = "[silent (1)] 送信待ちのメッセージが 4 件を超えたため切断しました。";

  // One message at a time: the reader gets each at once, however full the silent client is,
  // and the silent client's outbox never holds more than the limit.
  int sent = 0;
  std::vector<std::string> expected;
  size_t mostWaiting = 0;
  while (!log_.Has(dropped)) {
    ASSERT_LT(sent, 100000) << "the silent client was never dropped";
    expected.push_back(Message(++sent, 1000));
    listener_->Broadcast(expected.back());
    ASSERT_EQ(reader->Read(1, kWaitMs), std::vector<std::string>{expected.back()}) << sent;
    listener_->Clients()->Clients.ForEach(
        [&](const TSharedOutbox& c) { mostWaiting = std::max(mostWaiting, c.Count()); });
  }
  EXPECT_LE(mostWaiting, kLimit);
  EXPECT_TRUE(WaitClientCount(1));

  // The silent end finds the messages in order, the last perhaps cut, and then the end of
  // the connection.
  std::string received;
  char buf[4096];
  for (ssize_t n; (n = read(pair[1], buf, sizeof buf)) > 0;)
    received.append(buf, static_cast<size_t>(n));
  close(pair[1]);
  std::string all;
  for (const auto& m : expected)
    all += m;
  EXPECT_LT(received.size(), all.size());
  EXPECT_EQ(all.substr(0, received.size()), received);

  listener_->Broadcast(Message(0));
  EXPECT_EQ(reader->Read(1, kWaitMs), std::vector<std::string>{Message(0)});
}

TEST_F(ProxyThread, DestroyingTheListenThreadEndsEveryClientConnection) {
  StartListener();
  auto a = Connect();
  auto b = Connect();
  listener_.reset();
  for (auto* c : {a.get(), b.get()})
    EXPECT_TRUE(c->WaitClosed(kWaitMs));
  test::TRelayClient refused;
  EXPECT_FALSE(refused.Connect(port_));
}

}  // namespace
}  // namespace rv
