/*
 * Runs the text helpers on literal inputs and compares the results byte for byte: trimming,
 * case-blind comparison, control-character detection, number conversion, XML escaping and
 * formatting. Larger groups of cases sit in local tables walked by one loop, where a trace or the
 * printed operands name the failing row. Many rows lie one byte on either side of a range, so a
 * boundary moved by one breaks a test. The tests share no state.
 */
#include "common/TextUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace rv {
namespace {

TEST(TextUtil, TrimDropsBlanksAndControlCharactersAtBothEnds) {
  EXPECT_EQ(Trim("  P \t"), "P");
  // The explicit length keeps the leading NUL, where a plain literal would give an empty string.
  // The seven bytes are NUL, space, a, space, b, CR and LF; the inner space survives.
  EXPECT_EQ(Trim(std::string("\x00 a b\r\n", 7)), "a b");
  EXPECT_EQ(Trim(std::string("\0\t NOP \r\x1f", 9)), "NOP");
  EXPECT_EQ(Trim(" \x01\x1f "), "");
  EXPECT_EQ(Trim("非通知 "), "非通知");
  EXPECT_EQ(TrimView(" \ta = b\t ", " \t"), "a = b");
  // The second argument is the whole set of characters to drop. CR is not in it, so trimming stops
  // at once on both sides and the space behind the CR stays too.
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
    // Reduces the result to -1, 0 or 1, since the table fixes the sign and not the size of the
    // difference.
    EXPECT_EQ((order > 0) - (order < 0), c.Order) << c.A << " / " << c.B;
    EXPECT_EQ(EqualsNoCase(c.A, c.B), c.Order == 0) << c.A << " / " << c.B;
    EXPECT_EQ(LessNoCase(c.A, c.B), c.Order < 0) << c.A << " / " << c.B;
  }
  EXPECT_TRUE(StartsWithNoCase("failed 3", "FAILED"));
  EXPECT_TRUE(StartsWithNoCase("NOP", ""));
  // A text shorter than the prefix does not match, even though it agrees as far as it goes.
  EXPECT_FALSE(StartsWithNoCase("FAIL", "FAILED"));
  EXPECT_EQ(AsciiLowerCase("DEMO:Ab-Ü"), "demo:ab-Ü");
}

TEST(TextUtil, ControlCharacterLengthKnowsEachKindAndItsNeighbours) {
  const struct {
    const char* Name;
    std::string Text;
    // Bytes taken by the control character that starts at offset 0; 0 when none starts there or
    // its sequence is incomplete.
    size_t Length;
  } rows[] = {
      {"escape", "\x1b[", 1},
      {"delete", "\x7f", 1},
      {"first C1", "\xC2\x80", 2},
      {"last C1", "\xC2\x9F", 2},
      {"no-break space after the C1 controls", "\xC2\xA0", 0},
      {"paragraph separator before the embeddings", "\xE2\x80\xA9", 0},
      {"left-to-right embedding", "\xE2\x80\xAA", 3},
      {"right-to-left override", "\xE2\x80\xAE", 3},
      {"narrow no-break space after them", "\xE2\x80\xAF", 0},
      {"invisible plus before the isolates", "\xE2\x81\xA5", 0},
      {"left-to-right isolate", "\xE2\x81\xA6", 3},
      {"pop directional isolate", "\xE2\x81\xA9", 3},
      {"inhibit symmetric swapping after them", "\xE2\x81\xAA", 0},
      {"an override cut short", "\xE2\x80", 0},
      {"a lone C1 lead byte", "\xC2", 0},
      {"plain text", "0", 0},
      {"empty", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(ControlCharacterLength(row.Text, 0), row.Length);
    // The two letters move the sequence to offset 2, so the search has to look beyond the start of
    // the text.
    EXPECT_EQ(HasControlCharacters("ab" + row.Text), row.Length != 0);
  }
}

TEST(TextUtil, AsciiNumberFormsOfJapaneseText) {
  const struct {
    const char* Name;
    std::string Text;
    // A long-vowel mark turns into a hyphen after a digit, but stays after a kana or at the start.
    // Full-width digits are EF BC 90 to EF BC 99, so the neighbours 8F and 9A must come through
    // unchanged.
    std::string Ascii;
  } rows[] = {
      {"full-width digits and hyphens", "０３－１２３４－５６７８", "03-1234-5678"},
      {"ideographic space and dashes",
       "０３\xE3\x80\x80"
       "１\xE2\x80\x90"
       "２\xE2\x80\x95"
       "３\xE2\x88\x92",
       "03 1-2-3-"},
      {"long-vowel mark after a digit", "０９０ー１２３４", "090-1234"},
      {"long-vowel mark in a word stays", "カード０３", "カード03"},
      {"long-vowel mark first stays", "ー03", "ー03"},
      {"neighbours of the digits stay", "\xEF\xBC\x8F\xEF\xBC\x9A", "\xEF\xBC\x8F\xEF\xBC\x9A"},
      {"a full-width digit cut short stays", "03\xEF\xBC", "03\xEF\xBC"},
      {"ASCII stays", "P 03-12", "P 03-12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(AsciiNumberForms(row.Text), row.Ascii);
  }
}

TEST(TextUtil, XmlEscapedKeepsLineEndsAndTabsAndMarksWhatXmlCannotCarry) {
  struct TRow {
    const char* Name;
    // One row is split into several literals because an escape would swallow the digit after it:
    // "\02" is one octal escape and "\x013" one hexadecimal escape. Its length of 8 keeps the
    // embedded NUL.
    std::string Text;
    std::string Escaped;
  };
  const TRow rows[] = {
      {"markup", "a&b<c>\"d'e", "a&amp;b&lt;c&gt;&quot;d'e"},
      {"already escaped stays text", "&amp;", "&amp;amp;"},
      {"line ends and tabs", "1\n2\r3\t4", "1\n2\r3\t4"},
      {"other controls",
       std::string("1\0"
                   "2\x01"
                   "3\x1F"
                   "4\x7F",
                   8),
       "1?2?3?4\x7F"},
      {"UTF-8 and Shift_JIS bytes", "非通知\x94\xF1", "非通知\x94\xF1"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so a text must pass through it
    // once. Apostrophes stay, which fits element text and double-quoted attributes but not
    // single-quoted ones.
    EXPECT_EQ(XmlEscaped(row.Text), row.Escaped);
  }
}

TEST(TextUtil, FormatHasNoLengthLimit) {
  EXPECT_EQ(Format("Adaptors[%d]: %s", 2, "回線エラー"), "Adaptors[2]: 回線エラー");
  const std::string longText(1000, 'x');
  // The result has 1002 characters, enough to show a cut at a smaller fixed buffer.
  EXPECT_EQ(Format("<%s>", longText.c_str()), "<" + longText + ">");
  EXPECT_EQ(Format("%s", ""), "");
}

}  // namespace
}  // namespace rv
