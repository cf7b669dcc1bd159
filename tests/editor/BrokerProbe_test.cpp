#include "editor/BrokerProbe.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server/MqttTestSupport.h"
#include "support/E2eSupport.h"

namespace rv {
namespace {

using test::TBrokerOptions;
using test::TMosquittoBroker;

// One connection and the broker's answer: what "test connection" shows, for a broker that
// accepts, one that refuses, and none at all. The password never appears in what is shown.
TEST(BrokerProbe, ShowsTheBrokersAnswer) {
  const std::string password = "s3cret-pw";
  TMosquittoBroker open;
  TMosquittoBroker guarded(TBrokerOptions{"ringvane", password});
  TMosquittoBroker tls(TBrokerOptions{.User = {}, .Password = {}, .Tls = true});
  ASSERT_TRUE(open.Start()) << open.Output();
  ASSERT_TRUE(guarded.Start()) << guarded.Output();
  ASSERT_TRUE(tls.Start()) << tls.Output();

  struct TCase {
    const char* Name;
    uint16_t Port;
    std::function<void(TDispMqttEnv&)> Set;
    TBrokerAnswer::TKind Kind;
    const char* Says;  // a part of the text shown
  };
  auto none = [](TDispMqttEnv&) {};
  auto user = [](const std::string& typed) {
    return [typed](TDispMqttEnv& s) {
      s.Username = "ringvane";
      s.Password = typed;
    };
  };
  const TCase cases[] = {
      {"anonymous", open.Port(), none, TBrokerAnswer::baAccepted, "に接続できました。"},
      {"right password", guarded.Port(), user(password), TBrokerAnswer::baAccepted,
       "に接続できました。"},
      {"wrong password", guarded.Port(), user("not-" + password), TBrokerAnswer::baRefused,
       "が接続を拒否しました。"},
      {"no user", guarded.Port(), none, TBrokerAnswer::baRefused, "が接続を拒否しました。"},
      {"TLS with its authority", tls.Port(), [&tls](TDispMqttEnv& s) { s.CaFile = tls.CaFile(); },
       TBrokerAnswer::baAccepted, "に接続できました。"},
      // Plain MQTT to a TLS listener: the broker drops it without an answer.
      {"TLS without authority", tls.Port(), none, TBrokerAnswer::baUnreachable,
       "に接続できません。"},
      {"missing authority file", tls.Port(), [](TDispMqttEnv& s) { s.CaFile = "no-such-ca.crt"; },
       TBrokerAnswer::baUnreachable, "/nonexistent-rv-dir/no-such-ca.crt"},
      {"nothing listening", e2e::FreeTcpPort(), none, TBrokerAnswer::baUnreachable,
       "に接続できません。"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDispMqttEnv settings;
    settings.Enabled = true;
    settings.BrokerHost = "127.0.0.1";
    settings.BrokerPort = c.Port;
    settings.ClientId = "ringvane-editor-test";
    c.Set(settings);
    const TBrokerAnswer answer = ProbeBroker(settings, "/nonexistent-rv-dir/");
    EXPECT_EQ(answer.Kind, c.Kind) << answer.Text;
    EXPECT_NE(answer.Text.find(c.Says), std::string::npos) << answer.Text;
    EXPECT_NE(answer.Text.find("127.0.0.1:" + std::to_string(c.Port)), std::string::npos)
        << answer.Text;
    EXPECT_EQ(answer.Text.find(password), std::string::npos) << answer.Text;
  }
}

}  // namespace
}  // namespace rv
