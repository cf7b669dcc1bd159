/*
 * Checks how text arriving in arbitrary chunks is cut into lines, plus a name/value list and a few
 * string helpers. The table-driven cases share one path: each chunk is pushed in, finished lines
 * are drained at once, and then the lines, the unfinished tail and the overflow flag are compared.
 * The other separator tests call it directly with bad arguments, bad indexes and over-long lines.
 * Every test builds its own objects, so their order does not matter.
 */
#include "common/TextSeparator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rv {
namespace {

struct SplitCase {
  const char* Name;
  std::vector<std::string> Chunks;
  std::vector<std::string> Lines;
  std::string Pending;
};

// Draining after each chunk, not once at the end, means a line break split over two chunks must be
// recognised even though the line before it has already been fetched.
std::vector<std::string> Feed(TCRLFTextSeparator& sep, const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  for (const std::string& c : chunks) {
    sep.AddText(c.data(), static_cast<int32_t>(c.size()));
    while (sep.HasLine()) {
      lines.push_back(sep.FetchLine());
    }
  }
  return lines;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of SplitCase.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.Name;
}

class SeparatorTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SeparatorTest, SplitsChunksIntoLines) {
  const SplitCase& c = GetParam();
  TCRLFTextSeparator sep;
  EXPECT_EQ(Feed(sep, c.Chunks), c.Lines);
  EXPECT_EQ(sep.Pending(), c.Pending);
  EXPECT_FALSE(sep.Overflowed());
}

using namespace std::string_literals;

// A break at the end of one chunk can pair only with the first byte of the next. "A\r" then
// "\nB\r\n" gives A and B, while "A\r" then "B\nC" ends B at its own LF and leaves C pending. The
// s suffix keeps the bytes after an embedded NUL, which a plain literal would lose when converted
// to std::string.
INSTANTIATE_TEST_SUITE_P(
    LineEnds, SeparatorTest,
    testing::Values(
        SplitCase{"PieceJoinsPending", {"AB", "X\r\n"}, {"ABX"}, ""},
        SplitCase{"CrLfSplitAcrossChunks", {"A\r", "\nB\r\n"}, {"A", "B"}, ""},
        SplitCase{"LfCrSplitAcrossChunks", {"A\n", "\rB\n"}, {"A", "B"}, ""},
        SplitCase{"LfLfAcrossChunksIsTwoEnds", {"A\n", "\nB\n"}, {"A", "", "B"}, ""},
        SplitCase{"CrCrAcrossChunksIsTwoEnds", {"A\r", "\rB\r"}, {"A", "", "B"}, ""},
        SplitCase{"LfLfInOneChunkIsOneEnd", {"A\n\nB\n"}, {"A", "B"}, ""},
        SplitCase{"CrLfCrLfGivesEmptyLine", {"A\r\n\r\nB\r\n"}, {"A", "", "B"}, ""},
        SplitCase{"CompletePairThenLfIsNewEnd", {"A\r\n", "\nB\r\n"}, {"A", "", "B"}, ""},
        SplitCase{"JoinOnlyAtChunkStart", {"A\r", "B\nC"}, {"A", "B"}, "C"},
        SplitCase{"NulDropsRestOfChunk", {"AB\0X\r\n"s, "D\r\n"}, {"ABD"}, ""},
        SplitCase{"NulAtChunkStart", {"A", "\0B\r\n"s, "C\n"}, {"AC"}, ""},
        SplitCase{"UnfinishedTailKept", {"one\r\ntw", "o\r\nthr"}, {"one", "two"}, "thr"},
        SplitCase{"EmptyChunkKeepsLastBreak", {"A\r", "", "\nB\n"}, {"A", "B"}, ""}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.Name); });

// "A\r\n" would yield a line if its bytes were read, so an empty result shows that the length is
// checked first.
TEST(Separator, IgnoresNullAndNonPositiveLengths) {
  TCRLFTextSeparator sep;
  sep.AddText(nullptr, 5);
  sep.AddText("A\r\n", 0);
  sep.AddText("A\r\n", -3);
  EXPECT_FALSE(sep.HasLine());
  EXPECT_EQ(sep.Pending(), "");
}

TEST(Separator, IndexErrorsUseTheOneMessage) {
  TCRLFTextSeparator sep;
  // The unary plus turns each lambda into a function pointer, giving the braced list a single
  // element type.
  for (auto op :
       {+[](TCRLFTextSeparator& s) { s.FetchLine(); },
        +[](TCRLFTextSeparator& s) { s.GetLine(-1); }, +[](TCRLFTextSeparator& s) { s.GetLine(2); },
        +[](TCRLFTextSeparator& s) { s.Delete(2); }}) {
    // Only the first operation meets an empty separator. The failing calls remove nothing, so both
    // lines remain and index 2 is just past the end.
    if (!sep.HasLine()) {
      // First round on an empty separator, later rounds with two lines.
      try {
        op(sep);
        ADD_FAILURE() << "no error";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "TCRLFTextSeparator.Delete Index Error!");
      }
      sep.AddText("a\nb\n", 4);
      continue;
    }
    EXPECT_THROW(op(sep), std::out_of_range);
  }
  // Removing "a" moves "b" down to index 0.
  sep.Delete(0);
  EXPECT_EQ(sep.Count(), 1);
  EXPECT_EQ(sep.GetLine(0), "b");
}

TEST(Separator, UnfinishedLineOverLimitOverflowsAndStopsTakingData) {
  TCRLFTextSeparator sep(8);
  // The finished "ok" does not count towards the limit of 8: the tail is 5 bytes here and 8 after
  // the next call.
  const std::string first = "ok\r\n12345";
  sep.AddText(first.data(), static_cast<int32_t>(first.size()));
  sep.AddText("678", 3);  // exactly the limit: still fine
  EXPECT_FALSE(sep.Overflowed());
  EXPECT_EQ(sep.Pending(), "12345678");

  sep.AddText("9", 1);
  EXPECT_TRUE(sep.Overflowed());
  EXPECT_EQ(sep.Pending(), "");
  sep.AddText("\r\nnext\r\n", 8);
  ASSERT_EQ(sep.Count(), 1);  // lines before the overflow stay; later data is ignored
  EXPECT_EQ(sep.FetchLine(), "ok");
  EXPECT_FALSE(sep.HasLine());
}

TEST(Separator, DefaultLimitLetsLongLinesThroughInSmallChunks) {
  TCRLFTextSeparator sep;
  const std::string chunk(1024, 'x');
  for (int i = 0; i < 64; ++i) {
    sep.AddText(chunk.data(), static_cast<int32_t>(chunk.size()));
  }
  sep.AddText("\r\n", 2);
  ASSERT_FALSE(sep.Overflowed());
  EXPECT_EQ(sep.FetchLine().size(), 64u * 1024u);
  // One chunk more than before, 65 * 1024 = 66560 bytes without a break, passes the default limit
  // that 65536 bytes did not.
  for (int i = 0; i <= 64; ++i) {
    sep.AddText(chunk.data(), static_cast<int32_t>(chunk.size()));
  }
  EXPECT_TRUE(sep.Overflowed());
}

TEST(StringPropertyList, FindsFirstPairByName) {
  TStringPropertyList headers(false);
  headers.Add("Command", "READ");
  headers.Add("Status", "200");
  headers.Add("command", "WRITE");
  ASSERT_EQ(headers.Count(), 3);
  ASSERT_NE(headers.Find("COMMAND"), nullptr);
  EXPECT_EQ(headers.Find("COMMAND")->Value, "READ");
  EXPECT_EQ(headers.Items(2).Value, "WRITE");
  EXPECT_EQ(headers.Find("Comman"), nullptr);
  EXPECT_THROW(headers.Items(3), std::out_of_range);

  // With exact matching the lookup passes over "Command" and returns the second entry.
  TStringPropertyList exact(true);
  exact.Add("Command", "READ");
  exact.Add("COMMAND", "WRITE");
  EXPECT_EQ(exact.Find("COMMAND")->Value, "WRITE");
  EXPECT_EQ(exact.Find("command"), nullptr);
  exact.Clear();
  EXPECT_EQ(exact.Count(), 0);
  EXPECT_EQ(exact.Find("Command"), nullptr);
}

TEST(TextFunctions, LeftAndRightKeepUtf8Whole) {
  EXPECT_EQ(LeftStr("abcdef", 3), "abc");
  EXPECT_EQ(LeftStr("ab", 5), "ab");
  EXPECT_EQ(LeftStr("ab", 0), "");
  EXPECT_EQ(LeftStr("ab", -1), "");
  EXPECT_EQ(RightStr("abcdef", 2), "ef");
  EXPECT_EQ(RightStr("ab", 5), "ab");
  EXPECT_EQ(RightStr("ab", -2), "");
  // "非通知" is three 3-byte sequences.
  EXPECT_EQ(LeftStr("非通知", 4), "非");
  // Four bytes from the end falls inside the middle character, so the cut moves forward to the
  // next whole one; LeftStr moves back instead.
  EXPECT_EQ(RightStr("非通知", 4), "知");
  EXPECT_EQ(RightStr("非通知", 6), "通知");
  TDateTime d;
  d.Year = 2002;
  EXPECT_EQ(YearOf(d), 2002);
}

}  // namespace
}  // namespace rv
