// The real service host with [Dispatch.MQTT] enabled, against a real mosquitto on 127.0.0.1,
// with the simulator as the peer of its "DEMO:" adapter.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "MqttTestSupport.h"
#include "common/WSock.h"
#include "server/MqttDispatch.h"
#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using nlohmann::json;
using test::kWaitMs;
using test::TMosquittoBroker;
using test::TMqttSubscriber;

// One account for three places: the broker's password file, the server's settings and the test's
// subscriber. The broker admits no other, so they must agree.
constexpr char kUser[] = "vane";
constexpr char kPassword[] = "e2e-Pa55word";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Building the fixture only writes the broker's configuration; no broker runs until a test calls
// broker_.Start(), so a test can leave it out. The server is a local of the test and is destroyed
// before the simulator, directory and broker it uses.
class MqttE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddProgram("vanesvc");
    settings_.LogDir = dir_.Path() + "logs";
    settings_.Adaptors = {sim_.AdaptorPortName()};
    settings_.TcpPort = FreeTcpPort();
    settings_.Multicast = false;
  }

  // topicPrefix must equal the prefix given to topics_, or the tests wait on topics that get no
  // message.
  std::string Mqtt(uint16_t port) const {
    return "[Dispatch.MQTT]\r\nenabled=true\r\nbacklog=10\r\nbrokerHost=127.0.0.1\r\nbrokerPort=" +
           std::to_string(port) +
           "\r\nclientId=ringvane-e2e\r\ntopicPrefix=ringvane\r\nqos=1\r\nretain=true\r\n"
           "username=" +
           kUser + "\r\npassword=" + kPassword +
           "\r\ncaFile=\r\nkeepAlive=60\r\ndiscovery=true\r\ndiscoveryPrefix=homeassistant\r\n"
           "reconnectMaxDelay=1\r\n";
  }

  // `more`: further sections of the settings file.
  std::unique_ptr<TChild> StartServer(uint16_t brokerPort, const std::string& more = {}) {
    // The settings must be on disk before the program starts. `more` comes after the MQTT keys, so
    // it has to open with its own section header.
    dir_.WriteSettings(settings_.Text() + Mqtt(brokerPort) + more);
    auto server = std::make_unique<TChild>(dir_.Path() + "vanesvc", std::vector<std::string>{},
                                           dir_.Path() + "vanesvc");
    // EXPECT, since ASSERT cannot be used in a function that returns a value. Waiting for the
    // simulator's connection as well lets a test send a call as soon as it has the server.
    EXPECT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, server.get())) << Failure(*server);
    EXPECT_TRUE(sim_.WaitConnections(1, kWaitMs, server.get())) << Failure(*server);
    return server;
  }

  std::string Failure(TChild& server) {
    return "server " + std::string(server.Running() ? "runs" : "ended") +
           "\nstderr: " + server.Stderr() + "\nlog: " + DatedLog();
  }
  std::string DatedLog() const { return ReadFile(settings_.LogDir + "/" + TodayLogName()); }

  TSimulatorPeer sim_;
  TProgramDir dir_;
  TServerSettings settings_;
  TMosquittoBroker broker_{{kUser, kPassword, false}};
  const TMqttTopics topics_{"ringvane", LocalHostName()};
};

TEST_F(MqttE2e, ASimulatedCallReachesTheBrokerWithDiscoveryAndACleanStopSaysOffline) {
  ASSERT_TRUE(broker_.Start());
  // Subscribed before the server starts, so that its messages are recorded from the first one. The
  // broker must be up by now, or the constructor throws.
  TMqttSubscriber sub(broker_.PlainPort(), "#", kUser, kPassword);
  // A phonebook beside the program names the caller.
  WriteFile(dir_.Path() + "phonebook.csv", "03-1234-5678,山田太郎\n");
  auto server = StartServer(broker_.Port(), "[Phonebook]\r\nfileName=phonebook.csv\r\n");
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "online")) << Failure(*server);

  TDispMqttEnv settings;
  TMqttDispatcherContext discovery;
  discovery.HostName = LocalHostName();
  discovery.AdaptorCount = 1;
  // The default settings serve only while their discovery values agree with those Mqtt() writes,
  // because payloads are compared as whole strings.
  for (const auto& m : MqttDiscoveryMessages(settings, discovery))
    ASSERT_TRUE(sub.WaitLast(m.Topic, m.Payload)) << m.Topic;

  sim_.SendCall("0312345678");
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 1)) << Failure(*server);
  const json call = json::parse(sub.On(topics_.Call(0))[0].Payload);
  EXPECT_EQ(call["number"], "0312345678");
  EXPECT_EQ(call["kind"], "number");
  EXPECT_EQ(call["adaptor_index"], 0);
  // The phonebook has 03-1234-5678 and the call brings 0312345678: the lookup has to match them in
  // spite of the hyphens.
  EXPECT_EQ(call["name"], "山田太郎");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "offline"));

  // The start-up lines carry the prefix; the settings file is readable by others, so its
  // password is warned about, and the password itself is nowhere in the log.
  const std::string log = DatedLog();
  EXPECT_TRUE(Contains(log, "(MQTT) ＭＱＴＴ転送を有効にします。")) << log;
  EXPECT_TRUE(Contains(log, "(MQTT) 設定ファイル ")) << log;
  EXPECT_TRUE(Contains(log, "(MQTT) ブローカー 127.0.0.1:")) << log;
  EXPECT_FALSE(Contains(log, kPassword));
}

TEST_F(MqttE2e, AKilledServerLeavesTheWillOffline) {
  ASSERT_TRUE(broker_.Start());
  TMqttSubscriber sub(broker_.PlainPort(), topics_.Status(), kUser, kPassword);
  auto server = StartServer(broker_.Port());
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "online")) << Failure(*server);
  // SIGKILL leaves the process no chance to publish, so the "offline" that follows has to come
  // from the broker, as the will of the broken connection.
  server->Signal(SIGKILL);
  server->WaitExit(kWaitMs);
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "offline"));
}

TEST_F(MqttE2e, TheServerServesWithoutTheBrokerAndStopsWithoutWaitingForIt) {
  auto server = StartServer(broker_.Port());  // the broker is not running
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));
  client.SendLine("NOP");
  ASSERT_TRUE(client.Response(kWaitMs)) << Failure(*server);
  sim_.SendCall("0311112222");
  auto event = client.Next(kWaitMs);
  ASSERT_TRUE(event) << Failure(*server);
  EXPECT_EQ(event->Headers["Event"], "OnPhoneDetect");
  // The stop comes only after the failed connection is logged, so it is tried when the dispatcher
  // has already met the missing broker.
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(DatedLog(), "に接続できません"); }));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0);
}

}  // namespace
}  // namespace rv::e2e
