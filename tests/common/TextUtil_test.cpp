#include "common/TextUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace rv {
namespace {

TEST(TextUtil, TrimDropsBlanksAndControlCharactersAtBothEnds) {
  EXPECT_EQ(Trim("  P \t"), "P");
  EXPECT_EQ(Trim(std::string("\x00 a b\r\n", 7)), "a b");
  EXPECT_EQ(Trim(std::string("\0\t NOP \r\x1f", 9)), "NOP");
  EXPECT_EQ(Trim(" \x01\x1f "), "");
  EXPECT_EQ(Trim("非通知 "), "非通知");
  EXPECT_EQ(TrimView(" \ta = b\t ", " \t"), "a = b");
  EXPECT_EQ(TrimView("\r key\r", " \t"), "\r key\r");
  EXPECT_EQ(TrimView(" \t ", " \t"), "");
}

TEST(TextUtil, ComparesAsciiLettersWithoutCaseAndEveryOtherByteAsItIs) {
  struct TCase {
    const char* A;
    const char* B;
    int Order;  // sign of CompareNoCase(A, B)
  };
  const TCase cases[] = {
      {"Succeeded", "SUCCEEDED", 0},
      {"onphonedetect", "OnPhoneDetect", 0},
      {"", "", 0},
      {"a", "B", -1},  // folded: 'a' < 'b', though 'B' < 'a' as bytes
      {"[", "a", -1},  // '[' (0x5B) orders before 'a', as after folding to lower case
      {"READ", "READ 0", -1},
      {"é", "É", 1},         // UTF-8 bytes are not folded: 0xA9 > 0x89
      {"\xC4", "\xE4", -1},  // nor Latin-1 letters, whatever the locale says
      {"Z", "\x80", -1},     // bytes from 0x80 on order after ASCII
  };
  for (const auto& c : cases) {
    const int order = CompareNoCase(c.A, c.B);
    EXPECT_EQ((order > 0) - (order < 0), c.Order) << c.A << " / " << c.B;
    EXPECT_EQ(EqualsNoCase(c.A, c.B), c.Order == 0) << c.A << " / " << c.B;
    EXPECT_EQ(LessNoCase(c.A, c.B), c.Order < 0) << c.A << " / " << c.B;
  }
  EXPECT_TRUE(StartsWithNoCase("failed 3", "FAILED"));
  EXPECT_TRUE(StartsWithNoCase("NOP", ""));
  EXPECT_FALSE(StartsWithNoCase("FAIL", "FAILED"));
  EXPECT_EQ(AsciiLowerCase("DEMO:Ab-Ü"), "demo:ab-Ü");
}

TEST(TextUtil, FormatHasNoLengthLimit) {
  EXPECT_EQ(Format("Adaptors[%d]: %s", 2, "回線エラー"), "Adaptors[2]: 回線エラー");
  const std::string longText(1000, 'x');
  EXPECT_EQ(Format("<%s>", longText.c_str()), "<" + longText + ">");
  EXPECT_EQ(Format("%s", ""), "");
}

}  // namespace
}  // namespace rv
