#include "common/CallTime.h"

#include <cstdio>
#include <ctime>
#include <iterator>

namespace rv {
namespace {

bool ValidDate(int32_t y, int32_t m, int32_t d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1)
    return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The local zone's offset in minutes east of UTC at a local time.
int32_t LocalUtcOffsetMinutes(int32_t y, int32_t m, int32_t d, int32_t hh, int32_t mm) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  std::tm local{};
  if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &local) == nullptr)
    return 0;
  return static_cast<int32_t>(local.tm_gmtoff / 60);
}

}  // namespace

std::string_view NumberKindWord(NumberType type) {
  const auto code = static_cast<size_t>(type);
  return code < std::size(kNumberKindWords) ? kNumberKindWords[code] : kNumberKindWords[ntError];
}

std::optional<std::string> CallTimeIso8601(const INumberDisplayData& r,
                                           std::optional<int32_t> utcOffsetMinutes) {
  const int32_t y = r.Year(), mo = r.Month(), d = r.Day(), h = r.Hour(), mi = r.Minute();
  if (!ValidDate(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59)
    return std::nullopt;
  const int32_t offset =
      utcOffsetMinutes ? *utcOffsetMinutes : LocalUtcOffsetMinutes(y, mo, d, h, mi);
  const int32_t a = offset < 0 ? -offset : offset;
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:00%c%02d:%02d", y, mo, d, h, mi,
                offset < 0 ? '-' : '+', a / 60, a % 60);
  return std::string(text);
}

}  // namespace rv
