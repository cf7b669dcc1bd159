/*
 * Checks the rules that turn an adaptor's raw caller-number fields into a number display record.
 * The first tests cover the field helpers: the year a bare month and day belong to, the type told
 * by the first character, two-digit values and trimming. The later ones build whole records,
 * checking how the number text is cleaned and that a shared record outlives the release of one of
 * its references on another thread.
 */
#include "common/NumberDisplayData.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/Clocks.h"

namespace rv {
namespace {

using test::Date;

// Expected is -1 where month and day give no date.
struct YearCase {
  const char* Name;
  TDateTime Today;
  int Month;
  int Day;
  int Expected;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const YearCase& c, std::ostream* os) {
  *os << c.Name;
}

class InferYearTest : public testing::TestWithParam<YearCase> {};

TEST_P(InferYearTest, GivesYearOfNearestOccurrence) {
  const YearCase& c = GetParam();
  EXPECT_EQ(InferYear(c.Month, c.Day, c.Today), c.Expected);
}

// The cut lies at 180 days. From 2026-01-01, June 30 is 180 days ahead and stays in 2026; July 1
// is 181 ahead and goes to 2025, although that day is 184 days back. February 29 is checked in
// today's year alone, so October 2024 yields 2025, which has no such day.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, InferYearTest,
    testing::Values(YearCase{"LastYearsEndSeenEarlyJanuary", Date(2026, 1, 2), 12, 31, 2025},
                    YearCase{"NextYearsStartSeenLateDecember", Date(2025, 12, 30), 1, 1, 2026},
                    YearCase{"Today", Date(2026, 5, 17), 5, 17, 2026},
                    YearCase{"Exactly180DaysAhead", Date(2026, 1, 1), 6, 30, 2026},
                    YearCase{"Day181Ahead", Date(2026, 1, 1), 7, 1, 2025},
                    YearCase{"Exactly180DaysBehind", Date(2026, 6, 30), 1, 1, 2026},
                    YearCase{"Day181Behind", Date(2026, 7, 1), 1, 1, 2027},
                    YearCase{"Feb29InCommonYear", Date(2026, 3, 1), 2, 29, -1},
                    YearCase{"Feb29InLeapYear", Date(2024, 3, 1), 2, 29, 2024},
                    YearCase{"Feb29CheckedOnlyInTodaysYear", Date(2024, 10, 1), 2, 29, 2025},
                    YearCase{"Month13", Date(2026, 1, 1), 13, 1, -1},
                    YearCase{"Month0", Date(2026, 1, 1), 0, 1, -1},
                    YearCase{"MonthNotANumber", Date(2026, 1, 1), -1, 1, -1},
                    YearCase{"DayNotANumber", Date(2026, 1, 1), 1, -1, -1},
                    YearCase{"April31", Date(2026, 4, 1), 4, 31, -1}),
    [](const testing::TestParamInfo<YearCase>& info) { return std::string(info.param.Name); });

// On January 3 December 31 is 362 days ahead, so the year before is taken; on August 1 it is 152
// days ahead and stays in 2027.
TEST(InferYear, TakesTodayFromTheClock) {
  test::TFakeClock clock(Date(2027, 1, 3));
  EXPECT_EQ(InferYear(12, 31, clock), 2026);
  clock.Set(Date(2027, 8, 1));
  EXPECT_EQ(InferYear(12, 31, clock), 2027);
}

TEST(NumberTypeOf, MapsFirstCharacterOfNumberField) {
  const struct {
    char C;
    NumberType T;
  } cases[] = {{'0', ntValidNumber}, {'9', ntValidNumber}, {'P', ntUnnotify}, {'O', ntOutOfRange},
               {'S', ntOutOfRange},  {'C', ntPublicPhone}, {' ', ntNoNumber}, {'p', ntError},
               {'o', ntError},       {'-', ntError},       {'A', ntError},    {'\0', ntError}};
  for (const auto& c : cases) {
    // Cast to int, so that the NUL row prints as a number.
    EXPECT_EQ(NumberTypeOf(c.C), c.T) << "character " << int(c.C);
  }
}

// A blank in either place is no zero: ' ' and '5' give -1. Trimming takes blanks off the end and
// leaves those inside.
TEST(AdaptorFieldRules, TwoDigitsAndTrimmedNumber) {
  EXPECT_EQ(TwoDigitValue('0', '5'), 5);
  EXPECT_EQ(TwoDigitValue('1', '2'), 12);
  EXPECT_EQ(TwoDigitValue(' ', '5'), -1);
  EXPECT_EQ(TwoDigitValue('1', 'x'), -1);
  EXPECT_EQ(TrimNumberField("0312345678          "), "0312345678");
  EXPECT_EQ(TrimNumberField("P  x  "), "P  x");
  EXPECT_EQ(TrimNumberField("                    "), "");
}

// The number goes into the TCP data line between double quotes, unescaped, and onto terminals.
TEST(NumberDisplayData, NumberNeverHoldsAControlCharacterOrADoubleQuote) {
  const struct {
    const char* Name;
    std::string Number;
    // One '?' stands for one character, however many bytes it has: C2 9B and E2 80 AE each become
    // a single mark. Literals are split after an escape where a following digit would be read as
    // part of it.
    std::string Held;
  } rows[] = {
      {"line end inside", "03\r\n1234", "03??1234"},
      {"terminal escape", "\x1b[2J0312", "?[2J0312"},
      {"tab and delete", "\t03\x7f", "?03?"},
      {"C1 control in UTF-8",
       "03\xC2\x9B"
       "2J",
       "03?2J"},
      {"double quote inside", "03\"12", "03?12"},
      {"double quotes around a comma", "0,\"1\",2", "0,?1?,2"},
      {"right-to-left override",
       "03\xE2\x80\xAE"
       "21",
       "03?21"},
      {"first strong isolate and its end",
       "\xE2\x81\xA8"
       "03\xE2\x81\xA9",
       "?03?"},
      {"no-break space stays",
       "03\xC2\xA0"
       "12",
       "03\xC2\xA0"
       "12"},
      {"Japanese stays", "電話0312", "電話0312"},
      {"a dash beside the bidirectional controls stays",
       "03\xE2\x80\x94"
       "12",
       "03\xE2\x80\x94"
       "12"},
      {"lone lead byte at the end stays", "03\xC2", "03\xC2"},
      {"plain", "0312345678", "0312345678"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(MakeNumberDisplayData(0, 2026, 1, 3, 6, 9, 5, ntValidNumber, row.Number)->Number(),
              row.Held);
  }
}

TEST(NumberDisplayData, KeepsNineValuesAndSurvivesReleaseOnAnotherThread) {
  PNumberDisplayData rec =
      MakeNumberDisplayData(2, 2026, 1, 3, 6, 9, 5, ntValidNumber, "0312345678");
  const TNumberDisplayValues expected{2, 2026, 1, 3, 6, 9, 5, ntValidNumber, "0312345678"};
  EXPECT_EQ(ValuesOf(*rec), expected);

  // A second reference, so the record must live on when the thread drops the one moved into it.
  PNumberDisplayData held = rec;
  std::thread releaser([r = std::move(rec)]() mutable { r.reset(); });
  releaser.join();
  EXPECT_EQ(ValuesOf(*held), expected);
  // Exact here, since the join has ended the other owner.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace rv
