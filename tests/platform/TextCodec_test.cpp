#include "platform/TextCodec.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(TextCodec, SettingsTextTakesUtf8AndFallsBackToCp932) {
  const std::string utf8 = "ログ=非通知";
  EXPECT_EQ(DecodeSettingsText(utf8), utf8);
  EXPECT_EQ(DecodeSettingsText("\xEF\xBB\xBF"
                               "a=1"),
            "a=1");
  // "非通知" in Shift-JIS.
  EXPECT_EQ(DecodeSettingsText("\x94\xF1\x92\xCA\x92\x6D"), "非通知");
  EXPECT_EQ(Utf8ToCp932("非通知"), "\x94\xF1\x92\xCA\x92\x6D");
  // A byte that is neither becomes the replacement character, and the rest still converts.
  EXPECT_EQ(DecodeSettingsText("a\xFF"
                               "b"),
            "a\xEF\xBF\xBD"
            "b");
  // To CP932: one "?" for a character CP932 lacks, and one for each byte that is not UTF-8.
  EXPECT_EQ(Utf8ToCp932("a\xF0\x9F\x98\x80"
                        "b\xFF\xFE"
                        "c"),
            "a?b??c");
}

TEST(TextCodec, Utf8ValidityAndCuts) {
  EXPECT_TRUE(IsValidUtf8("abc"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xE3\x81"));      // truncated
  const std::string s = "aあい";              // 1 + 3 + 3 bytes
  EXPECT_EQ(Utf8CutLength(s, 10), 7u);
  EXPECT_EQ(Utf8CutLength(s, 4), 4u);
  EXPECT_EQ(Utf8CutLength(s, 3), 1u);
  EXPECT_EQ(Utf8CutLength(s, 0), 0u);
}

}  // namespace
}  // namespace rv
