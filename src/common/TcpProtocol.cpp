#include "common/TcpProtocol.h"

#include <cstdio>
#include <limits>

#include "common/TextUtil.h"

namespace rv {
namespace tcpproto {

namespace {
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Separators of a comma text: NUL ends a C string and never reaches here.
bool IsSeparatorBlank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x01 && u <= 0x20;
}
}  // namespace

std::string FormatDateLine(const TDateTime& utc) {
  const char* day = (utc.DayOfWeek >= 0 && utc.DayOfWeek < 7) ? kDayNames[utc.DayOfWeek] : "???";
  const char* month = (utc.Month >= 1 && utc.Month <= 12) ? kMonthNames[utc.Month - 1] : "???";
  char buf[96];
  std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT", day, utc.Day, month,
                utc.Year, utc.Hour, utc.Minute, utc.Second);
  return buf;
}

std::string FormatFailedLine(int32_t code) {
  return "Result: Failed " + std::to_string(code);
}

std::string FormatDataLine(const INumberDisplayData& record) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%d,%d,%d,%d,%d,%d,%d,%d,", record.AdaptorIndex(), record.Year(),
                record.Month(), record.Day(), record.DayOfWeek(), record.Hour(), record.Minute(),
                static_cast<int>(record.NumType()));
  std::string line(buf);
  line += '"';
  line += record.Number();
  line += '"';
  return line;
}

std::vector<std::string> ParseCommaText(std::string_view text) {
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = text.size();
  auto skipBlanks = [&] {
    while (p < n && IsSeparatorBlank(text[p]))
      ++p;
  };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (text[p] == '"') {
      ++p;
      while (p < n) {
        if (text[p] == '"') {
          if (p + 1 < n && text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;  // the closing quote
          break;
        }
        item += text[p++];
      }
    } else {
      size_t start = p;
      while (p < n && !IsSeparatorBlank(text[p]) && text[p] != ',')
        ++p;
      item.assign(text.substr(start, p - start));
    }
    items.push_back(std::move(item));
    skipBlanks();
    if (p < n && text[p] == ',') {
      if (p + 1 == n)
        items.emplace_back();  // a comma at the end: one more empty item
      ++p;
      skipBlanks();
    }
  }
  return items;
}

bool TryParseDecimal(std::string_view text, int32_t& value) {
  size_t p = 0;
  bool negative = false;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p == text.size())
    return false;
  int64_t v = 0;
  for (; p < text.size(); ++p) {
    char c = text[p];
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (c - '0');
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1)
      return false;
  }
  if (negative)
    v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
    return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t ParseDecimal(std::string_view text, int32_t fallback) {
  int32_t value = fallback;
  return TryParseDecimal(text, value) ? value : fallback;
}

}  // namespace tcpproto
}  // namespace rv
