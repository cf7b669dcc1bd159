/*
 * Checks how a call record becomes a text line and a JSON line, and how the command line's
 * phonebook path and endpoints are worked out. Most cases build a record with
 * MakeNumberDisplayData, add a TCallNotes where an entry number, name or source belongs to the
 * call, and compare the whole output. Spacing, padding and key order are therefore part of what is
 * fixed here.
 */
#include "ctl/CallFormat.h"

#include <gtest/gtest.h>

#include "ctl/Commands.h"

namespace rv {
namespace {

TEST(CallFormat, TextLineShowsDateAdaptorAndNumberOrKind) {
  auto call = MakeNumberDisplayData(1, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");
  EXPECT_EQ(FormatCallText(*call), "2026/12/18 09:07  adaptor 1  0312345678");
  // Unknown values arrive as -1 and become dashes as wide as the field, four for the year and two
  // for the month, while the known day 3 is padded to 03. For a hidden number the kind's wording
  // replaces the raw "P".
  auto hidden = MakeNumberDisplayData(0, -1, -1, 3, 0, 23, 59, ntUnnotify, "P");
  EXPECT_EQ(FormatCallText(*hidden), "----/--/03 23:59  adaptor 0  非通知");
}

// A record from elsewhere than MakeNumberDisplayData, which would already have made it safe.
class TRawNumber final : public INumberDisplayData {
 public:
  explicit TRawNumber(std::string number) : Raw(std::move(number)) {}
  int32_t AdaptorIndex() const override { return 0; }
  int32_t Year() const override { return 2026; }
  int32_t Month() const override { return 12; }
  int32_t Day() const override { return 18; }
  int32_t DayOfWeek() const override { return 5; }
  int32_t Hour() const override { return 9; }
  int32_t Minute() const override { return 7; }
  NumberType NumType() const override { return ntValidNumber; }
  std::string Number() const override { return Raw; }

 private:
  std::string Raw;
};

TEST(CallFormat, TextLineShowsControlBytesOfTheNumberEscaped) {
  // ESC and BEL come out as upper-case hex escapes, CR and LF in their short forms, so the call
  // stays on one line and a terminal receives no control sequence.
  EXPECT_EQ(FormatCallText(TRawNumber("03\x1b]0;owned\x07\r\n")),
            "2026/12/18 09:07  adaptor 0  03\\x1B]0;owned\\x07\\r\\n");
}

TEST(CallFormat, JsonCarriesTheNineValuesAndIsAlwaysValid) {
  auto call = MakeNumberDisplayData(0, 2026, 1, 2, 6, 3, 4, ntNoNumber, "");
  EXPECT_EQ(FormatCallJson(*call),
            "{\"AdaptorIndex\":0,\"Year\":2026,\"Month\":1,\"Day\":2,\"DayOfWeek\":6,\"Hour\":3,"
            "\"Minute\":4,\"NumType\":4,\"Number\":\"\"}");
  TCallNotes notes;
  notes.Source = "tcp";
  // The JSON without notes ends in "}", so cutting at its size minus one skips the shared part and
  // leaves just what the notes add, with the closing brace.
  EXPECT_EQ(FormatCallJson(*call, notes).substr(FormatCallJson(*call).size() - 1),
            ",\"Source\":\"tcp\"}");
  EXPECT_EQ(JsonString("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u0001\"");
  EXPECT_EQ(JsonString("非通知"), "\"非通知\"");
  // A stray byte from the wire cannot break the JSON line.
  EXPECT_EQ(JsonString("\xFF"), "\"\xEF\xBF\xBD\"");
}

TEST(CallFormat, NameFollowsTheNumber) {
  auto call = MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");
  TCallNotes notes;
  notes.Name = "山田 \"太郎\"";
  notes.Source = "multicast";
  // The source leads the text line but comes last in the JSON. Quotes in a name are escaped in the
  // JSON alone.
  EXPECT_EQ(FormatCallText(*call, notes),
            "[multicast] 2026/12/18 09:07  adaptor 0  0312345678  山田 \"太郎\"");
  EXPECT_EQ(FormatCallJson(*call, notes),
            "{\"AdaptorIndex\":0,\"Year\":2026,\"Month\":12,\"Day\":18,\"DayOfWeek\":5,"
            "\"Hour\":9,\"Minute\":7,\"NumType\":0,\"Number\":\"0312345678\","
            "\"Name\":\"山田 \\\"太郎\\\"\",\"Source\":\"multicast\"}");
}

TEST(CallFormat, MemoryEntriesCarryTheirNumberAndAnEmptyOneShowsNoDate) {
  // The adapter's answer for an entry that holds nothing.
  auto empty = MakeNumberDisplayData(1, -1, 99, 99, 9, 99, 99, ntNoNumber, "");
  TCallNotes notes;
  notes.Entry = 7;
  EXPECT_TRUE(IsEmptyMemoryEntry(*empty));
  // The entry number is padded to two places. "(empty)" is filled up to the 16 characters of a
  // date and time, which keeps the adaptor column aligned with the other entries.
  EXPECT_EQ(FormatCallText(*empty, notes), "entry  7  (empty)           adaptor 1");
  EXPECT_EQ(FormatCallJson(*empty, notes), "{\"Entry\":7,\"AdaptorIndex\":1,\"Empty\":true}");
  // A real call without a number has the same kind, but a date.
  auto noNumber = MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntNoNumber, "");
  EXPECT_FALSE(IsEmptyMemoryEntry(*noNumber));
  EXPECT_EQ(FormatCallText(*noNumber, notes),
            "entry  7  2026/12/18 09:07  adaptor 0  電話番号なし");
  // rfind with position 0 can match at the start only, so this compares the beginning of the line.
  EXPECT_EQ(
      FormatCallJson(*noNumber, notes).rfind("{\"Entry\":7,\"AdaptorIndex\":0,\"Year\":2026,", 0),
      0u);
  // Each field at 99 alone is no empty entry (and a call outside memory is shown as it came).
  EXPECT_FALSE(IsEmptyMemoryEntry(*MakeNumberDisplayData(0, -1, 99, 99, 9, 99, 1, ntNoNumber, "")));
  // Without an entry number in the notes, the same record is printed field by field.
  EXPECT_EQ(FormatCallText(*empty), "----/99/99 99:99  adaptor 1  電話番号なし");
}

TEST(Commands, DefaultPhonebookPathFollowsXdgConfigHome) {
  EXPECT_EQ(DefaultPhonebookPath("/x/cfg", "/home/u"), "/x/cfg/ringvane/phonebook.csv");
  EXPECT_EQ(DefaultPhonebookPath(nullptr, "/home/u"), "/home/u/.config/ringvane/phonebook.csv");
  // A relative or empty XDG_CONFIG_HOME is to be ignored.
  EXPECT_EQ(DefaultPhonebookPath("", "/home/u"), "/home/u/.config/ringvane/phonebook.csv");
  EXPECT_EQ(DefaultPhonebookPath("cfg", "/home/u"), "/home/u/.config/ringvane/phonebook.csv");
  EXPECT_EQ(DefaultPhonebookPath(nullptr, nullptr), "");
}

TEST(CallFormat, Endpoints) {
  const TEndpoint def{"127.0.0.1", 9876};
  // Host and port count only in rows with ok set. 65536 is one more than uint16_t holds and would
  // wrap to 0 if it were narrowed unchecked.
  struct Row {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } rows[] = {
      {"", true, "127.0.0.1", 9876}, {"10.0.0.2", true, "10.0.0.2", 9876},
      {"host:1", true, "host", 1},   {":9000", true, "127.0.0.1", 9000},
      {"h:0", false, "", 0},         {"h:65536", false, "", 0},
      {"h:", false, "", 0},          {"h:12x", false, "", 0},
  };
  for (const auto& r : rows) {
    auto ep = ParseEndpoint(r.text, def);
    // Stops the test on a mismatch, so the skip below passes over just the rows that are meant to
    // be refused.
    ASSERT_EQ(ep.has_value(), r.ok) << r.text;
    if (!ep)
      continue;
    EXPECT_EQ(ep->Host, r.host) << r.text;
    EXPECT_EQ(ep->Port, r.port) << r.text;
  }
  // The third argument admits port 0, which the table shows refused without it.
  EXPECT_TRUE(ParseEndpoint("h:0", def, true).has_value());
}

}  // namespace
}  // namespace rv
