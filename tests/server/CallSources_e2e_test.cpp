// The real service host with a FRITZ!Box call monitor and an Asterisk manager interface as its
// call sources, both played by the test on 127.0.0.1: a call from each reaches a TCP client, the
// multicast group (loopback, TTL 0) and a real mosquitto.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "MqttTestSupport.h"
#include "common/WSock.h"
#include "server/MqttDispatch.h"
#include "support/E2eSupport.h"
#include "support/LoopbackPeer.h"

namespace rv::e2e {
namespace {

using nlohmann::json;
using test::TMosquittoBroker;
using test::TMqttSubscriber;

constexpr int kWaitMs = 10000;  // upper bound for things that normally take milliseconds
constexpr char kSecret[] = "e2e-AmiSecret";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CallSourcesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddProgram("vanesvc");
    pbx_.SetGreeting(test::kAmiBanner);
    pbx_.SetResponder(test::AmiLoginResponder("vane", kSecret, &logins_));
    settings_.LogDir = dir_.Path() + "logs";
    // The telephone system's keys follow its entry's port name in the same section.
    settings_.Adaptors = {"FRITZ:127.0.0.1:" + std::to_string(monitor_.Port()),
                          "ami:127.0.0.1:" + std::to_string(pbx_.Port()) +
                              "\r\namiUser=vane\r\namiSecret=" + kSecret +
                              "\r\namiMatch=from-trunk*"};
    settings_.TcpPort = FreeTcpPort();
    settings_.MCastPort = FreeUdpPort();
  }

  std::string Mqtt(uint16_t port) const {
    return "[Dispatch.MQTT]\r\nenabled=true\r\nbacklog=10\r\nbrokerHost=127.0.0.1\r\nbrokerPort=" +
           std::to_string(port) +
           "\r\nclientId=ringvane-e2e\r\ntopicPrefix=ringvane\r\nqos=1\r\nretain=false\r\n"
           "username=\r\npassword=\r\ncaFile=\r\nkeepAlive=60\r\ndiscovery=false\r\n"
           "discoveryPrefix=homeassistant\r\nreconnectMaxDelay=1\r\n";
  }

  std::string Failure(TChild& server) {
    return "server " + std::string(server.Running() ? "runs" : "ended") +
           "\nstderr: " + server.Stderr() + "\nlog: " + DatedLog();
  }
  std::string DatedLog() const { return ReadFile(settings_.LogDir + "/" + TodayLogName()); }

  test::TLoopbackPeer monitor_;
  std::atomic<int> logins_{0};
  test::TLoopbackPeer pbx_;
  TProgramDir dir_;
  TServerSettings settings_;
  TMosquittoBroker broker_;
  const TMqttTopics topics_{"ringvane", LocalHostName()};
};

TEST_F(CallSourcesE2e, ACallFromEachKindReachesEveryOutputAndMemoryComesFromTheCallLogOnly) {
  ASSERT_TRUE(broker_.Start());
  TMqttSubscriber sub(broker_.PlainPort(), "ringvane/#");
  TMulticastListener group(settings_.MCastGroup, settings_.MCastPort);
  WriteFile(dir_.Path() + "phonebook.csv", "0120-111-222,鈴木商店\n");
  dir_.WriteSettings(settings_.Text() + Mqtt(broker_.Port()) +
                     "[Phonebook]\r\nfileName=phonebook.csv\r\n");
  ASSERT_EQ(::chmod((dir_.Path() + "vanesrv.ini").c_str(), 0644), 0);  // readable by others
  TChild server(dir_.Path() + "vanesvc", {}, dir_.Path() + "vanesvc");
  ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, &server)) << Failure(server);
  ASSERT_TRUE(monitor_.WaitAccepted(1)) << Failure(server);
  ASSERT_TRUE(pbx_.WaitAccepted(1)) << Failure(server);
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "online")) << Failure(server);
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));
  client.SendLine("NOP");  // the client is registered once its first answer arrives
  ASSERT_TRUE(client.Response(kWaitMs));
  // The login has been answered once the adapter counts as open: wait for its line.
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(DatedLog(), "ログインしました。"); }))
      << Failure(server);

  monitor_.Send("01.01.27 08:05:09;RING;0;0312345678;0987654321;SIP0;\r\n");
  auto fromRouter = client.Next(kWaitMs);
  ASSERT_TRUE(fromRouter) << Failure(server);
  pbx_.Send(
      "Event: Newchannel\r\nChannel: PJSIP/trunk-00000001\r\nChannelState: 4\r\n"
      "ChannelStateDesc: Ring\r\nCallerIDNum: 0120111222\r\nCallerIDName: SUZUKI\r\n"
      "Context: from-trunk\r\nUniqueid: 1.1\r\nLinkedid: 1.1\r\n\r\n");
  auto fromPbx = client.Next(kWaitMs);
  ASSERT_TRUE(fromPbx) << Failure(server);

  ASSERT_EQ(fromRouter->Data.size(), 1u);
  EXPECT_EQ(fromRouter->Headers["Event"], "OnPhoneDetect");
  EXPECT_EQ(fromRouter->Data[0], "0,2027,1,1,5,8,5,0,\"0312345678\"");
  ASSERT_EQ(fromPbx->Data.size(), 1u);
  EXPECT_EQ(fromPbx->Data[0].rfind("1,", 0), 0u) << fromPbx->Data[0];
  EXPECT_TRUE(Contains(fromPbx->Data[0], ",0,\"0120111222\"")) << fromPbx->Data[0];

  for (const char* number : {"0312345678", "0120111222"}) {
    auto datagram = group.Receive(kWaitMs);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->substr(18, 10), number);
  }

  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 1)) << Failure(server);
  ASSERT_TRUE(sub.WaitCount(topics_.Call(1), 1)) << Failure(server);
  const json router = json::parse(sub.On(topics_.Call(0))[0].Payload);
  EXPECT_EQ(router["number"], "0312345678");
  EXPECT_FALSE(router.contains("name"));
  // The phonebook's name wins over the telephone system's.
  const json pbx = json::parse(sub.On(topics_.Call(1))[0].Payload);
  EXPECT_EQ(pbx["number"], "0120111222");
  EXPECT_EQ(pbx["name"], "鈴木商店");

  // No call log runs: neither source has memory to read or write.
  const struct {
    const char* Line;
    const char* Result;
  } commands[] = {{"READ 0,1", "Failed 4"}, {"WRITE 1,\"0312345678\"", "Failed 5"}};
  for (const auto& c : commands) {
    client.SendLine(c.Line);
    auto m = client.Response(kWaitMs);
    ASSERT_TRUE(m) << c.Line;
    EXPECT_EQ(m->Headers["Result"], c.Result) << c.Line;
  }

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(kWaitMs), 0);
  const std::string log = DatedLog();
  EXPECT_FALSE(Contains(log, kSecret));
  EXPECT_TRUE(Contains(log, "Adaptors[1]: 設定ファイル ")) << log;
  EXPECT_EQ(logins_, 1);
}

}  // namespace
}  // namespace rv::e2e
