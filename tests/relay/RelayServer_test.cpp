// The relay's return after its server connection ends, against a listening socket of the test
// standing for the server and a raw client of the relay, all on 127.0.0.1. The reconnect timers
// are the test's (it sees each delay asked for and fires the timer itself), and so is the clock
// that tells how long a connection lasted.

#include "relay/RelayServer.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/WSStreamSock.h"
#include "platform/MessageQueue.h"
#include "relay/RelayClient.h"
#include "support/Clocks.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::kWaitMs;

uint16_t UnusedPort() {
  TWSStreamSock probe("127.0.0.1", 0);
  return static_cast<uint16_t>(probe.LocalPort());
}

class RelayServerReturn : public ::testing::Test {
 protected:
  RelayServerReturn() : queue_(TMessageQueue::Current()) {
    relay_.SetOnLog([this](const std::string& line) { log_.push_back(line); });
  }
  ~RelayServerReturn() override { TMessageQueue::Install(nullptr); }

  // The server's listening socket on its one port (again after StopListening).
  void Listen() {
    listener_ = std::make_unique<TWSStreamSock>("127.0.0.1", serverPort_);
    listener_->Listen();
  }
  void StopListening() { listener_.reset(); }
  std::unique_ptr<TWSStreamSock> AcceptRelay() {
    EXPECT_TRUE(listener_->WaitEvent(weRead, kWaitMs / 1000, 0));
    return TWSStreamSock::CreateFromHandle(listener_->Accept());
  }

  // Pumps the relay's queue until `line` has been logged.
  bool WaitLogged(const std::string& line) {
    const auto logged = [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); };
    return test::WaitUntil(
        [&] {
          if (logged())
            return true;
          queue_->WaitAndPump(50);
          return logged();
        },
        "the log line \"" + line + "\"");
  }
  // Fires the one timer the relay has asked for; its delay.
  uint32_t FireTimer() {
    EXPECT_EQ(timers_.size(), 1u);
    if (timers_.empty())
      return 0;
    auto timer = std::move(timers_.front());
    timers_.erase(timers_.begin());
    timer.second();
    return timer.first;
  }
  void SendCall(TWSStreamSock& connection, const std::string& number) {
    const std::string event =
        "Event: OnPhoneDetect\r\nResult: Succeeded\r\n\r\n"
        "0,2026,12,18,5,10,41,0,\"" +
        number + "\"\r\n\r\n\r\n";
    connection.Send(event.data(), static_cast<int32_t>(event.size()));
  }

  std::shared_ptr<TMessageQueue> queue_;
  std::vector<std::string> log_;
  std::vector<std::pair<uint32_t, std::function<void()>>> timers_;
  uint16_t serverPort_ = UnusedPort();
  std::unique_ptr<TWSStreamSock> listener_;
  test::TFakeClock clock_;  // moves only when the test advances it
  TRelayServer relay_{[this](uint32_t delayMs, std::function<void()> fn) {
                        timers_.emplace_back(delayMs, std::move(fn));
                      },
                      clock_};
};

TEST_F(RelayServerReturn, ReconnectsWithGrowingDelaysAndRelaysAgainOnceBack) {
  Listen();
  TRelaySettings settings{"127.0.0.1", UnusedPort(), "127.0.0.1", serverPort_};
  relay_.Start(settings);
  auto connection = AcceptRelay();
  test::TRelayClient client;
  ASSERT_TRUE(client.Connect(settings.ProxyPort));
  // Among the relay's clients once its connection is logged.
  ASSERT_TRUE(
      WaitLogged("[127.0.0.1 (" + std::to_string(client.LocalPort()) + ")] クライアント接続開始"));
  EXPECT_TRUE(timers_.empty());

  // The server goes away and is not there for a while: each failed attempt asks for twice the
  // last delay, up to the bound.
  connection.reset();
  StopListening();
  ASSERT_TRUE(WaitLogged("Ringvane サーバから接続切断されました。"));
  EXPECT_FALSE(relay_.ServerConnected());
  std::vector<uint32_t> delays;
  for (int attempt = 0; attempt < 8; ++attempt)
    delays.push_back(FireTimer());
  EXPECT_EQ(delays, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back().rfind("Ringvane サーバに再接続できません。（", 0), 0u) << log_.back();

  // Back: the next attempt connects, and the client, connected all along, gets the next call.
  Listen();
  EXPECT_EQ(FireTimer(), 60000u);
  ASSERT_TRUE(WaitLogged("Ringvane サーバに再接続しました。"));
  EXPECT_TRUE(relay_.ServerConnected());
  EXPECT_TRUE(timers_.empty());
  connection = AcceptRelay();
  SendCall(*connection, "0312345678");
  ASSERT_TRUE(WaitLogged("電話着信 [0312345678]"));
  auto messages = client.Read(1, kWaitMs);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("<number>0312345678</number>"), std::string::npos);

  // A connection the server ends at once does not start the delays anew (a server that
  // refuses the relay is not asked every second)...
  log_.clear();
  connection.reset();
  ASSERT_TRUE(WaitLogged("Ringvane サーバから接続切断されました。"));
  EXPECT_EQ(FireTimer(), 60000u);
  ASSERT_TRUE(WaitLogged("Ringvane サーバに再接続しました。"));
  connection = AcceptRelay();

  // ...one that lasted does.
  log_.clear();
  clock_.Advance(TRelayServer::kSteadyConnectionMs);
  connection.reset();
  ASSERT_TRUE(WaitLogged("Ringvane サーバから接続切断されました。"));
  EXPECT_EQ(FireTimer(), 1000u);
  EXPECT_TRUE(WaitLogged("Ringvane サーバに再接続しました。"));
}

TEST_F(RelayServerReturn, ATimerThatFiresAfterTheRelayIsGoneDoesNothing) {
  Listen();
  std::vector<std::function<void()>> timers;
  {
    TRelayServer relay([&](uint32_t, std::function<void()> fn) { timers.push_back(fn); });
    relay.SetOnLog([this](const std::string& line) { log_.push_back(line); });
    relay.Start({"127.0.0.1", UnusedPort(), "127.0.0.1", serverPort_});
    AcceptRelay().reset();
    ASSERT_TRUE(WaitLogged("Ringvane サーバから接続切断されました。"));
    ASSERT_EQ(timers.size(), 1u);
  }
  timers.front()();
  EXPECT_FALSE(listener_->WaitEvent(weRead, 0, 0));  // no attempt reached the server
}

}  // namespace
}  // namespace rv
