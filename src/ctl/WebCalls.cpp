/*
 * Turns the JSON of the call log's web API into TWebCall records, and dates and calls into text or
 * sortable numbers. ParseWebCallsPage reads members through IntegerOf, Int32Of and StringOf, which
 * replace a missing or mistyped member by a fallback, so one odd member does not cost the page.
 * ParseSinceDate and CallWallTime both end in WallTime, so their results compare directly as
 * integers.
 */
#include "ctl/WebCalls.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "ctl/CallFormat.h"

namespace rv {
namespace {

using TJson = nlohmann::ordered_json;

// The JSON library keeps non-negative integers as unsigned, so the upper half of that range has to
// be refused before the cast: 9223372036854775808 reads as missing instead of turning negative. A
// number written as 1.0 is a float and reads as missing too.
std::optional<int64_t> IntegerOf(const TJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer())
    return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

// A value outside 32 bits gives the fallback; it is not cut down to its low bits.
int32_t Int32Of(const TJson& object, const char* key, int32_t fallback) {
  auto value = IntegerOf(object, key);
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return fallback;
  }
  return static_cast<int32_t>(*value);
}

std::string StringOf(const TJson& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Digits at `text[pos..pos+n)` as a number; -1 when they are not all digits.
int Digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size())
    return -1;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The -1 that Digits returns, or that stands for a missing record member, fails these range
// checks, so callers pass their fields on unchecked. Second 60 is let through for a leap second.
std::optional<TWallTime> WallTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  // Each step shifts by two decimal digits: 2027, 1, 1, 21, 34, 56 becomes 20270101213456. The
  // cast comes first because the product does not fit 32 bits.
  return ((((static_cast<TWallTime>(year) * 100 + month) * 100 + day) * 100 + hour) * 100 +
          minute) *
             100 +
         second;
}

}  // namespace

std::optional<TWebCallsPage> ParseWebCallsPage(std::string_view body) {
  // With exceptions switched off, malformed text yields a discarded value, which the next test
  // turns into nullopt.
  TJson doc = TJson::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::nullopt;
  auto calls = doc.find("calls");
  if (calls == doc.end() || !calls->is_array())
    return std::nullopt;
  TWebCallsPage page;
  // A null `next` is not an integer, so it reads as nullopt, the mark of the last page.
  page.Next = IntegerOf(doc, "next");
  for (const TJson& c : *calls) {
    if (!c.is_object())
      continue;
    TWebCall call;
    call.Id = IntegerOf(c, "id").value_or(-1);
    call.ReceivedLocal = StringOf(c, "receivedLocal");
    call.Name = StringOf(c, "name");
    TNumberDisplayValues& v = call.Record;
    v.AdaptorIndex = Int32Of(c, "adapter", 0);
    const int32_t kind = Int32Of(c, "kind", ntError);
    // The range is tested before the cast; a kind outside 0..255 becomes ntError, as a missing one
    // does.
    v.NumType = kind >= 0 && kind <= 255 ? static_cast<NumberType>(kind) : ntError;
    v.Number = StringOf(c, "number");
    auto record = c.find("record");
    if (record != c.end() && record->is_object()) {
      v.Year = Int32Of(*record, "year", -1);
      v.Month = Int32Of(*record, "month", -1);
      v.Day = Int32Of(*record, "day", -1);
      v.DayOfWeek = Int32Of(*record, "dayOfWeek", 0);
      v.Hour = Int32Of(*record, "hour", -1);
      v.Minute = Int32Of(*record, "minute", -1);
    }
    // Text that is not UTF-8 becomes U+FFFD, so that every line printed is valid JSON.
    call.Json = c.dump(-1, ' ', false, TJson::error_handler_t::replace);
    page.Calls.push_back(std::move(call));
  }
  return page;
}

std::string WebErrorText(std::string_view body) {
  TJson doc = TJson::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return {};
  return StringOf(doc, "error");
}

std::optional<TWallTime> ParseSinceDate(std::string_view text) {
  // YYYY-MM-DD
  if (text.size() < 10 || (text[4] != '-' && text[4] != '/') || text[7] != text[4])
    return std::nullopt;
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Only two longer forms pass: 16 characters ("2027-01-01 21:34") and 19 with seconds. The length
  // is tested before text[13] and text[16] are looked at.
  if (text.size() > 10) {
    // then " hh:mm" or "Thh:mm", and ":ss" if given
    if ((text[10] != ' ' && text[10] != 'T') || (text.size() != 16 && text.size() != 19) ||
        text[13] != ':' || (text.size() == 19 && text[16] != ':')) {
      return std::nullopt;
    }
    hour = Digits(text, 11, 2);
    minute = Digits(text, 14, 2);
    if (text.size() == 19)
      second = Digits(text, 17, 2);
  }
  return WallTime(year, month, day, hour, minute, second);
}

std::optional<TWallTime> CallWallTime(const TWebCall& call) {
  // "2027-01-01T21:34:56.789+09:00": the wall-clock part, whatever follows it.
  const std::string& t = call.ReceivedLocal;
  if (t.size() >= 19 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
      t[16] == ':') {
    auto wall = WallTime(Digits(t, 0, 4), Digits(t, 5, 2), Digits(t, 8, 2), Digits(t, 11, 2),
                         Digits(t, 14, 2), Digits(t, 17, 2));
    // A well-shaped text with an impossible value, such as month 13, also falls through to the
    // record's date.
    if (wall)
      return wall;
  }
  const TNumberDisplayValues& r = call.Record;
  // The record carries no seconds, so the call counts as the start of its minute.
  return WallTime(r.Year, r.Month, r.Day, r.Hour, r.Minute, 0);
}

std::string FormatWebCallText(const TWebCall& call) {
  TNumberDisplayData record(call.Record);
  TCallNotes notes;
  notes.Name = Utf8Text(call.Name);
  // The id is padded to three places so that short lists line up: 7 gives "call   7  ".
  char id[32];
  std::snprintf(id, sizeof id, "call %3lld  ", static_cast<long long>(call.Id));
  return id + FormatCallText(record, notes);
}

}  // namespace rv
