/*
 * Turns one semicolon-separated line of the FRITZ!Box call monitor into an event. The line is
 * split into views, the second field gives the event's name and the first its date, and the name
 * then decides which of the later fields hold the caller, the called number and the line.
 * Malformed input raises no error: missing fields become empty and a bad date is only flagged.
 */
#include "server/FritzMonitorLine.h"

#include <vector>

#include "common/NumberDisplayData.h"
#include "common/TextUtil.h"

namespace rv {
namespace {

bool IsLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, as it indexes the table.
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Exactly `count` decimal digits at `at` of `text`; -1 otherwise.
int Digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size())
    return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "dd.mm.yy hh:mm:ss"; false when the text is not exactly that or no valid date and time.
bool ParseDate(std::string_view text, TFritzMonitorEvent& e) {
  if (text.size() != 17 || text[2] != '.' || text[5] != '.' || text[8] != ' ' || text[11] != ':' ||
      text[14] != ':')
    return false;
  // A part that is not two digits comes back as -1 and fails the range checks below.
  const int day = Digits(text, 0, 2), month = Digits(text, 3, 2), year = Digits(text, 6, 2);
  const int hour = Digits(text, 9, 2), minute = Digits(text, 12, 2), second = Digits(text, 15, 2);
  if (day < 0 || month < 1 || month > 12 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return false;
  // Only after the month is known to be valid, since DaysIn indexes by it. "29.02.24" passes as
  // 2024 is a leap year; "31.04.24" is refused.
  if (day < 1 || day > DaysIn(2000 + year, month))
    return false;
  e.Year = 2000 + year;
  e.Month = month;
  e.Day = day;
  e.Hour = hour;
  e.Minute = minute;
  e.Second = second;
  return true;
}

std::string Field(std::string_view text) {
  // Trimmed before the cut, so surrounding blanks do not use up the length limit.
  text = TrimView(text);
  if (text.size() > kMaxFritzField)
    text = text.substr(0, kMaxFritzField);
  // The fields go into records and log lines: no control characters.
  return SafeNumberText(std::string(text));
}

}  // namespace

TFritzMonitorEvent ParseFritzMonitorLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  // At most the fields of the longest event (CALL: seven), so a hostile line costs its length.
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Stops at eight fields and ignores what follows. A closing semicolon adds one empty field,
  // since `start` may equal the line's length.
  while (fields.size() < 8) {
    const size_t semi = line.find(';', start);
    fields.push_back(line.substr(start, semi == std::string_view::npos ? line.npos : semi - start));
    if (semi == std::string_view::npos)
      break;
    start = semi + 1;
  }
  TFritzMonitorEvent e;
  // Without a second field there is no event name, so the event is returned with its defaults.
  if (fields.size() < 2)
    return e;
  e.Name = Field(fields[1]);
  e.DateValid = ParseDate(TrimView(fields[0]), e);
  if (!e.DateValid)
    e.Year = e.Month = e.Day = e.Hour = e.Minute = e.Second = 0;
  auto at = [&](size_t i) { return i < fields.size() ? Field(fields[i]) : std::string(); };
  e.ConnectionId = at(2);
  // For "01.02.25 10:11:12;RING;0;0301;0302;SIP0;" the connection is "0", the caller "0301", the
  // called number "0302" and the line "SIP0".
  if (e.Name == "RING") {
    e.Kind = TFritzMonitorEvent::EKind::Ring;
    e.Caller = at(3);
    e.Called = at(4);
    e.Line = at(5);
  } else if (e.Name == "CALL") {
    // Field 3 is skipped here and for CONNECT, so the caller sits one place later than in RING.
    e.Kind = TFritzMonitorEvent::EKind::Call;
    e.Caller = at(4);
    e.Called = at(5);
    e.Line = at(6);
  } else if (e.Name == "CONNECT") {
    e.Kind = TFritzMonitorEvent::EKind::Connect;
    e.Caller = at(4);
  } else if (e.Name == "DISCONNECT") {
    e.Kind = TFritzMonitorEvent::EKind::Disconnect;
  }
  // An unrecognised name leaves Kind at its default, with the name, date and connection id still
  // filled in.
  return e;
}

}  // namespace rv
