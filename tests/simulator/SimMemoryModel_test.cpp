#include "simulator/SimMemoryModel.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

std::string Str(const TCallPacket& p) {
  return std::string(p.begin(), p.end());
}

// The rules of the simulator's call button and of its headless form alike.
TEST(CallNumberText, HyphensGoThenBlanksAreTrimmed) {
  struct {
    std::string typed, sent;
  } rows[] = {
      {"  03-1234-5678 ", "0312345678"},
      {"03-1234 -", "031234"},  // the blank beside a hyphen is trimmed too
      {"0 3", "0 3"},           // inner blanks stay
      {"P", "P"},
      {"", ""},
      {" - - ", ""},  // nothing but hyphens and blanks: refused as empty
      {"\t-\r", ""},
      // As an input method types them: full-width digits, hyphens, long-vowel marks, spaces.
      {"０３－１２３４－５６７８", "0312345678"},
      {"０９０ー１２３４ー５６７８", "09012345678"},
      {"\xE3\x80\x80０３\xE3\x80\x80", "03"},
      {"\xE3\x80\x80－\xE3\x80\x80", ""},
      // What the packet's 20 bytes hold, cut between characters.
      {"012345678901234567890123", "01234567890123456789"},
      {"あいうえおかきくけこ", "あいうえおか"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(CallNumberText(row.typed), row.sent) << '"' << row.typed << '"';
}

TEST(SimMemoryModel, HistoryKeepsTheLastThirtyNewestFirst) {
  TSimMemoryModel m;
  std::vector<int> changed;
  m.OnEntryChanged = [&](int n) { changed.push_back(n); };
  for (int i = 1; i <= 31; ++i) {
    m.PushHistory(std::to_string(i), TDateTime{2026, 1, i < 29 ? i : 28, 10, i % 60});
  }
  EXPECT_EQ(m.Entry(1).Number, "31");
  EXPECT_EQ(m.Entry(30).Number, "2");
  EXPECT_EQ(m.Entry(1).Time.Minute, 31);
  EXPECT_EQ(changed.size(), 31u * 30u);
  EXPECT_EQ(changed.back(), 1);
}

// An entry holds what a read of it returns: the packet's 20 bytes, in ASCII forms.
TEST(SimMemoryModel, AnEntryHoldsWhatItsPacketHolds) {
  TSimMemoryModel m;
  const TDateTime when{2026, 3, 21, 10, 0};
  struct {
    std::string typed, held;
  } rows[] = {
      {"あいうえおかきくけこ", "あいうえおか"},
      {"０３－１２３４　５６７８", "03-1234 5678"},
      {"012345678901234567890", "01234567890123456789"},
      {"カード", "カード"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    m.SetEntry(1, {row.typed, when, when});
    EXPECT_EQ(m.Entry(1).Number, row.held);
    EXPECT_EQ(PacketNumber(m.AnswerFor(1).data()), row.held);
  }
}

TEST(SimMemoryModel, AnswerForAnEntry) {
  TSimMemoryModel m;
  // The date comes from the date part, the time of day from the time part.
  m.SetEntry(1, {" P ", {2026, 3, 21, 0, 0}, {1899, 12, 30, 23, 59}});
  m.SetEntry(2, {"   ", {2026, 3, 21}, {2026, 3, 21, 1, 1}});
  m.SetEntry(30, {"0312345678", {2026, 3, 15}, {2026, 3, 15, 9, 5}});
  const std::string empty = Str(BuildEmptyPacket());
  struct {
    int32_t entry;
    std::string answer;
  } rows[] = {
      {1, Str(BuildCallPacket("P", {2026, 3, 21, 23, 59}))},
      {2, empty},
      {3, empty},
      {30, Str(BuildCallPacket("0312345678", {2026, 3, 15, 9, 5}))},
      {0, empty},
      {31, empty},
      {-1, empty},
  };
  for (auto& row : rows)
    EXPECT_EQ(Str(m.AnswerFor(row.entry)), row.answer) << row.entry;
  EXPECT_EQ(m.AnswerFor(1)[5], '6');  // a Saturday
}

}  // namespace
}  // namespace rv
