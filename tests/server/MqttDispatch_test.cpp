/*
 * Tests the MQTT output in two layers: first the pure functions that build payloads, topics and
 * discovery messages, then a running dispatcher against a real mosquitto. In the second layer a
 * test takes its settings from Config, starts a dispatcher, hands it calls and watches what a
 * separate subscriber receives. The dispatcher reports to a shared recording listener, and its
 * traces and errors also serve as the signals by which a test knows that a connection was made,
 * refused or lost. Dispatchers begun through Start are stopped in TearDown, while the listener
 * they report to still exists.
 */
#include "server/MqttDispatch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DispatchTestSupport.h"
#include "MqttTestSupport.h"
#include "support/LogCenter.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv {
namespace {

using nlohmann::json;
using test::TBrokerOptions;
using test::TMosquittoBroker;
using test::TMqttRelay;
using test::TMqttSubscriber;
using test::TReceivedMessage;
using test::TRecordingListener;

// Used both for the dispatcher's context and for the expected topics, which have to agree.
constexpr char kHost[] = "testhost";

// A dispatcher's settings section and context, copied as the tests vary them.
struct TMqttSetup {
  TDispMqttEnv Settings;
  TMqttDispatcherContext Context;

  // Must be requested explicitly, because declaring the copy constructor suppresses the implicit
  // default one.
  TMqttSetup() = default;
  // The settings are carried over by Assign after being default-constructed, while the context is
  // copied directly. Config returns this type by value and so needs it copyable.
  TMqttSetup(const TMqttSetup& other) : Context(other.Context) { Settings.Assign(other.Settings); }
};

// Apart from the minute the date and time are fixed at 2026-12-16 07:05, day of week 3, so the
// expected time texts can be written out as constants.
PNumberDisplayData Call(int32_t index, const std::string& number, NumberType type = ntValidNumber,
                        int32_t minute = 5) {
  return MakeNumberDisplayData(index, 2026, 12, 16, 3, 7, minute, type, number);
}

// ---- payloads and topics

TEST(MqttPayload, HoldsTheNineValuesTheKindsWordAndTheLocalTime) {
  // The offset is in minutes: 9 * 60 = 540 becomes +09:00, and the hour stays 7 because the record
  // is already in local time. Comparing whole parsed objects ignores the order of keys but catches
  // an extra one, such as an empty name.
  const json j = json::parse(MqttCallPayload(*Call(1, "0312345678"), {9 * 60}));
  EXPECT_EQ(j, json::parse(R"({"adaptor_index":1,"year":2026,"month":12,"day":16,
      "day_of_week":3,"hour":7,"minute":5,"num_type":0,"kind":"number",
      "number":"0312345678","time":"2026-12-16T07:05:00+09:00"})"));
}

TEST(MqttPayload, CarriesTheCallersNameWhenThereIsOne) {
  // The quotes inside the name would break the JSON if they were not escaped; parsing the payload
  // back shows that they were.
  TMqttCallContext context{0, "山田 \"太郎\""};
  const json named = json::parse(MqttCallPayload(*Call(0, "0312345678"), context));
  EXPECT_EQ(named["name"], "山田 \"太郎\"");
  EXPECT_EQ(named["number"], "0312345678");
  // An empty name leaves the key out altogether, so a reader can test for its presence.
  context.Name.clear();
  EXPECT_FALSE(json::parse(MqttCallPayload(*Call(0, "0312345678"), context)).contains("name"));
}

TEST(MqttPayload, KindWordsTimeAndTexts) {
  struct TCase {
    const char* Name;
    PNumberDisplayData Record;
    // Minutes east of UTC, negative to the west: -150 is two and a half hours and is written
    // -02:30.
    int32_t Offset;
    const char* Kind;
    const char* Number;  // as the JSON text decodes
    const char* Time;    // null: left out
  };
  const char* const kAt = "2026-12-16T07:05:00+00:00";
  // The time is left out when the record gives no real moment: year -1, minute -1, or 29 February
  // in 2026, which is no leap year, while 2028 is. A type code outside the known ones, here 9,
  // falls back to the word for an error.
  const TCase cases[] = {
      {"withheld", Call(0, "P", ntUnnotify), 0, "withheld", "P", kAt},
      {"out of area, zone west of UTC", Call(0, "S", ntOutOfRange), -150, "out_of_area", "S",
       "2026-12-16T07:05:00-02:30"},
      {"public phone", Call(0, "C", ntPublicPhone), 0, "public_phone", "C", kAt},
      {"no number", Call(0, "", ntNoNumber), 0, "no_number", "", kAt},
      {"error", Call(0, "x", ntError), 0, "error", "x", kAt},
      {"code outside the table", Call(0, "?", static_cast<NumberType>(9)), 0, "error", "?", kAt},
      {"unknown year", MakeNumberDisplayData(0, -1, 2, 29, 0, 7, 5, ntValidNumber, "1"), 0,
       "number", "1", nullptr},
      {"29 February of a leap year",
       MakeNumberDisplayData(0, 2028, 2, 29, 2, 23, 59, ntValidNumber, "1"), 0, "number", "1",
       "2028-02-29T23:59:00+00:00"},
      {"29 February otherwise",
       MakeNumberDisplayData(0, 2026, 2, 29, 2, 23, 59, ntValidNumber, "1"), 0, "number", "1",
       nullptr},
      {"unreadable minute", MakeNumberDisplayData(0, 2026, 1, 2, 5, 7, -1, ntValidNumber, "1"), 0,
       "number", "1", nullptr},
      // The record holds a double quote as '?'; a backslash stays and is escaped.
      {"quotes and backslashes", Call(0, "0\"1\\2"), 0, "number", "0?1\\2", kAt},
      // Bytes that are not UTF-8 are read as the old code page: a half-width katakana in CP932.
      {"old code page", Call(0, "\xB1"), 0, "number", "\xEF\xBD\xB1", kAt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    const json j = json::parse(MqttCallPayload(*tc.Record, {tc.Offset}));
    EXPECT_EQ(j["kind"], tc.Kind);
    EXPECT_EQ(j["number"], tc.Number);
    // A missing time means that the key is absent, not that it is null or an empty string.
    if (tc.Time != nullptr)
      EXPECT_EQ(j["time"], tc.Time);
    else
      EXPECT_FALSE(j.contains("time"));
  }
}

TEST(MqttTopics, HostNameIsOneTopicLevel) {
  EXPECT_EQ(TMqttTopics("ringvane", "pc1").Call(2), "ringvane/pc1/adaptor/2/call");
  // The prefix may span several levels and keeps its slash. In the host name the slash and the
  // wildcards + and # turn into underscores, as a slash would add a level and wildcards are not
  // allowed in a topic that is published to.
  EXPECT_EQ(TMqttTopics("a/b", "x/y+z#").Status(), "a/b/x_y_z_/status");
  EXPECT_EQ(MqttHostLevel(""), "localhost");
}

TEST(MqttDiscovery, ASensorAndAnEventPerAdaptorOnTheirCallTopics) {
  TMqttSetup config;
  config.Context.HostName = "pc.lan";
  config.Context.AdaptorCount = 2;
  // The messages come in pairs per adapter, sensor first and event second: adapter a has indexes
  // 2a and 2a + 1. Two adapters give four, and index 2 is the sensor of adapter 1.
  const auto messages = MqttDiscoveryMessages(config.Settings, config.Context);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].Topic, "homeassistant/sensor/ringvane_pc_lan/adaptor0_last_call/config");
  EXPECT_EQ(messages[3].Topic, "homeassistant/event/ringvane_pc_lan/adaptor1_call/config");
  const json sensor = json::parse(messages[2].Payload);
  // The call topics keep the dot of pc.lan, whereas the identifiers and the discovery topics write
  // it as pc_lan.
  EXPECT_EQ(sensor["state_topic"], "ringvane/pc.lan/adaptor/1/call");
  EXPECT_EQ(sensor["json_attributes_topic"], "ringvane/pc.lan/adaptor/1/call");
  EXPECT_EQ(sensor["availability_topic"], "ringvane/pc.lan/status");
  EXPECT_EQ(sensor["unique_id"], "ringvane_pc_lan_adaptor1_last_call");
  EXPECT_EQ(sensor["default_entity_id"], "sensor.ringvane_pc_lan_adaptor1_last_call");
  EXPECT_EQ(sensor["device"]["identifiers"], json::array({"ringvane_pc_lan"}));
  EXPECT_EQ(sensor["device"]["sw_version"], RV_PROJECT_VERSION);
  const json event = json::parse(messages[3].Payload);
  // These are the kind words that call payloads carry; a word missing here would be an event type
  // the receiver was not told about.
  EXPECT_EQ(event["event_types"], json::array({"number", "withheld", "out_of_area", "public_phone",
                                               "no_number", "error"}));
  // Identical device blocks let Home Assistant group the sensor and the event under one device.
  EXPECT_EQ(event["device"], sensor["device"]);
  // The plus signs stand for the component and the object, so one filter finds both sorts of
  // entity of this host but not those of another.
  EXPECT_EQ(MqttDiscoveryFilter(config.Settings, config.Context),
            "homeassistant/+/ringvane_pc_lan/+/config");
}

// ---- against a real broker

class MqttDispatch : public test::TLogCenterTest {
 protected:
  // The delays of 20 to 100 ms keep the tests that reconnect short. The port is known before the
  // broker runs, so a test can configure a dispatcher for a broker that is still down.
  TMqttSetup Config(const TMosquittoBroker& broker) {
    TMqttSetup c;
    c.Settings.BrokerHost = "127.0.0.1";
    c.Settings.BrokerPort = broker.Port();
    c.Settings.ClientId = "ringvane-test";
    c.Context.HostName = kHost;
    c.Context.AdaptorCount = 2;
    c.Settings.Backlog = 10;
    c.Context.ReconnectMinDelayMs = 20;
    c.Context.ReconnectMaxDelayMs = 100;
    return c;
  }
  // Keeps a reference in started_, so the dispatcher is stopped even if an assertion ends the test
  // early or the caller drops the result.
  std::shared_ptr<TMqttDispatcher> Start(const TMqttSetup& c) {
    auto d = CreateMqttDispatcher(&listener_, c.Settings, c.Context);
    started_.push_back(d);
    return d;
  }
  // Terminate only asks for the end and WaitFor waits for it, up to a bound. It has to cope with a
  // dispatcher that is already stopped, because TearDown repeats the call for those a test stopped
  // itself.
  void Stop(const std::shared_ptr<TMqttDispatcher>& d) {
    d->Terminate();
    ASSERT_TRUE(d->WaitFor(static_cast<uint32_t>(test::kWaitBound.count())));
  }
  void TearDown() override {
    for (auto& d : started_)
      Stop(d);
  }
  // Searches all traces recorded so far, not just new ones: a text from an earlier connection
  // satisfies the wait at once unless the listener was cleared.
  bool WaitTrace(const std::string& part) {
    return test::WaitUntil([&] {
      for (const auto& t : listener_.TracesCopy()) {
        if (t.find(part) != std::string::npos)
          return true;
      }
      return false;
    });
  }
  bool WaitError(const std::string& part) {
    return test::WaitUntil([&] { return HasError(part); });
  }
  // Looks once without waiting, for errors that must already have been reported when it is called.
  bool HasError(const std::string& part) {
    for (const auto& e : listener_.ErrorsCopy()) {
      if (e.find(part) != std::string::npos)
        return true;
    }
    return false;
  }
  // Keeps the order of arrival, so comparing the result with a list checks order and count
  // together.
  static std::vector<std::string> Numbers(const std::vector<TReceivedMessage>& messages) {
    std::vector<std::string> numbers;
    for (const auto& m : messages)
      numbers.push_back(json::parse(m.Payload)["number"]);
    return numbers;
  }

  // Declared before started_, hence destroyed after it: the dispatchers hold a pointer to this
  // listener.
  TRecordingListener listener_;
  std::vector<std::shared_ptr<TMqttDispatcher>> started_;
  const TMqttTopics topics_{"ringvane", kHost};
};

TEST_F(MqttDispatch, CallsArriveOnTheirTopicsAndTheStatusIsRetainedOnline) {
  TMosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  TMqttSubscriber sub(broker.PlainPort(), "ringvane/#");
  auto d = Start(Config(broker));
  // The status shows that the dispatcher is connected, so the calls below go out directly instead
  // of waiting in the backlog.
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "online"));

  d->Dispatch(Call(0, "0312345678"));
  d->Dispatch(Call(1, "P", ntUnnotify));
  // The call for adapter 1 was dispatched last; once it is here, the one for adapter 0 can be
  // counted without a wait of its own.
  ASSERT_TRUE(sub.WaitCount(topics_.Call(1), 1));
  ASSERT_EQ(sub.On(topics_.Call(0)).size(), 1u);
  const json first = json::parse(sub.On(topics_.Call(0))[0].Payload);
  EXPECT_EQ(first["number"], "0312345678");
  EXPECT_EQ(first["adaptor_index"], 0);
  EXPECT_EQ(json::parse(sub.On(topics_.Call(1))[0].Payload)["kind"], "withheld");
  EXPECT_TRUE(listener_.HasTrace("電話着信あり"));

  // A late subscriber finds the status and the last call of each adapter retained.
  TMqttSubscriber late(broker.PlainPort(), "ringvane/#");
  ASSERT_TRUE(late.WaitCount(topics_.Call(1), 1));
  // The broker sets this flag on messages it had stored before the subscription, so only a late
  // subscriber can prove retention.
  EXPECT_TRUE(late.On(topics_.Call(1))[0].Retained);
  ASSERT_TRUE(late.WaitLast(topics_.Status(), "online"));
  EXPECT_TRUE(late.On(topics_.Status()).back().Retained);

  // A clean stop leaves the status "offline", retained.
  Stop(d);
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "offline"));
  // The first subscriber saw the change live, which says nothing about storage; a new one has to
  // find it.
  TMqttSubscriber after(broker.PlainPort(), topics_.Status());
  ASSERT_TRUE(after.WaitLast(topics_.Status(), "offline"));
  EXPECT_TRUE(after.On(topics_.Status()).back().Retained);
  // The index is evaluated only when the expectation fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(listener_.ErrorsCopy().empty()) << listener_.ErrorsCopy()[0];
}

TEST_F(MqttDispatch, CallsCarryThePhonebooksNamesAndAChangedFileIsReadAgain) {
  TMosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  test::TTempDir dir;
  const std::string book = dir.File("phonebook.csv");
  test::WriteFile(book, "number,name\n03-1234-5678,山田太郎\nnot a number,x\n");
  TMqttSubscriber sub(broker.PlainPort(), "ringvane/#");
  TMqttSetup config = Config(broker);
  config.Context.BaseDir = dir.Path();
  config.Context.PhonebookFile = "phonebook.csv";  // relative: in BaseDir
  auto d = Start(config);
  // The bad line is told at the start, with its number.
  EXPECT_TRUE(WaitError(book + " の 3 行目を読み飛ばしました"));
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "online"));

  // One number in the book, one that is not in it and one withheld call: only the first may get a
  // name.
  d->Dispatch(Call(0, "0312345678"));
  d->Dispatch(Call(0, "0399999999"));
  d->Dispatch(Call(0, "P", ntUnnotify));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 3));
  auto calls = sub.On(topics_.Call(0));
  EXPECT_EQ(json::parse(calls[0].Payload)["name"], "山田太郎");
  EXPECT_FALSE(json::parse(calls[1].Payload).contains("name"));
  EXPECT_FALSE(json::parse(calls[2].Payload).contains("name"));
  // A name from the line shows where the book has none, and gives way to the book's.
  TNumberDisplayValues fromLine = ValuesOf(*Call(0, "0312345678"));
  d->Dispatch(MakeNumberDisplayData(fromLine, "YAMADA T"));
  // The book lacks this number, so the name from the line is the only one available.
  fromLine.Number = "0355555555";
  d->Dispatch(MakeNumberDisplayData(fromLine, "SATO H"));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 5));
  calls = sub.On(topics_.Call(0));
  EXPECT_EQ(json::parse(calls[3].Payload)["name"], "山田太郎");
  EXPECT_EQ(json::parse(calls[4].Payload)["name"], "SATO H");

  // Edited while the server runs: the next call finds the new name.
  test::WriteFile(book, "0399999999,鈴木\n");
  // This number went out without a name above, so a name now can only come from the changed file.
  // The new text has no heading, and its first line must count as an entry.
  d->Dispatch(Call(0, "0399999999"));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 6));
  EXPECT_EQ(json::parse(sub.On(topics_.Call(0))[5].Payload)["name"], "鈴木");
  // Gone: the calls go out without names, and that is told.
  ASSERT_EQ(::unlink(book.c_str()), 0);
  d->Dispatch(Call(0, "0399999999"));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 7));
  EXPECT_FALSE(json::parse(sub.On(topics_.Call(0))[6].Payload).contains("name"));
  // No wait here: the check relies on the failed read being reported before the call that has just
  // arrived was published.
  EXPECT_TRUE(HasError(book + " を読めません (no such file)"));
}

TEST_F(MqttDispatch, QosAndRetainFollowTheSettings) {
  TMosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  auto c = Config(broker);
  c.Settings.Qos = 0;
  // Applies to the calls only; the status below is still found by a subscriber that comes later.
  c.Settings.Retain = false;
  c.Settings.Discovery = false;
  TMqttSubscriber sub(broker.PlainPort(), "ringvane/#");
  auto d = Start(c);
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "online"));
  d->Dispatch(Call(0, "1"));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 1));
  // Not retained: a late subscriber gets the status only.
  TMqttSubscriber late(broker.PlainPort(), "ringvane/#");
  // Also shows that the late subscription is active. Call 2 is neither retained nor repeated, so
  // it would be missed if it were sent earlier.
  ASSERT_TRUE(late.WaitLast(topics_.Status(), "online"));
  d->Dispatch(Call(0, "2"));
  ASSERT_TRUE(late.WaitCount(topics_.Call(0), 1));
  // Had call 1 been retained, the list would read 1, 2.
  EXPECT_EQ(Numbers(late.On(topics_.Call(0))), std::vector<std::string>{"2"});
}

TEST_F(MqttDispatch, DiscoveryIsRetainedAndAdaptorsGoneFromTheSettingsAreRemoved) {
  TMosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  auto c = Config(broker);
  c.Context.AdaptorCount = 3;
  // Three adapters with two messages each make six; indexes 4 and 5 belong to the third adapter.
  const auto three = MqttDiscoveryMessages(c.Settings, c.Context);
  {
    // Seen live first, so that they are on the broker before the late subscriber asks.
    TMqttSubscriber watch(broker.PlainPort(), "homeassistant/#");
    auto d = Start(c);
    ASSERT_TRUE(watch.WaitFor([&](const auto& m) { return m.size() >= three.size(); }));
    TMqttSubscriber late(broker.PlainPort(), "homeassistant/#");
    ASSERT_TRUE(late.WaitFor([&](const auto& m) { return m.size() >= three.size(); }));
    for (const auto& m : three) {
      auto on = late.On(m.Topic);
      ASSERT_EQ(on.size(), 1u) << m.Topic;
      EXPECT_TRUE(on[0].Retained);
      // The dispatcher must publish just what the pure function returns for the same settings,
      // which lets the function serve as the expectation.
      EXPECT_EQ(on[0].Payload, m.Payload);
      EXPECT_TRUE(json::accept(on[0].Payload));
    }
    Stop(d);
  }

  // The next start knows two adapters: the third one's entities are removed.
  c.Context.AdaptorCount = 2;
  TMqttSubscriber sub(broker.PlainPort(), "homeassistant/#");
  // The six stored messages have to be in before the next start, so that the empty payloads below
  // are seen as the change it makes.
  ASSERT_TRUE(sub.WaitFor([&](const auto& m) { return m.size() >= three.size(); }));
  Start(c);
  // An empty retained payload makes the broker delete the stored message, and Home Assistant takes
  // it as the removal of the entity.
  for (size_t i = 4; i < 6; ++i)
    ASSERT_TRUE(sub.WaitLast(three[i].Topic, "")) << three[i].Topic;
  // A new subscription gets only what the broker still stores, so the topics of the third adapter
  // must be silent.
  TMqttSubscriber fresh(broker.PlainPort(), "homeassistant/#");
  const auto two = MqttDiscoveryMessages(c.Settings, c.Context);
  ASSERT_TRUE(fresh.WaitFor([&](const auto& m) { return m.size() >= two.size(); }));
  EXPECT_TRUE(fresh.On(three[4].Topic).empty());
  EXPECT_TRUE(fresh.On(three[5].Topic).empty());
  EXPECT_EQ(fresh.On(two[0].Topic).size(), 1u);
}

TEST_F(MqttDispatch, BrokerDownAtStartThenUpGetsTheWaitingCallsInOrder) {
  // At first only the test's subscriber may connect, so that it is subscribed before the
  // dispatcher's calls go out.
  TMosquittoBroker broker({"watcher", "watch-pw", false});
  auto c = Config(broker);
  // The broker does not know this user until AddUser below, so after it starts it still turns the
  // dispatcher away and the calls keep waiting.
  c.Settings.Username = "vane";
  c.Settings.Password = "late-pw";
  c.Settings.Backlog = 3;
  auto d = Start(c);
  // Once the first attempt has failed the calls can only queue, which makes the backlog of 3 fill
  // up predictably.
  ASSERT_TRUE(WaitError("に接続できません"));
  for (const char* n : {"1", "2", "3"})
    d->Dispatch(Call(0, n));
  // Beyond the backlog the call is dropped and the overflow reported.
  d->Dispatch(Call(0, "4"));
  EXPECT_TRUE(listener_.HasError("バックログのオーバーフロー"));

  ASSERT_TRUE(broker.Start());
  TMqttSubscriber sub(broker.PlainPort(), "ringvane/#", "watcher", "watch-pw");
  // The refusal must have happened before the user is added; this also covers the step from an
  // unreachable broker to one that rejects the login.
  ASSERT_TRUE(WaitError("拒否されました"));
  ASSERT_TRUE(broker.AddUser("vane", "late-pw"));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 3));
  // Call 4 was dropped, so the newest call gives way and the three older ones keep their order.
  EXPECT_EQ(Numbers(sub.On(topics_.Call(0))), (std::vector<std::string>{"1", "2", "3"}));
  // A failure that repeats is reported once.
  int refused = 0;
  // Adds 1 for each error with this text. Attempts follow one another at 20 to 100 ms while the
  // broker is down, yet only one report is allowed.
  for (const auto& e : listener_.ErrorsCopy())
    refused += e.find("Connection refused") != std::string::npos;
  EXPECT_EQ(refused, 1);
}

TEST_F(MqttDispatch, ReconnectsAfterTheBrokerRestarted) {
  TMosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  auto d = Start(Config(broker));
  ASSERT_TRUE(WaitTrace("に接続しました"));
  broker.Kill();
  // Dispatching only after the loss was noticed sends the call through the backlog rather than
  // into a broken connection.
  ASSERT_TRUE(WaitError("との接続が切れました"));
  d->Dispatch(Call(0, "while down"));
  ASSERT_TRUE(broker.Start());
  // It may subscribe after the dispatcher has already delivered the waiting call. That does no
  // harm, because calls are retained by default and the broker then hands over the stored one.
  TMqttSubscriber sub(broker.PlainPort(), "ringvane/#");
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 1));
  EXPECT_EQ(Numbers(sub.On(topics_.Call(0))), std::vector<std::string>{"while down"});
  ASSERT_TRUE(sub.WaitLast(topics_.Status(), "online"));
  d->Dispatch(Call(0, "after"));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 2));
}

TEST_F(MqttDispatch, NoCallIsLostOverABrokerRestartWhileCallsFlow) {
  // At 10 ms apart the calls flow for at least 1.5 seconds, long enough for the broker to stop and
  // start among them.
  constexpr int kCalls = 150;
  // The broker stops with a call in flight: at QoS 2 it acknowledged the call (PUBREC) but never
  // received the release; at QoS 1 it passed the call on, but its acknowledgement never came.
  struct TCase {
    int Qos;
    TMqttRelay::TWay Way;
    // The MQTT packet type at which the relay stops passing data: 6 is PUBREL, sent to the broker,
    // and 4 is PUBACK, sent to the client.
    uint8_t HeldPacket;
  };
  for (const TCase& tc :
       {TCase{2, TMqttRelay::TWay::ToBroker, 6}, TCase{1, TMqttRelay::TWay::ToClient, 4}}) {
    SCOPED_TRACE("qos " + std::to_string(tc.Qos));
    // Without this the second round would find the connect and disconnect messages of the first
    // and not wait at all.
    listener_.Clear();
    TBrokerOptions persistent;
    // Lets the broker keep its sessions and stored messages over the restart, without which calls
    // it had already acknowledged could be lost.
    persistent.Persistence = true;
    TMosquittoBroker broker(persistent);
    ASSERT_TRUE(broker.Start());
    // Only the dispatcher goes through the relay. The subscriber connects directly, so holding
    // packets does not disturb what it receives.
    TMqttRelay relay(broker.Port());
    // A subscriber whose session the broker keeps, so that it is sent what arrives while it
    // reconnects after the restart.
    TMqttSubscriber sub(broker.PlainPort(), topics_.Call(0), "", "",
                        "ringvane-test-watch-" + std::to_string(tc.Qos), 2);
    auto c = Config(broker);
    c.Settings.BrokerPort = relay.Port();
    c.Settings.Qos = tc.Qos;
    c.Settings.Discovery = false;
    // Room for 300 waiting calls against 150 sent: a missing call cannot be blamed on an overflow.
    c.Settings.Backlog = 2 * kCalls;
    auto d = Start(c);
    ASSERT_TRUE(WaitTrace("に接続しました"));
    // A call every 10 ms, as from a busy line, while the broker is stopped and started again
    // by its process id, keeping its sessions as a service's restart does.
    std::thread caller([&] {
      for (int i = 0; i < kCalls; ++i) {
        d->Dispatch(Call(0, std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // From here to the join the results are only stored. A failing ASSERT would return while the
    // thread is still joinable, and its destructor would then end the whole program. The wait is
    // for 150 / 5 = 30 calls, so the stop falls in the middle of the flow.
    const bool flowing = sub.WaitCount(topics_.Call(0), kCalls / 5);
    relay.Hold(tc.Way, tc.HeldPacket);
    // Makes sure that a handshake really is half done when the broker stops; otherwise the restart
    // might fall between two calls.
    const bool held = relay.WaitHeld();
    const bool stopped = broker.Stop();
    const bool lost = WaitError("との接続が切れました");
    const bool restarted = broker.Start();
    caller.join();
    ASSERT_TRUE(flowing && held && stopped && lost && restarted);

    // Every call arrives, in order; a second copy of one is allowed.
    std::vector<std::string> firsts;
    EXPECT_TRUE(sub.WaitFor([&](const std::vector<TReceivedMessage>& all) {
      std::set<std::string> seen;
      // The predicate can run many times and gets the whole list, so it starts over instead of
      // adding to the last result.
      firsts.clear();
      for (const auto& m : all) {
        const std::string number = json::parse(m.Payload)["number"];
        // The insertion succeeds only for the first copy of a number, so a repeat neither counts
        // nor disturbs the order.
        if (seen.insert(number).second)
          firsts.push_back(number);
      }
      return firsts.size() >= static_cast<size_t>(kCalls);
    })) << firsts.size()
        << " of " << kCalls << " calls arrived";
    std::vector<std::string> expected;
    for (int i = 0; i < kCalls; ++i)
      expected.push_back(std::to_string(i));
    EXPECT_EQ(firsts, expected);
    EXPECT_FALSE(listener_.HasError("バックログのオーバーフロー"));
    // Ends the dispatcher before the relay and broker of this round are destroyed at the end of
    // the loop body.
    Stop(d);
  }
}

TEST_F(MqttDispatch, ACallMeetingABrokerJustGoneIsSentOnTheNextConnection) {
  // The broker goes away while the dispatcher is busy, so that the call's own publish is the
  // first to meet the broken connection, before any read has seen its end.
  for (int qos : {0, 1, 2}) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    listener_.Clear();
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TMqttRelay relay(broker.Port());
    TMqttSubscriber sub(broker.Port(), topics_.Call(0), "", "", "", 2);
    // Cuts the connection once only; a cut at a later trace would break the connection on which
    // the call is to be repeated.
    std::atomic<bool> cutDone{false};
    // The hook runs inside the trace announcing the call, before its publish, which places the cut
    // exactly between the two.
    listener_.BeforeTrace = [&](const std::string& message) {
      if (message == "電話着信あり" && !cutDone.exchange(true))
        relay.Cut();
    };
    auto c = Config(broker);
    c.Settings.BrokerPort = relay.Port();
    c.Settings.Qos = qos;
    c.Settings.Discovery = false;
    auto d = Start(c);
    ASSERT_TRUE(WaitTrace("に接続しました"));
    d->Dispatch(Call(0, "0312345678"));
    // At QoS 0 the protocol itself repeats nothing, so the dispatcher has to keep the call until
    // it can go out on the new connection.
    EXPECT_TRUE(sub.WaitCount(topics_.Call(0), 1));
    EXPECT_TRUE(WaitError("との接続が切れました"));
    // The lost connection is to be reported as such, not as a call that could not be sent.
    for (const auto& e : listener_.ErrorsCopy())
      EXPECT_EQ(e.find("送信できません"), std::string::npos) << e;
    Stop(d);
    // The hook refers to locals of this round. It is removed after the dispatcher has stopped and
    // before those locals disappear.
    listener_.BeforeTrace = nullptr;
  }
}

TEST_F(MqttDispatch, TheReconnectDelayDoublesUpToItsMaximum) {
  // Nobody listens on the port: every attempt is refused at once, and the schedule the
  // dispatcher announces is the one it keeps.
  TMosquittoBroker broker;
  auto c = Config(broker);
  c.Context.ReconnectMinDelayMs = 20;
  // Deliberately not a doubling of 20: after 20, 40 and 80 the next step would be 160, which must
  // be cut to 130 and then stay there.
  c.Context.ReconnectMaxDelayMs = 130;
  Start(c);
  const std::string unit = " ミリ秒後に再接続します。";
  std::vector<std::string> delays;
  ASSERT_TRUE(test::WaitUntil([&] {
    delays.clear();
    for (const auto& t : listener_.TracesCopy()) {
      // The length is compared first, as the unsigned subtraction would wrap for a shorter trace.
      // What precedes the suffix is the delay as text.
      if (t.size() > unit.size() && t.compare(t.size() - unit.size(), unit.size(), unit) == 0)
        delays.push_back(t.substr(0, t.size() - unit.size()));
    }
    return delays.size() >= 6;
  }));
  // Further attempts may have been announced before the wait ended; only the first six are
  // compared.
  delays.resize(6);
  EXPECT_EQ(delays, (std::vector<std::string>{"20", "40", "80", "130", "130", "130"}));
}

TEST_F(MqttDispatch, UserAndPasswordAreAcceptedAndAWrongPasswordIsNotLogged) {
  TMosquittoBroker broker({"vane", "s3cret-Pa55", false});
  ASSERT_TRUE(broker.Start());
  TMqttSubscriber sub(broker.PlainPort(), "ringvane/#", "vane", "s3cret-Pa55");
  auto c = Config(broker);
  c.Settings.Username = "vane";
  c.Settings.Password = "s3cret-Pa55";
  auto d = Start(c);
  d->Dispatch(Call(0, "1"));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 1));
  // The next dispatcher uses the same client id, and a broker drops an existing client when
  // another connects under its id.
  Stop(d);

  c.Settings.Password = "wrong-Pa55word";
  Start(c);
  ASSERT_TRUE(WaitError("拒否されました"));
  for (const auto& line : listener_.ErrorsCopy()) {
    // The fragment occurs in both the right and the wrong password, so one search covers the two
    // of them.
    EXPECT_EQ(line.find("Pa55"), std::string::npos) << line;
  }
  for (const auto& line : listener_.TracesCopy()) {
    EXPECT_EQ(line.find("Pa55"), std::string::npos) << line;
  }
}

TEST_F(MqttDispatch, TlsWithTheTestAuthority) {
  TMosquittoBroker broker({"", "", true});
  ASSERT_TRUE(broker.Start());
  TMqttSubscriber sub(broker.PlainPort(), "ringvane/#");
  auto c = Config(broker);
  // Naming a CA file is what switches the connection to TLS; the subscriber stays on the plain
  // port and needs no certificate.
  c.Settings.CaFile = broker.CaFile();
  auto d = Start(c);
  d->Dispatch(Call(0, "over tls"));
  ASSERT_TRUE(sub.WaitCount(topics_.Call(0), 1));
  Stop(d);

  // Without TLS the TLS listener does not answer as a broker.
  c.Settings.CaFile.clear();
  // Same port as before, now spoken to without TLS, so the failure comes from the protocol and not
  // from a missing listener.
  Start(c);
  ASSERT_TRUE(WaitError("に接続できません"));
}

TEST_F(MqttDispatch, AMissingCaFileFailsTheStart) {
  TMosquittoBroker broker;
  auto c = Config(broker);
  c.Settings.CaFile = "/nonexistent/ca.crt";
  // Created directly rather than through Start, since the exception leaves no dispatcher to stop.
  // The broker need not run: the file is checked before any connection matters.
  EXPECT_THROW(CreateMqttDispatcher(&listener_, c.Settings, c.Context), std::runtime_error);
}

TEST_F(MqttDispatch, StopsAtOnceWithABrokerThatNeverAnswers) {
  // A listening socket that is never served: the connection stands, the broker's answer never
  // comes.
  test::TTempDir dir;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The port is still zero, so the system picks a free one, which getsockname reads back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections up to the backlog without an accept, which is why the
  // dispatcher gets connected but hears nothing.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TMqttSetup c;
  c.Settings.BrokerHost = "127.0.0.1";
  c.Settings.BrokerPort = ntohs(a.sin_port);
  c.Context.HostName = kHost;
  auto d = CreateMqttDispatcher(&listener_, c.Settings, c.Context);
  // Terminate must meet an attempt that has begun; called sooner, it could end a dispatcher that
  // had not yet tried to connect.
  ASSERT_TRUE(WaitTrace("に接続します"));
  d->Terminate();
  EXPECT_TRUE(d->WaitFor(static_cast<uint32_t>(test::kWaitBound.count())));
  // The listener must be told of the end exactly once, even though no session was ever
  // established.
  EXPECT_EQ(listener_.TerminatedOf(d.get()), 1);
  ::close(fd);
}

}  // namespace
}  // namespace rv
