// The real service host with a "MODEM:" adapter on an emulated modem (a pseudo-terminal of the
// test), a TCP client, the multicast group on loopback, a real mosquitto on 127.0.0.1 and the call
// log.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "MqttTestSupport.h"
#include "common/WSock.h"
#include "server/MqttDispatch.h"
#include "support/E2eSupport.h"
#include "support/EmulatedModem.h"

namespace rv::e2e {
namespace {

using nlohmann::json;
using test::TEmulatedModem;
using test::TMosquittoBroker;
using test::TMqttSubscriber;

constexpr int kWaitMs = 10000;  // upper bound for things that normally take milliseconds

// The members below are built in declaration order, so devices_ exists before modem_ places its
// device there. They are destroyed in reverse order, which keeps the directory until the modem is
// gone.
class ModemE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddProgram("vanesvc");
    settings_.LogDir = dir_.Path() + "logs";
    settings_.ConnRetryInterval = 1;
    // The adapter entry is the prefix plus the path of the emulated device, so the service opens
    // the test's pseudo-terminal.
    settings_.Adaptors = {"MODEM:" + modem_.Path()};
    settings_.TcpPort = FreeTcpPort();
    settings_.MCastPort = FreeUdpPort();
  }

  // The credentials and caFile are present but empty, because an enabled section that lacks a key
  // such as password is refused when the settings are loaded.
  std::string Mqtt(uint16_t port) const {
    return "[Dispatch.MQTT]\r\nenabled=true\r\nbacklog=10\r\nbrokerHost=127.0.0.1\r\nbrokerPort=" +
           std::to_string(port) +
           "\r\nclientId=ringvane-e2e\r\ntopicPrefix=ringvane\r\nqos=1\r\nretain=false\r\n"
           "username=\r\npassword=\r\ncaFile=\r\nkeepAlive=60\r\ndiscovery=false\r\n"
           "discoveryPrefix=homeassistant\r\nreconnectMaxDelay=1\r\n";
  }

  // Streamed after an assertion, so it runs only when that assertion fails and shows the state at
  // that moment.
  std::string Failure(TChild& server) {
    return "server " + std::string(server.Running() ? "runs" : "ended") +
           "\nstderr: " + server.Stderr() +
           "\nlog: " + ReadFile(settings_.LogDir + "/" + TodayLogName());
  }

  test::TTempDir devices_{"ringvane-modem-e2e"};
  TEmulatedModem modem_{devices_.File("ttyACM0")};
  TProgramDir dir_;
  TServerSettings settings_;
  TMosquittoBroker broker_;
  // Built from the same host name the service puts in its topics; with another name the waits on
  // these topics would time out.
  const TMqttTopics topics_{"ringvane", LocalHostName()};
};

TEST_F(ModemE2e, ACallFromTheModemReachesEveryOutputAndTheModemIsOpenedAgainAfterAHangUp) {
  ASSERT_TRUE(broker_.Start());
  // Subscribed before the server starts: with retain=false the broker keeps no call for a later
  // subscriber.
  TMqttSubscriber sub(broker_.PlainPort(), "#");
  TMulticastListener group(settings_.MCastGroup, settings_.MCastPort);
  dir_.WriteSettings(settings_.Text() + Mqtt(broker_.Port()) +
                     "[CallLog]\r\nenabled=true\r\nfileName=calls.sqlite\r\nkeepDays=0\r\n"
                     "maxCalls=0\r\n");
  TChild server(dir_.Path() + "vanesvc", {}, dir_.Path() + "vanesvc");
  ASSERT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, &server)) << Failure(server);
  // The modem has to be open and set up before it may ring, so the test waits for the server's
  // command first.
  ASSERT_TRUE(modem_.WaitReceived("AT+VCID=1")) << Failure(server);
  TProtocolClient client;
  ASSERT_TRUE(client.Connect(settings_.TcpPort, kWaitMs));
  // One answered request shows that the server serves this client, so the event below cannot
  // precede the connection.
  client.SendLine("NOP");
  ASSERT_TRUE(client.Response(kWaitMs)) << Failure(server);
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "online")) << Failure(server);

  // DATE 1216 comes out as month 12 and day 16, TIME 0705 as 7 and 5, and the 0 before the number
  // is the type of a valid number. The line gives no year, so none is checked.
  modem_.Send(
      "\r\nRING\r\n\r\nDATE = 1216\r\nTIME = 0705\r\nNMBR = 0312345678\r\n"
      "NAME = YAMADA TARO\r\n\r\nRING\r\n");
  auto event = client.Next(kWaitMs);
  ASSERT_TRUE(event) << Failure(server);
  EXPECT_EQ(event->Headers["Event"], "OnPhoneDetect");
  ASSERT_EQ(event->Data.size(), 1u);
  EXPECT_NE(event->Data[0].find(",12,16,"), std::string::npos) << event->Data[0];
  EXPECT_NE(event->Data[0].find(",7,5,0,\"0312345678\""), std::string::npos) << event->Data[0];
  auto datagram = group.Receive(kWaitMs);
  ASSERT_TRUE(datagram) << Failure(server);
  EXPECT_EQ(datagram->compare(0, 6, "NUMBER"), 0);
  EXPECT_NE(datagram->find("0312345678"), std::string::npos);
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 1)) << Failure(server);
  const json call = json::parse(sub.On(topics_.Call(0))[0].Payload);
  EXPECT_EQ(call["number"], "0312345678");
  EXPECT_EQ(call["kind"], "number");
  EXPECT_EQ(call["adaptor_index"], 0);
  EXPECT_EQ(call["name"], "YAMADA TARO");  // the name the line gave

  // Unplugged and back: the server opens it again at its retry interval and hears its calls.
  modem_.HangUp();
  // The loss must be logged before the modem comes back; otherwise the server might not notice the
  // gap and the second setup command would not come.
  ASSERT_TRUE(test::WaitUntil([&] {
    return ReadFile(settings_.LogDir + "/" + TodayLogName()).find("回線が切れました") !=
           std::string::npos;
  })) << Failure(server);
  modem_.Back();
  ASSERT_TRUE(modem_.WaitReceived("AT+VCID=1", 2)) << Failure(server);
  // This time the number precedes the RING and has no spaces around the equals sign; P must arrive
  // as type 1.
  modem_.Send("NMBR=P\r\nRING\r\n");
  event = client.Next(kWaitMs);
  ASSERT_TRUE(event) << Failure(server);
  ASSERT_EQ(event->Data.size(), 1u);
  EXPECT_NE(event->Data[0].find(",1,\"P\""), std::string::npos) << event->Data[0];

  // The modem keeps no memory: a read is answered from the call log, a write refused.
  ASSERT_TRUE(test::WaitUntil([&] {
    // Each try sends a new READ, since the event reaching the client does not prove that the call
    // log already holds the call.
    client.SendLine("READ 0,1");
    auto read = client.Response(kWaitMs);
    return read && read->Headers["Result"] == "Succeeded" && read->Data.size() == 1 &&
           read->Data[0].find(",1,\"P\"") != std::string::npos;
  })) << Failure(server);
  client.SendLine("WRITE 0,\"0312345678\"");
  auto write = client.Response(kWaitMs);
  ASSERT_TRUE(write) << Failure(server);
  // The refusal is an ordinary response on the same connection, not a disconnect.
  EXPECT_EQ(write->Headers["Result"], "Failed 5");

  // An exit code of 0 shows that the service handled the signal and ended by itself; death by the
  // signal would not give it.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(kWaitMs), 0);
}

}  // namespace
}  // namespace rv::e2e
