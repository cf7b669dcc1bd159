/*
 * Feeds manager-interface text to a TAmiReader and checks the banner and messages it hands back,
 * then checks the wildcard match and the choice of messages that count as incoming calls. The
 * reader tests go through FeedAll, which gathers what one reader reports over several Feed calls.
 * The pattern and call tests need no reader: they run tables of rows, the latter over messages
 * built field by field.
 */
#include "server/AmiMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rv {
namespace {

// Banners and messages are kept in separate lists, so their order relative to each other is not
// checked.
struct TItems {
  std::vector<std::string> Banners;
  std::vector<TAmiMessage> Messages;
};

// The caller owns the reader, so input split over the pieces continues in the same state and
// counters such as Dropped can be read afterwards. For a banner the text comes from
// reader.Banner(), not from the callback's message.
TItems FeedAll(TAmiReader& reader, const std::vector<std::string>& pieces) {
  TItems items;
  for (const auto& piece : pieces) {
    reader.Feed(piece, [&](TAmiReader::EItem item, const TAmiMessage& m) {
      if (item == TAmiReader::EItem::Banner)
        items.Banners.push_back(reader.Banner());
      else
        items.Messages.push_back(m);
    });
  }
  return items;
}

TEST(AmiReader, BannerThenMessagesSplitAnywhere) {
  // Mixes the forms a message may take: a key with no space after its colon, a value that holds a
  // colon itself and is padded with blanks, a line with no colon, and a last message whose lines
  // end in a bare LF.
  const std::string stream =
      "Asterisk Call Manager/5.0.2\r\n"
      "Response: Success\r\nActionID: ringvane-login\r\nMessage: Authentication accepted\r\n\r\n"
      "\r\n"  // a stray blank line is no message
      "Event: Newchannel\r\nchannel:PJSIP/trunk-0001\r\nCallerIDName:  Yamada : Taro \r\n"
      "--END COMMAND--\r\n\r\n"
      "Event: Hangup\nUniqueid: 1.1\n\n";
  // Whole, and byte by byte.
  for (bool bytewise : {false, true}) {
    std::vector<std::string> pieces;
    if (bytewise) {
      // One-character pieces put CR and LF, and the two line ends that close a message, into
      // different Feed calls.
      for (char c : stream)
        pieces.emplace_back(1, c);
    } else {
      pieces.push_back(stream);
    }
    TAmiReader reader;
    const TItems items = FeedAll(reader, pieces);
    ASSERT_EQ(items.Banners, std::vector<std::string>{"Asterisk Call Manager/5.0.2"});
    ASSERT_EQ(items.Messages.size(), 3u);
    // Keys are looked up without regard to case: "message" finds "Message", and below "Channel"
    // finds "channel".
    EXPECT_EQ(items.Messages[0].Value("message"), "Authentication accepted");
    EXPECT_EQ(items.Messages[1].Value("Channel"), "PJSIP/trunk-0001");
    EXPECT_EQ(items.Messages[1].Value("CallerIDName"), "Yamada : Taro");
    EXPECT_EQ(items.Messages[1].Fields.size(), 3u);  // the line without a key is left out
    EXPECT_EQ(items.Messages[2].Value("Uniqueid"), "1.1");
    // The second message had a channel; the third must not inherit it.
    EXPECT_EQ(items.Messages[2].Get("Channel"), nullptr);
  }
}

TEST(AmiReader, OversizedLinesAndMessagesAreBounded) {
  TAmiReader reader;
  // The first line is taken as the banner. The 1000 key lines then add up to 109,890 bytes within
  // one message.
  std::string huge = "Banner\r\nEvent: Big\r\n";
  for (int i = 0; i < 1000; ++i)
    huge += "Key" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  huge += "\r\n";
  // One line of 100,007 characters, then enough short ones to make 102 fields with Event and
  // Value.
  std::string wide = "Event: Wide\r\nValue: " + std::string(100000, 'w') + "\r\n";
  for (int i = 0; i < 100; ++i)
    wide += "K" + std::to_string(i) + ": v\r\n";
  wide += "\r\n";
  // The same reader takes all three, so neither the dropped message nor the shortened one may
  // disturb the next.
  const TItems items = FeedAll(reader, {huge, wide, "Event: After\r\n\r\n"});
  EXPECT_EQ(reader.Dropped(), 1u);  // the message beyond kMaxMessage
  ASSERT_EQ(items.Messages.size(), 2u);
  EXPECT_EQ(items.Messages[0].Value("Event"), "Wide");
  // The line is cut, not the message dropped; "Value: " takes 7 of the kMaxLine characters kept.
  EXPECT_EQ(items.Messages[0].Value("Value").size(), TAmiReader::kMaxLine - 7);
  EXPECT_EQ(items.Messages[0].Fields.size(), TAmiReader::kMaxFields);
  EXPECT_EQ(items.Messages[1].Value("Event"), "After");
}

TEST(AmiPattern, WildcardsAndCase) {
  const struct {
    const char* Pattern;
    const char* Text;
    bool Matches;
  } rows[] = {
      {"from-trunk", "from-trunk", true},
      {"from-trunk", "from-trunk-2", false},
      {"from-trunk*", "from-trunk-2", true},
      {"FROM-TRUNK*", "from-trunk", true},
      {"*trunk*", "PJSIP/trunk-0001", true},
      {"PJSIP/\?\?\?-*", "PJSIP/100-0001", true},
      {"PJSIP/\?\?\?-*", "PJSIP/1000-0001", false},
      {"*", "", true},
      {"?", "", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyd", false},
      {"**a", "ba", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(AmiPatternMatches(row.Pattern, row.Text), row.Matches)
        << row.Pattern << " " << row.Text;
  // Worst case of the back-tracking stays quick.
  EXPECT_FALSE(AmiPatternMatches(std::string(500, '*') + "b", std::string(5000, 'a')));
}

TAmiMessage Message(std::vector<std::pair<std::string, std::string>> fields) {
  return TAmiMessage{std::move(fields)};
}

TEST(AmiRingingCall, WhichMessagesAreCalls) {
  // Uniqueid and Linkedid differ on purpose: the CallId of 17.1 expected below shows that Linkedid
  // wins.
  auto ringing = [](std::string event, std::string state, std::string number,
                    std::string name = "") {
    return Message({{"Event", event},
                    {"Channel", "PJSIP/trunk-0001"},
                    {"ChannelStateDesc", state},
                    {"CallerIDNum", number},
                    {"CallerIDName", name},
                    {"Context", "from-trunk"},
                    {"Uniqueid", "17.2"},
                    {"Linkedid", "17.1"}});
  };
  // An empty Match accepts the message whatever its context. Where IsCall is false, the last three
  // columns are fillers that are not compared. A withheld number becomes "P" and an unknown one
  // the empty string, both with the name cleared.
  const struct {
    const char* Name;
    TAmiMessage Message;
    const char* Match;
    bool IsCall;
    NumberType Kind;
    const char* Number;
    const char* CallerName;
  } rows[] = {
      {"newchannel ring", ringing("Newchannel", "Ring", "0312345678", "Taro"), "", true,
       ntValidNumber, "0312345678", "Taro"},
      {"newstate ringing", ringing("Newstate", "Ringing", "0312345678"), "from-*", true,
       ntValidNumber, "0312345678", ""},
      {"name that is the number", ringing("Newstate", "Ringing", "100", "100"), "", true,
       ntValidNumber, "100", ""},
      {"up", ringing("Newstate", "Up", "0312345678"), "", false, ntValidNumber, "", ""},
      {"other event", ringing("Hangup", "Ring", "0312345678"), "", false, ntValidNumber, "", ""},
      {"other context", ringing("Newchannel", "Ring", "0312345678"), "from-internal", false,
       ntValidNumber, "", ""},
      {"withheld", ringing("Newchannel", "Ring", "Anonymous", "Anonymous"), "", true, ntUnnotify,
       "P", ""},
      {"unknown", ringing("Newchannel", "Ring", "<unknown>", "<unknown>"), "", true, ntNoNumber, "",
       ""},
      {"no fields", Message({}), "", false, ntValidNumber, "", ""},
  };
  for (const auto& row : rows) {
    const std::optional<TAmiCall> call = AmiRingingCall(row.Message, row.Match);
    // Stops the test at a mismatch, so the fields below are compared only when a call was both
    // expected and found.
    ASSERT_EQ(call.has_value(), row.IsCall) << row.Name;
    if (!call)
      continue;
    EXPECT_EQ(call->CallId, "17.1") << row.Name;
    EXPECT_EQ(call->Kind, row.Kind) << row.Name;
    EXPECT_EQ(call->Number, row.Number) << row.Name;
    EXPECT_EQ(call->Name, row.CallerName) << row.Name;
  }
  // Without a Linkedid the channel's own id; long fields are cut, never inside a character, the
  // number to what a record's number field holds.
  const std::string longName = std::string(63, 'a') + "山";
  // The name is 66 bytes in UTF-8, 63 letters and a three-byte character; the cut removes that
  // character whole and leaves 63. The message also has no Context, which an empty pattern lets
  // through.
  const auto call = AmiRingingCall(Message({{"Event", "Newchannel"},
                                            {"ChannelStateDesc", "Ring"},
                                            {"CallerIDNum", std::string(100, '1')},
                                            {"CallerIDName", longName},
                                            {"Uniqueid", "9.9"}}),
                                   "");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->CallId, "9.9");
  EXPECT_EQ(call->Number, std::string(20, '1'));
  EXPECT_EQ(call->Name, std::string(63, 'a'));
}

}  // namespace
}  // namespace rv
