/*
 * Runs the Asterisk adapter against a scripted manager interface on loopback and checks which
 * channel events become calls, how an open can fail and how a lost connection is taken up again.
 * The peer greets, answers the login and then sends the text a test gives it; what the adapter
 * makes of that reaches a recording listener. Open() returns with the login done, so events are
 * sent only after it, and tests wait on the listener before they look at its calls. The login text
 * is also checked by itself, without a connection.
 */
#include "server/NDAAsterisk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server/AdaptorTestSupport.h"
#include "support/LoopbackPeer.h"

namespace rv {
namespace {

using test::TRecordingAdaptorListener;

constexpr const char* kSecret = "s3cr3t-Pw";

// ChannelState is 4 whatever `state` says, so only ChannelStateDesc tells a ringing channel from
// one that is down. Legs of one call share `linkedId`; the empty line at the end closes the event.
std::string Event(const std::string& name, const std::string& state, const std::string& context,
                  const std::string& number, const std::string& callerName,
                  const std::string& linkedId, const std::string& channel = "PJSIP/trunk-0001") {
  return "Event: " + name + "\r\nPrivilege: call,all\r\nChannel: " + channel +
         "\r\nChannelState: 4\r\nChannelStateDesc: " + state + "\r\nCallerIDNum: " + number +
         "\r\nCallerIDName: " + callerName + "\r\nContext: " + context +
         "\r\nExten: 100\r\nUniqueid: " + linkedId + "\r\nLinkedid: " + linkedId + "\r\n\r\n";
}

// A manager interface that takes kSecret for user "vane".
class TFakeManager {
 public:
  TFakeManager() {
    peer.SetGreeting(test::kAmiBanner);
    peer.SetResponder(test::AmiLoginResponder("vane", kSecret, &logins));
  }
  // Declared before the peer, so it is destroyed after it: the peer's responder holds its address.
  std::atomic<int> logins{0};
  test::TLoopbackPeer peer;
};

class NDAAsterisk : public ::testing::Test {
 protected:
  // Returns the adapter configured but not opened. Its number, 1, is the first value expected in a
  // reported call.
  std::unique_ptr<TNDAAsterisk> Adaptor(const TFakeManager& manager, const std::string& secret,
                                        const std::string& match = "*trunk*") {
    auto a = std::make_unique<TNDAAsterisk>(1, &listener_, clock_);
    a->SetOnLost([this](TNumberDisplayAdaptor&) { ++lost_; });
    a->SetLogin("vane", secret, match);
    a->SetPortName("127.0.0.1:" + std::to_string(manager.peer.Port()));
    return a;
  }
  // No text the adapter reported holds the secret.
  void ExpectSecretNowhere() {
    for (const auto& e : listener_.Events())
      EXPECT_EQ(e.Text.find(kSecret), std::string::npos) << e.Text;
  }

  test::TShiftedClock clock_;
  TRecordingAdaptorListener listener_;
  std::atomic<int> lost_{0};
};

TEST_F(NDAAsterisk, RingingInboundChannelsAreCallsOncePerCallWithTheCallersName) {
  TFakeManager manager;
  auto a = Adaptor(manager, kSecret);
  a->Open();
  EXPECT_TRUE(a->IsOpen());
  EXPECT_FALSE(a->HasMemory());
  EXPECT_NE(manager.peer.AllReceived().find("Action: Login\r\n"), std::string::npos);

  std::string flood;
  // Some 320 kB of events that are no calls come first, so the adapter has to work through many
  // reads before it meets the real one.
  for (int i = 0; i < 3000; ++i)
    flood += "Event: VarSet\r\nChannel: PJSIP/100-0000" + std::to_string(i) +
             "\r\nVariable: X\r\nValue: " + std::string(40, 'v') + "\r\n\r\n";
  const std::string first =
      Event("Newchannel", "Ring", "from-trunk", "0312345678", "山田太郎", "1700.1");
  // The first 50 bytes end within the third line, after "Channel: P", so the adapter may get the
  // event in two pieces and must join them.
  manager.peer.Send(flood + first.substr(0, 50));
  manager.peer.Send(first.substr(50));
  // The phone's leg of the same call rings too: no second call.
  manager.peer.Send(Event("Newstate", "Ringing", "from-trunk", "0312345678", "山田太郎", "1700.1",
                          "PJSIP/100-0002"));
  // An outgoing call from an extension: not in the pattern.
  manager.peer.Send(
      Event("Newchannel", "Ring", "from-internal", "100", "Desk", "1700.5", "PJSIP/100-0003"));
  // The context matches and the call is new; only the state "Down" keeps it from being reported.
  manager.peer.Send(Event("Newchannel", "Down", "from-trunk", "0399999999", "", "1700.6"));
  manager.peer.Send(
      Event("Newchannel", "Ring", "from-trunk-2", "anonymous", "Anonymous", "1700.7"));
  manager.peer.Send(Event("Newstate", "Ringing", "x", "<unknown>", "<unknown>", "1700.8",
                          "PJSIP/trunk-0009"));  // the pattern matches the channel
  ASSERT_TRUE(listener_.WaitForKind("call", 3));

  const auto calls = listener_.OfKind("call");
  // Exactly three: the second leg, the internal call and the "Down" channel were all sent before
  // the last real call, so one reported by mistake would already be in the list or have displaced
  // an expected one.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(ValuesOf(*calls[0].Data),
            (TNumberDisplayValues{1, 2026, 12, 16, 3, 7, 5, ntValidNumber, "0312345678"}));
  EXPECT_EQ(calls[0].Data->LineName(), "山田太郎");
  EXPECT_EQ(calls[1].Data->NumType(), ntUnnotify);
  EXPECT_EQ(calls[1].Data->Number(), "P");
  EXPECT_EQ(calls[1].Data->LineName(), "");
  EXPECT_EQ(calls[2].Data->NumType(), ntNoNumber);
  EXPECT_EQ(calls[2].Data->LineName(), "");
  a->Close();
  EXPECT_TRUE(manager.peer.WaitPeerClosed());
  // A Close() the owner asked for must not count as a loss.
  EXPECT_EQ(lost_, 0);
  ExpectSecretNowhere();
}

TEST_F(NDAAsterisk, ARefusedLoginFailsTheOpenWithTheManagersMessage) {
  TFakeManager manager;
  auto a = Adaptor(manager, "wrong");
  try {
    a->Open();
    FAIL() << "opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Authentication failed"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(a->IsOpen());
  // The refusal is told twice, by the exception and by a single error event, both with the
  // manager's message.
  EXPECT_EQ(listener_.OfKind("error").size(), 1u);
  EXPECT_NE(listener_.OfKind("error")[0].Text.find("Authentication failed"), std::string::npos);
  EXPECT_TRUE(manager.peer.WaitPeerClosed());
  ExpectSecretNowhere();
}

TEST_F(NDAAsterisk, AServiceThatIsNoManagerInterfaceIsRefused) {
  test::TLoopbackPeer other;
  other.SetGreeting("SSH-2.0-OpenSSH_9.2\r\n");
  TNDAAsterisk a(0, &listener_, clock_);
  a.SetPortName("127.0.0.1:" + std::to_string(other.Port()));
  EXPECT_THROW(a.Open(), std::exception);
  EXPECT_EQ(other.AllReceived(), "");  // no login goes to it
}

TEST_F(NDAAsterisk, ADroppedConnectionIsLostAndTheNextOpenLogsInAgain) {
  TFakeManager manager;
  auto a = Adaptor(manager, kSecret, "");
  a->Open();
  ASSERT_TRUE(manager.peer.WaitAccepted(1));
  // The first 40 bytes are two whole lines without the closing empty line. This unfinished event
  // must not become a call, nor spoil the first event after the new login.
  manager.peer.Send(Event("Newchannel", "Ring", "any", "0312345678", "", "1.1").substr(0, 40));
  manager.peer.Drop();
  ASSERT_TRUE(test::WaitUntil([&] { return lost_ == 1; }, "the loss"));
  EXPECT_FALSE(a->IsOpen());
  a->Close();
  a->Open();
  EXPECT_EQ(manager.logins, 2);
  manager.peer.Send(Event("Newchannel", "Ring", "any", "0120111222", "", "2.1"));
  ASSERT_TRUE(listener_.WaitForKind("call", 1));
  const auto calls = listener_.OfKind("call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Text, "0120111222");
}

TEST(AmiLogin, TheActionCarriesNoLineOfItsOwn) {
  EXPECT_EQ(AmiLoginAction("vane", "pw"),
            "Action: Login\r\nActionID: ringvane-login\r\nUsername: vane\r\nSecret: pw\r\n"
            "Events: call\r\n\r\n");
  // A line break in the user name or secret must not begin a new header, or the text after it
  // would be read as an action of its own.
  EXPECT_EQ(AmiLoginAction("vane\r\nAction: Originate", "p\nw").find("\r\nAction: Originate"),
            std::string::npos);
}

}  // namespace
}  // namespace rv
