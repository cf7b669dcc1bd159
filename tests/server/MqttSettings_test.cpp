// [Dispatch.MQTT] in the settings model, and the dispatcher's configuration made from it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "common/RingvaneEnv.h"
#include "common/WSock.h"
#include "server/MqttDispatch.h"
#include "support/TempDir.h"

namespace rv {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// Other outputs are off and there are no adapters, so the outcome of a load depends on the MQTT
// text appended to this.
const std::string kBase =
    "[Settings]\nlogDirName=/tmp/\nlogLevel=2\nlogFileForcedWrites=false\n"
    "[NumberDisplayAdaptors]\nadaptorCount=0\nconnRetryInterval=60\n"
    "[Dispatch.TCP]\nenabled=false\n"
    "[Dispatch.Multicast]\nenabled=false\n";

// Where the first table case checks a default, the value here differs from it: port 8883 against
// 1883, QoS 2 against 1, keep-alive 30 against 60. A key that was not read would therefore show.
const std::string kGood =
    "[Dispatch.MQTT]\nenabled=true\nbacklog=20\nbrokerHost=broker.lan\nbrokerPort=8883\n"
    "clientId=vane-1\ntopicPrefix=home/phone\nqos=2\nretain=false\nusername=vane\n"
    "password=Secret\ncaFile=ca.crt\nkeepAlive=30\ndiscovery=false\n"
    "discoveryPrefix=ha\nreconnectMaxDelay=5\n";

// Replaces the first occurrence only. A text that is not found fails the test, because the case
// would otherwise run on unchanged settings and check nothing. EXPECT is used since ASSERT cannot
// leave a function that returns a value.
std::string Sub(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

struct TCase {
  const char* Name;
  std::string Mqtt;   // the section's text (after the others)
  const char* Error;  // key of the expected load error; null: loads
  // Called only for cases that load; those with an expected error leave it empty, and calling an
  // empty function would throw.
  std::function<void(const TDispMqttEnv&)> Check;
};

void ExpectDefaults(const TDispMqttEnv& m) {
  TDispMqttEnv defaults;
  EXPECT_TRUE(m.SameAs(defaults));
  EXPECT_FALSE(m.Enabled);
}

TEST(MqttSettings, LoadTable) {
  // A disabled section may hold bad values: qos=7 is ignored and the default stays. An enabled one
  // must be complete, so a missing password key is an error while an empty password loads. The
  // largest reconnect delay is 2147483 seconds, because times 1000 it is 2147483000, which still
  // fits a signed 32-bit number; one second more would not.
  const std::vector<TCase> cases = {
      {"no section: the defaults", "", nullptr,
       [](const TDispMqttEnv& m) {
         ExpectDefaults(m);
         EXPECT_EQ(m.BrokerHost, "localhost");
         EXPECT_EQ(m.BrokerPort, 1883);
         EXPECT_EQ(m.ClientId, "ringvane-" + LocalHostName());
         EXPECT_EQ(m.TopicPrefix, "ringvane");
         EXPECT_EQ(m.Qos, 1);
         EXPECT_TRUE(m.Retain);
         EXPECT_EQ(m.KeepAlive, 60);
         EXPECT_TRUE(m.Discovery);
         EXPECT_EQ(m.DiscoveryPrefix, "homeassistant");
         EXPECT_EQ(m.ReconnectMaxDelay, 60);
         EXPECT_EQ(m.Backlog, 10);
       }},
      {"disabled with keys missing or bad", "[Dispatch.MQTT]\nenabled=false\nqos=7\n", nullptr,
       ExpectDefaults},
      {"without the switch: off", "[Dispatch.MQTT]\nbrokerHost=x\n", nullptr,
       [](const TDispMqttEnv& m) {
         // Without the switch the other keys are still taken over, so the host is read although
         // the output stays off.
         EXPECT_FALSE(m.Enabled);
         EXPECT_EQ(m.BrokerHost, "x");
       }},
      {"enabled and complete", kGood, nullptr,
       [](const TDispMqttEnv& m) {
         EXPECT_TRUE(m.Enabled);
         EXPECT_EQ(m.Backlog, 20);
         EXPECT_EQ(m.BrokerHost, "broker.lan");
         EXPECT_EQ(m.BrokerPort, 8883);
         EXPECT_EQ(m.ClientId, "vane-1");
         EXPECT_EQ(m.TopicPrefix, "home/phone");
         EXPECT_EQ(m.Qos, 2);
         EXPECT_FALSE(m.Retain);
         EXPECT_EQ(m.Username, "vane");
         EXPECT_EQ(m.Password, "Secret");
         EXPECT_EQ(m.CaFile, "ca.crt");
         EXPECT_EQ(m.KeepAlive, 30);
         EXPECT_FALSE(m.Discovery);
         EXPECT_EQ(m.DiscoveryPrefix, "ha");
         EXPECT_EQ(m.ReconnectMaxDelay, 5);
       }},
      {"empty credentials and no TLS",
       Sub(Sub(kGood, "password=Secret", "password="), "caFile=ca.crt", "caFile="), nullptr,
       [](const TDispMqttEnv& m) { EXPECT_TRUE(m.CaFile.empty()); }},
      {"switch neither true nor false", Sub(kGood, "enabled=true", "enabled=1"), "enabled",
       nullptr},
      {"missing broker host", Sub(kGood, "brokerHost=broker.lan\n", ""), "brokerHost", nullptr},
      {"blank broker host", Sub(kGood, "brokerHost=broker.lan", "brokerHost=  "), "brokerHost",
       nullptr},
      {"port 0", Sub(kGood, "brokerPort=8883", "brokerPort=0"), "brokerPort", nullptr},
      {"qos 3", Sub(kGood, "qos=2", "qos=3"), "qos", nullptr},
      {"wildcard in the prefix", Sub(kGood, "topicPrefix=home/phone", "topicPrefix=home/#"),
       "topicPrefix", nullptr},
      {"wildcard in the discovery prefix", Sub(kGood, "discoveryPrefix=ha", "discoveryPrefix=h+a"),
       "discoveryPrefix", nullptr},
      {"missing password", Sub(kGood, "password=Secret\n", ""), "password", nullptr},
      {"keep-alive below 5 s", Sub(kGood, "keepAlive=30", "keepAlive=4"), "keepAlive", nullptr},
      {"reconnect delay 0", Sub(kGood, "reconnectMaxDelay=5", "reconnectMaxDelay=0"),
       "reconnectMaxDelay", nullptr},
      {"reconnect delay at the bound",
       Sub(kGood, "reconnectMaxDelay=5", "reconnectMaxDelay=2147483"), nullptr,
       [](const TDispMqttEnv& m) { EXPECT_EQ(m.ReconnectMaxDelay, 2147483); }},
      {"retain neither true nor false", Sub(kGood, "retain=false", "retain=no"), "retain", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // A new directory per case, so no settings file is left over from the one before.
    TTempDir dir;
    WriteFile(dir.File("vanesrv.ini"), kBase + tc.Mqtt);
    TRingvaneEnviron env(dir.Path());
    if (tc.Error != nullptr) {
      try {
        env.Load();
        // Reached only when Load did not throw; without it a bad value that was accepted would
        // pass unnoticed.
        ADD_FAILURE() << "loaded";
      } catch (const ERVEnvironError& e) {
        // Compares the whole message, so the section and the key must both be right, not just the
        // fact of an error.
        EXPECT_EQ(e.what(), ErrorText("Dispatch.MQTT", tc.Error));
        // The message names the key, never a value (the password above all).
        EXPECT_EQ(std::string(e.what()).find("Secret"), std::string::npos);
      }
    } else {
      ASSERT_NO_THROW(env.Load());
      tc.Check(env.Mqtt);
    }
  }
}

TEST(MqttSettings, ASectionReadIsSavedBackAndAFileWithoutOneGetsNone) {
  TTempDir dir;
  WriteFile(dir.File("vanesrv.ini"), kBase);
  TRingvaneEnviron env(dir.Path());
  env.Load();
  env.Save();
  // Saving must not add a section with defaults to a file whose owner never had one.
  EXPECT_EQ(ReadFile(env.FileName).find("[Dispatch.MQTT]"), std::string::npos);

  WriteFile(dir.File("vanesrv.ini"), kBase + kGood);
  TRingvaneEnviron loaded(dir.Path());
  loaded.Load();
  TRingvaneEnviron copy(dir.Path());
  // Goes through Assign so that a setting it forgets shows up as a difference in SameAs.
  copy.Assign(loaded);
  EXPECT_TRUE(copy.SameAs(loaded));
  // Only the case of one letter changes; a comparison that ignores case would miss an edited
  // password.
  copy.Mqtt.Password = "secret";  // compared exactly
  EXPECT_FALSE(copy.SameAs(loaded));
  copy.Mqtt.Password = "Secret";
  // Overwrites the file that was loaded. The object loaded keeps the original values in memory, so
  // the final comparison covers the whole way through Save and Load.
  copy.Save();
  TRingvaneEnviron back(dir.Path());
  back.Load();
  EXPECT_TRUE(back.SameAs(loaded));
}

TEST(MqttSettings, PasswordInAFileOthersCanRead) {
  TTempDir dir;
  const std::string file = dir.File("vanesrv.ini");
  WriteFile(file, kBase + kGood);
  TDispMqttEnv m;
  m.Password = "Secret";
  ::chmod(file.c_str(), 0644);
  auto warning = MqttPasswordFileWarning(m, file);
  ASSERT_TRUE(warning);
  // The warning tells the mode to set but must not repeat the password, as it may end up in a log.
  EXPECT_NE(warning->find("0600"), std::string::npos);
  EXPECT_EQ(warning->find("Secret"), std::string::npos);
  ::chmod(file.c_str(), 0600);
  EXPECT_FALSE(MqttPasswordFileWarning(m, file));
  ::chmod(file.c_str(), 0644);
  // The file is readable by others again, so the missing password is the only reason left for
  // giving no warning.
  m.Password.clear();
  EXPECT_FALSE(MqttPasswordFileWarning(m, file));
}

TEST(MqttSettings, DispatcherTakesSecondsAsMillisecondsAndTheServersContext) {
  TTempDir dir;
  TRingvaneEnviron env(dir.Path());
  TDispMqttEnv& m = env.Mqtt;
  // The blanks around the host must be gone in the connection, where they would spoil the name
  // lookup.
  m.BrokerHost = " broker ";
  m.ReconnectMaxDelay = 5;
  for (int i = 0; i < 3; ++i)
    env.Adaptors.AddPort("ttyS" + std::to_string(i));
  // The context is made first because the connection takes its reconnect limits from both: the
  // maximum from the settings, 5 seconds as 5000 ms, and the minimum of 1000 ms, which the
  // settings section does not set here.
  const TMqttDispatcherContext context = MqttContextOf(env);
  const TMqttConnection c = MqttConnectionOf(m, context);
  EXPECT_EQ(c.BrokerHost, "broker");
  EXPECT_EQ(c.ReconnectMaxDelayMs, 5000u);
  EXPECT_EQ(c.ReconnectMinDelayMs, 1000u);
  // Counted from the three ports added above; the number of discovery messages depends on it.
  EXPECT_EQ(context.AdaptorCount, 3);
  EXPECT_EQ(context.HostName, LocalHostName());
}

}  // namespace
}  // namespace rv
