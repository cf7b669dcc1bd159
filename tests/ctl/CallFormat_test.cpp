#include "ctl/CallFormat.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(CallFormat, TextLineShowsDateAdaptorAndNumberOrKind) {
  auto call = MakeNumberDisplayData(1, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");
  EXPECT_EQ(FormatCallText(*call), "2026/12/18 09:07  adaptor 1  0312345678");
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
  EXPECT_EQ(FormatCallText(TRawNumber("03\x1b]0;owned\x07\r\n")),
            "2026/12/18 09:07  adaptor 0  03\\x1B]0;owned\\x07\\r\\n");
}

TEST(CallFormat, JsonCarriesTheNineValuesAndIsAlwaysValid) {
  auto call = MakeNumberDisplayData(0, 2026, 1, 2, 6, 3, 4, ntNoNumber, "");
  EXPECT_EQ(FormatCallJson(*call),
            "{\"AdaptorIndex\":0,\"Year\":2026,\"Month\":1,\"Day\":2,\"DayOfWeek\":6,\"Hour\":3,"
            "\"Minute\":4,\"NumType\":4,\"Number\":\"\"}");
  EXPECT_EQ(FormatCallJson(*call, "tcp").substr(FormatCallJson(*call).size() - 1),
            ",\"Source\":\"tcp\"}");
  EXPECT_EQ(JsonString("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u0001\"");
  EXPECT_EQ(JsonString("非通知"), "\"非通知\"");
  // A stray byte from the wire cannot break the JSON line.
  EXPECT_EQ(JsonString("\xFF"), "\"\xEF\xBF\xBD\"");
}

TEST(CallFormat, Endpoints) {
  const TEndpoint def{"127.0.0.1", 9876};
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
    ASSERT_EQ(ep.has_value(), r.ok) << r.text;
    if (!ep)
      continue;
    EXPECT_EQ(ep->Host, r.host) << r.text;
    EXPECT_EQ(ep->Port, r.port) << r.text;
  }
  EXPECT_TRUE(ParseEndpoint("h:0", def, true).has_value());
}

}  // namespace
}  // namespace rv
