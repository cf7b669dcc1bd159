#include "common/TcpProtocol.h"

#include <gtest/gtest.h>

namespace rv::tcpproto {
namespace {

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

TEST(TcpProtocol, DataLineKeepsTheNumberAsStored) {
  auto call = MakeNumberDisplayData(1, -1, 12, -1, 3, 10, 5, ntPublicPhone, "C\"x");
  EXPECT_EQ(FormatDataLine(*call), "1,-1,12,-1,3,10,5,3,\"C\"x\"");
}

TEST(TcpProtocol, CommaText) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Items;
  };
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
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ParseCommaText(tc.Text), tc.Items) << tc.Text;
}

TEST(TcpProtocol, DecimalNumbers) {
  struct TCase {
    const char* Text;
    int32_t Value;
  };
  const TCase cases[] = {{"0", 0},           {"17", 17},
                         {"+5", 5},          {"-1", -1},
                         {"", -7},           {"-", -7},
                         {"1x", -7},         {"0x10", -7},
                         {" 1", -7},         {"2147483647", 2147483647},
                         {"2147483648", -7}, {"-2147483648", INT32_MIN}};
  for (const auto& tc : cases)
    EXPECT_EQ(ParseDecimal(tc.Text, -7), tc.Value) << tc.Text;
}

}  // namespace
}  // namespace rv::tcpproto
