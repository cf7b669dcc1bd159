/*
 * Builds shared, read-only number records and converts the text and date fields that go with them.
 * The MakeNumberDisplayData overloads all end in the TNumberDisplayData constructor, which cleans
 * the texts before storing them. The other functions keep no state: they classify or trim a field,
 * read two digits, or work out the year of a date that has only month and day.
 */
#include "common/NumberDisplayData.h"

#include <utility>

#include "common/TextUtil.h"

namespace rv {

// Each double quote, and each control character of n bytes, becomes one replacement character. The
// text can shrink, so size() is read again on each pass, and i then steps past the replacement.
std::string SafeNumberText(std::string number) {
  for (size_t i = 0; i < number.size(); ++i) {
    if (number[i] == '"') {
      number[i] = kNumberControlReplacement;
    } else if (const size_t n = ControlCharacterLength(number, i); n != 0) {
      number.replace(i, n, 1, kNumberControlReplacement);
    }
  }
  return number;
}

namespace {

TNumberDisplayValues WithSafeNumber(TNumberDisplayValues values) {
  values.Number = SafeNumberText(std::move(values.Number));
  return values;
}

}  // namespace

// Cleaning happens in the initialisers, so neither member ever holds the raw text.
TNumberDisplayData::TNumberDisplayData(TNumberDisplayValues values, std::string lineName)
    : V(WithSafeNumber(std::move(values))), lineName_(SafeNumberText(std::move(lineName))) {}

PNumberDisplayData MakeNumberDisplayData(TNumberDisplayValues values) {
  return std::make_shared<const TNumberDisplayData>(std::move(values));
}

PNumberDisplayData MakeNumberDisplayData(TNumberDisplayValues values, std::string lineName) {
  return std::make_shared<const TNumberDisplayData>(std::move(values), std::move(lineName));
}

PNumberDisplayData MakeNumberDisplayData(int32_t adaptorIndex, int32_t year, int32_t month,
                                         int32_t day, int32_t dayOfWeek, int32_t hour,
                                         int32_t minute, NumberType numType, std::string number) {
  // The values are matched by position: swapping two of the integers would still compile and put
  // them in the wrong fields.
  return MakeNumberDisplayData(TNumberDisplayValues{adaptorIndex, year, month, day, dayOfWeek, hour,
                                                    minute, numType, std::move(number)});
}

TNumberDisplayValues ValuesOf(const INumberDisplayData& d) {
  return TNumberDisplayValues{d.AdaptorIndex(), d.Year(),   d.Month(),   d.Day(),   d.DayOfWeek(),
                              d.Hour(),         d.Minute(), d.NumType(), d.Number()};
}

namespace {

bool IsLeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12 because it indexes the table; IsValidDate tests that range before calling.
int DaysInMonth(int64_t y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool IsValidDate(int64_t y, int64_t m, int64_t d) {
  return m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, static_cast<int>(m));
}

// Days since 1970-01-01 of a valid proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last. In
  // doy below, 1 March gives 0 and 1 January gives 306.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 becomes -400 / 400 =
  // -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Picks the year that puts the date near today. If today is 2024-01-02, 12/31 lies 364 days ahead
// and gives 2023; if today is 2024-12-31, 01/01 lies 365 days back and gives 2025. A difference of
// exactly 180 days either way keeps today's year. An invalid date gives -1, as does 02/29 when
// today's year is not a leap year.
int32_t InferYear(int32_t month, int32_t day, const TDateTime& today) {
  const int64_t y = today.Year;
  if (!IsValidDate(y, month, day) || !IsValidDate(y, today.Month, today.Day)) {
    return -1;
  }
  // Whole calendar days: the call date carries no time of day, so the difference is exact.
  const int64_t diff = DaysFromCivil(y, month, day) - DaysFromCivil(y, today.Month, today.Day);
  if (diff > 180) {
    return static_cast<int32_t>(y - 1);
  }
  if (diff < -180) {
    return static_cast<int32_t>(y + 1);
  }
  return static_cast<int32_t>(y);
}

int32_t InferYear(int32_t month, int32_t day, IClock& clock) {
  return InferYear(month, day, clock.Now());
}

// '0' and '7' give 7; a blank or other non-digit in either place gives -1, which no valid pair
// (0..99) can produce.
int32_t TwoDigitValue(char tens, char ones) {
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') {
    return -1;
  }
  return (tens - '0') * 10 + (ones - '0');
}

// Letters match in upper case only, so 'p' gives ntError.
NumberType NumberTypeOf(char c) {
  if (c >= '0' && c <= '9') {
    return ntValidNumber;
  }
  switch (c) {
    case 'P':
      return ntUnnotify;
    case 'O':
    case 'S':
      return ntOutOfRange;
    case 'C':
      return ntPublicPhone;
    case ' ':
      return ntNoNumber;
    default:
      return ntError;
  }
}

// Strips trailing spaces only: leading spaces and tabs stay, and an all-blank field becomes empty.
std::string TrimNumberField(std::string_view field) {
  size_t n = field.size();
  while (n > 0 && field[n - 1] == ' ') {
    --n;
  }
  return std::string(field.substr(0, n));
}

}  // namespace rv
