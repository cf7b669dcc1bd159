#include "common/TcpProtocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace rv::tcpproto {
namespace {

// The last two fields are the milliseconds and the weekday, with Sunday as 0, so 3 prints as Wed.
// The 999 ms in the second row must not round 23:59:59 up into the next day.
TEST(TcpProtocol, DateLineUsesEnglishNamesAndTheTwentyFourHourClock) {
  struct TCase {
    TDateTime Utc;
    const char* Line;
  };
  const TCase cases[] = {
      {{2026, 12, 16, 7, 5, 9, 0, 3}, "Date: Wed, 16 Dec 2026 07:05:09 GMT"},
      {{2027, 1, 3, 23, 59, 59, 999, 0}, "Date: Sun, 03 Jan 2027 23:59:59 GMT"},
      {{2026, 9, 5, 0, 0, 0, 0, 6}, "Date: Sat, 05 Sep 2026 00:00:00 GMT"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(FormatDateLine(tc.Utc), tc.Line);
}

// The number goes between the quotes unescaped; the record holds a double quote as '?', so the
// line always splits into its nine items again.
TEST(TcpProtocol, DataLineQuotesTheNumberThatHoldsNoQuote) {
  auto call = MakeNumberDisplayData(1, -1, 12, -1, 3, 10, 5, ntPublicPhone, "C\"x,\"");
  const std::string line = FormatDataLine(*call);
  EXPECT_EQ(line, "1,-1,12,-1,3,10,5,3,\"C?x,?\"");
  PNumberDisplayData parsed;
  ASSERT_TRUE(ParseNumberData(line, parsed));
  EXPECT_EQ(ValuesOf(*parsed), ValuesOf(*call));
}

TEST(TcpProtocol, CommaText) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Items;
  };
  // Blanks separate items just as a comma does, but blanks around a comma belong to that one
  // separator, while two commas enclose an empty item. Empty text gives no items, yet a trailing
  // comma adds an empty one. In the last row the leading blanks are skipped, the doubled quotes
  // become single ones inside the quoted item, and the final comma yields the sixth item, "".
  const TCase cases[] = {
      {"", {}},
      {"0,1", {"0", "1"}},
      {"0 \t 1", {"0", "1"}},
      {"0 , 1", {"0", "1"}},
      {"0,,1", {"0", "", "1"}},
      {"0,", {"0", ""}},
      {",0", {"", "0"}},
      {"0,\"a, b\"", {"0", "a, b"}},
      {"0,\"a\"\"b\"", {"0", "a\"b"}},
      {"0,\"\"", {"0", ""}},
      {"0,\"open", {"0", "open"}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"  1, 2 ,,\"a \"\"b\"\", c\"  x,", {"1", "2", "", "a \"b\", c", "x", ""}},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ParseCommaText(tc.Text), tc.Items) << tc.Text;
}

// Lines a browser sends when a page makes it talk to the command port, against command lines
// that look a little like them.
TEST(TcpProtocol, WebRequestLines) {
  struct TCase {
    const char* Line;
    bool RequestLine;
    bool HostOrOrigin;
  };
  const TCase cases[] = {
      {"POST / HTTP/1.1", true, false},
      {"GET /favicon.ico HTTP/1.0", true, false},
      {"SHUTDOWN / HTTP/1.1", true, false},  // a page may choose any method word
      {"reset * http/1.1", true, false},
      {"M-SEARCH * HTTP/1.1", true, false},
      {"POST / HTTP/2.0", false, false},
      {"POST / HTTP/1.", false, false},
      {"POST / HTTP/1.1x", false, false},
      {"POST /  HTTP/1.1", false, false},
      {"POST HTTP/1.1", false, false},
      {"PO\"ST / HTTP/1.1", false, false},
      {"READ 0,1", false, false},
      {"WRITE 0,\"HTTP/1.1\"", false, false},
      {"NOP", false, false},
      {"", false, false},
      {"Host: 127.0.0.1:9876", false, true},
      {"host:x", false, true},
      {"ORIGIN: null", false, true},
      {"Origin: http://example.test", false, true},
      {"Hostname: x", false, false},
      {"Host", false, false},
      {"User-Agent: curl/7.88.1", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Line);
    EXPECT_EQ(IsHttpRequestLine(tc.Line), tc.RequestLine);
    EXPECT_EQ(IsHttpHostOrOriginLine(tc.Line), tc.HostOrOrigin);
  }
}

TEST(TcpProtocol, DecimalNumbers) {
  struct TCase {
    const char* Text;
    int32_t Value;
  };
  // -7 is the default handed to ParseDecimal, so a row expecting -7 is a refused text. A sign
  // needs digits after it, and blanks or trailing letters spoil the whole text. The limits are
  // those of int32_t: 2147483648 is one too many, while -2147483648 still fits.
  const TCase cases[] = {{"0", 0},           {"17", 17},
                         {"+5", 5},          {"-1", -1},
                         {"", -7},           {"-", -7},
                         {"1x", -7},         {"0x10", -7},
                         {" 1", -7},         {"2147483647", 2147483647},
                         {"2147483648", -7}, {"-2147483648", INT32_MIN}};
  for (const auto& tc : cases)
    EXPECT_EQ(ParseDecimal(tc.Text, -7), tc.Value) << tc.Text;
}

// Nine items with the quoted number last. It must survive parsing and formatting unchanged, and it
// also serves as the data line in the message tests below.
const char kGoodLine[] = "0,2026,12,16,3,7,5,0,\"0312345678\"";

// The expected values are given as the line FormatDataLine writes for the parsed data, so one
// string checks all nine fields.
struct NumberDataCase {
  const char* name;
  const char* line;
  const char* values;  // nullptr: the parse fails
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const NumberDataCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseNumberDataTest : public ::testing::TestWithParam<NumberDataCase> {};

TEST_P(ParseNumberDataTest, Parses) {
  const auto& c = GetParam();
  PNumberDisplayData data;
  bool ok = ParseNumberData(c.line, data);
  if (c.values == nullptr) {
    EXPECT_FALSE(ok);
    return;
  }
  // Must be an ASSERT: after a failed parse the next line would dereference data that was not
  // filled in.
  ASSERT_TRUE(ok);
  EXPECT_EQ(FormatDataLine(*data), c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseNumberDataTest,
    ::testing::Values(
        NumberDataCase{"AsTheServerWritesIt", kGoodLine, kGoodLine},
        NumberDataCase{"EightItems", "0,2026,12,16,3,7,5,0", nullptr},
        NumberDataCase{"TenItems", "0,2026,12,16,3,7,5,0,\"1\",2", nullptr},
        NumberDataCase{"BlanksSeparateToo", "1 2026 1 2 3 4 5 0 \"x\"", "1,2026,1,2,3,4,5,0,\"x\""},
        NumberDataCase{"NonIntegersTakeDefaults", "a,b,c,d,e,f,g,h,\"\"",
                       "0,0,0,0,-1,-1,-1,4,\"\""},
        NumberDataCase{"NumTypeKeepsLowByte", "0,1,1,1,1,1,1,260,\"\"", "0,1,1,1,1,1,1,4,\"\""},
        // A doubled quote is one quote, which the record holds as '?'.
        NumberDataCase{"QuotedNumberKeepsCommaAndBlank", "0,2026,1,2,3,4,5,0,\"03 1,2\"\"\"",
                       "0,2026,1,2,3,4,5,0,\"03 1,2?\""},
        NumberDataCase{"EmptyItemBetweenCommas", "0,,1,2,3,4,5,0,\"\"", "0,0,1,2,3,4,5,0,\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpProtocolClient, ParseResult) {
  struct Case {
    const char* value;
    bool readable;
    bool succeeded;
    int32_t number;
  } cases[] = {
      {"Succeeded", true, true, 0}, {"succeeded", true, true, 0},   {"Failed 5", true, false, 5},
      {"Failed 0", true, false, 0}, {"FAILED -2", true, false, -2}, {"Failed5", true, false, 5},
      {"Failed", false, false, 0},  {"Failed x", false, false, 0},  {"Succeeded!", false, false, 0},
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<TResult<>> result = ParseResult(c.value);
    ASSERT_EQ(result.has_value(), c.readable);
    if (!c.readable)
      continue;
    EXPECT_EQ(result->Ok(), c.succeeded);
    EXPECT_EQ(result->ErrorCode(), c.number);
  }
}

// Later colons stay in the value, as in "READ 1,2: x". Trimming takes tabs and control characters
// such as \x01 along with blanks. An empty name is accepted; only a line with no colon is refused.
TEST(TcpProtocolClient, HeaderLinesAreCutAtTheFirstColonAndTrimmed) {
  std::string name;
  std::string value;
  ASSERT_TRUE(SplitHeaderLine(" Command :\tREAD 1,2: x \x01", name, value));
  EXPECT_EQ(name, "Command");
  EXPECT_EQ(value, "READ 1,2: x");
  ASSERT_TRUE(SplitHeaderLine(":value", name, value));
  EXPECT_EQ(name, "");
  EXPECT_EQ(value, "value");
  EXPECT_FALSE(SplitHeaderLine("no colon here", name, value));
}

TEST(TcpProtocolClient, RequestLinesAsTheServerEchoesThem) {
  EXPECT_EQ(FormatReadCommand(0, 7), "READ 0,7");
  EXPECT_EQ(FormatReadCommand(-1, 30), "READ -1,30");
  EXPECT_EQ(FormatWriteCommand(2, "03 1234"), "WRITE 2,\"03 1234\"");
  EXPECT_EQ(FormatWriteCommand(0, ""), "WRITE 0,\"\"");
}

// What the parser makes of a run of lines: each completed message as "headers|data" (headers
// "Name=Value" joined by ';', data lines by ';'), each fault as "!text", in order.
std::vector<std::string> ParseRun(const std::vector<std::string>& lines,
                                  TTcpMessageParser* parser = nullptr) {
  TTcpMessageParser own;
  TTcpMessageParser& p = parser != nullptr ? *parser : own;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // A fresh string for each line, so a fault is recorded once, at the line that caused it.
    std::string error;
    std::shared_ptr<TTcpResponse> m = p.Feed(line, error);
    if (!error.empty())
      out.push_back("!" + error);
    if (!m)
      continue;
    std::string text;
    for (int32_t i = 0; i < m->Headers().Count(); ++i)
      text += (i ? ";" : "") + m->Headers().Items(i).Name + "=" + m->Headers().Items(i).Value;
    text += "|";
    for (size_t i = 0; i < m->DataLines().size(); ++i)
      text += (i ? ";" : "") + m->DataLines()[i];
    out.push_back(text);
  }
  return out;
}

TEST(TcpProtocolClient, MessageParser) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Lines;
    std::vector<std::string> Out;
  };
  // One empty line ends the headers, one ends the data and one more ends the message, so a message
  // without data needs three in a row. After a terminator fault the parser drops lines until it
  // sees two empty ones together. That is why message B is lost in both skipping cases and C is
  // the first one read again.
  const TCase cases[] = {
      {"response with data",
       {"Command: READ 0,1", "Result: Succeeded", "", kGoodLine, "", ""},
       {std::string("Command=READ 0,1;Result=Succeeded|") + kGoodLine}},
      {"two messages, no data", {"A: 1", "", "", "", "B: 2", "", "", ""}, {"A=1|", "B=2|"}},
      {"no headers", {"", "data", "", ""}, {"|data"}},
      {"header without colon is reported and left out",
       {"Event: OnPhoneDetect", "garbage", "", "", ""},
       {"!ヘッダエラー: \"garbage\"", "Event=OnPhoneDetect|"}},
      {"a line where the last empty line is due skips to two empty lines",
       {"A: 1", "", "", "oops", "B: 2", "", "x", "", "", "C: 3", "", "", ""},
       {"!データ部ターミネータエラー: \"oops\"", "C=3|"}},
      {"one empty line while skipping is not enough",
       {"A: 1", "", "", "oops", "", "B: 2", "", "", "C: 3", "", "", ""},
       {"!データ部ターミネータエラー: \"oops\"", "C=3|"}},
      {"incomplete message gives nothing", {"A: 1", "", "data", ""}, {}},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ParseRun(tc.Lines), tc.Out) << tc.Name;
}

// Of 300 lines in each part the first 256 are kept and the rest are dropped, without upsetting the
// parser's progress through the message.
TEST(TcpProtocolClient, MessageParserKeepsABoundedNumberOfLinesPerPart) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i)
    lines.push_back("H" + std::to_string(i) + ": v");
  lines.push_back("");
  for (int i = 0; i < 300; ++i)
    lines.push_back("d" + std::to_string(i));
  lines.push_back("");
  TTcpMessageParser parser;
  std::shared_ptr<TTcpResponse> message;
  std::string error;
  for (const auto& line : lines)
    ASSERT_EQ(parser.Feed(line, error), nullptr);
  // The empty line after the data has been taken, but the message is handed out only at the next
  // one.
  EXPECT_EQ(parser.State(), TTcpMessageParser::TState::DataEnd);
  message = parser.Feed("", error);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Headers().Count(), 256);
  ASSERT_EQ(message->DataLines().size(), 256u);
  EXPECT_EQ(message->DataLines().front(), "d0");
  EXPECT_EQ(parser.State(), TTcpMessageParser::TState::MessageStart);
}

// A Command header makes a message a response, and without one it counts as an event even if it
// has no Event header. ReadPhoneDetectEvent is the stricter check, and it compares header name and
// event name without regard to case.
TEST(TcpProtocolClient, WhatAMessageIsToTheClient) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Lines;
    TTcpMessageKind Kind;
    const char* Error;  // of ReadPhoneDetectEvent; "" when it reads a call
  };
  const TCase cases[] = {
      {"keep-alive answer",
       {"Command: nop", "Result: Succeeded"},
       TTcpMessageKind::NopResponse,
       "レスポンスヘッダが不正です。"},
      {"command answer",
       {"Command: CLLIST", "Result: Succeeded"},
       TTcpMessageKind::CommandResponse,
       "レスポンスヘッダが不正です。"},
      {"call", {"EVENT: onphonedetect", "Result: Succeeded"}, TTcpMessageKind::Event, ""},
      {"no event header",
       {"Result: Succeeded"},
       TTcpMessageKind::Event,
       "レスポンスヘッダが不正です。"},
      {"other event", {"Event: OnRing"}, TTcpMessageKind::Event, "未定義イベント： \"OnRing\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTcpResponse m;
    for (const auto& line : tc.Lines) {
      std::string name, value;
      ASSERT_TRUE(SplitHeaderLine(line, name, value));
      m.MutableHeaders().Add(name, value);
    }
    // Every case gets a good data line, so only the headers can decide the outcome.
    m.MutableDataLines().push_back(kGoodLine);
    EXPECT_EQ(ClassifyMessage(m), tc.Kind);
    PNumberDisplayData call;
    std::string error;
    EXPECT_EQ(ReadPhoneDetectEvent(m, call, error), *tc.Error == 0);
    EXPECT_EQ(error, tc.Error);
  }
  // Now the headers are right and the data is at fault: first no line at all, then one with two
  // items instead of nine. The second error text replaces the first.
  TTcpResponse event;
  event.MutableHeaders().Add("Event", "OnPhoneDetect");
  PNumberDisplayData call;
  std::string error;
  EXPECT_FALSE(ReadPhoneDetectEvent(event, call, error));
  EXPECT_EQ(error, "OnPhoneDetect イベントデータエラー");
  event.MutableDataLines().push_back("1,2");
  EXPECT_FALSE(ReadPhoneDetectEvent(event, call, error));
  EXPECT_EQ(error, "着信電話番号データエラー: 1,2");
}

}  // namespace
}  // namespace rv::tcpproto
