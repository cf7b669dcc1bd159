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
#include "support/Wait.h"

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

TEST_F(CallSourcesE2e, MemoryReadsOfARouterComeFromTheCallLogNewestFirst) {
  settings_.Multicast = false;
  settings_.Adaptors.resize(1);
  dir_.WriteSettings(settings_.Text() +
                     "[CallLog]\r\nenabled=true\r\nfileName=calls.sqlite\r\nkeepDays=0\r\n"
                     "maxCalls=0\r\n");
  TChild server(dir_.Path() + "vanesvc", {}, dir_.Path() + "vanesvc");
  ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, &server)) << Failure(server);
  ASSERT_TRUE(monitor_.WaitAccepted(1)) << Failure(server);
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));
  auto read = [&](int entry) -> std::string {
    client.SendLine("READ 0," + std::to_string(entry));
    auto m = client.Response(kWaitMs);
    if (!m || m->Headers["Result"] != "Succeeded" || m->Data.size() != 1)
      return m ? m->Headers["Result"] : "no answer";
    return m->Data[0];
  };
  const std::string empty = "0,-1,99,99,9,99,99,4,\"\"";
  // The call log answers once it has started (nothing logged yet: the empty entry).
  ASSERT_TRUE(test::WaitUntil([&] { return read(1) == empty; }, "the call log")) << Failure(server);

  monitor_.Send("01.01.27 08:05:09;RING;0;0312345678;0987654321;SIP0;\n");
  monitor_.Send("01.01.27 08:06:00;RING;1;;0987654321;SIP0;\n");
  // The log stores each call on its own thread: the newest is there once entry 2 is.
  ASSERT_TRUE(test::WaitUntil([&] { return read(2) != empty; }, "the second call in the log"))
      << Failure(server);
  EXPECT_EQ(read(1), "0,2027,1,1,5,8,6,4,\"\"");
  EXPECT_EQ(read(2), "0,2027,1,1,5,8,5,0,\"0312345678\"");
  EXPECT_EQ(read(3), empty);
  EXPECT_EQ(read(31), empty);
  client.SendLine("WRITE 0,\"0312345678\"");
  auto refused = client.Response(kWaitMs);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Headers["Result"], "Failed 5");

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(kWaitMs), 0);
}

}  // namespace
}  // namespace rv::e2e
