/*
 * Builds JSON texts from logged calls, adapter states and error messages, and formats the time
 * stamps they carry. Each JSON builder fills an ordered value, which keeps its keys in the order
 * written, and turns it into text through Dump. Both time functions cut the moment up with Split,
 * so the UTC and local texts agree on the millisecond. No state is kept between calls.
 */
#include "server/WebJson.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace rv {
namespace {

using TJson = nlohmann::ordered_json;

std::string Dump(const TJson& j) {
  // The -1 keeps the text on one line. With the library's default handler, one bad byte in a name
  // would make dump throw.
  return j.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

TJson CallObject(const TLoggedCall& call) {
  const TNumberDisplayValues& v = call.Values;
  return TJson{{"id", call.Id},
               {"received", UtcIso8601Ms(call.ReceivedUtcMs)},
               {"receivedLocal", call.ReceivedLocal},
               {"adapter", v.AdaptorIndex},
               {"port", call.AdaptorPort},
               {"number", v.Number},
               {"kind", static_cast<int>(v.NumType)},
               {"name", call.Name},
               {"record",
                {{"year", v.Year},
                 {"month", v.Month},
                 {"day", v.Day},
                 {"dayOfWeek", v.DayOfWeek},
                 {"hour", v.Hour},
                 {"minute", v.Minute}}}};
}

// Seconds and milliseconds of a Unix time in ms, the milliseconds never negative.
void Split(int64_t unixMs, time_t& seconds, int& ms) {
  int64_t s = unixMs / 1000;
  int64_t rest = unixMs % 1000;
  // Division truncates toward zero, so -1 ms gives s = 0 and rest = -1; borrowing a second makes
  // it -1 s and 999 ms, the last millisecond of 1969.
  if (rest < 0) {
    rest += 1000;
    --s;
  }
  seconds = static_cast<time_t>(s);
  ms = static_cast<int>(rest);
}

}  // namespace

std::string CallJson(const TLoggedCall& call) {
  return Dump(CallObject(call));
}

std::string CallPageJson(const std::vector<TLoggedCall>& calls, int64_t next) {
  TJson list = TJson::array();
  for (const auto& call : calls)
    list.push_back(CallObject(call));
  TJson page{{"calls", std::move(list)}, {"next", nullptr}};
  // Only a positive id replaces the null; 0 or less leaves it.
  if (next > 0)
    page["next"] = next;
  return Dump(page);
}

std::string AdaptersJson(const std::vector<TAdaptorStatus>& adaptors) {
  TJson list = TJson::array();
  for (const auto& a : adaptors) {
    // Each inner pair starts with a string, so the library reads the braces as one object, not as
    // an array of arrays.
    list.push_back({{"index", a.Index},
                    {"port", a.Port},
                    {"kind", a.Kind},
                    {"state", std::string(AdaptorStateWord(a.State))}});
  }
  return Dump(TJson{{"adapters", std::move(list)}});
}

std::string ErrorJson(const std::string& text) {
  return Dump(TJson{{"error", text}});
}

std::string UtcIso8601Ms(int64_t unixMs) {
  time_t seconds = 0;
  int ms = 0;
  Split(unixMs, seconds, ms);
  tm t{};
  gmtime_r(&seconds, &t);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return text;
}

std::string LocalIso8601Ms(int64_t unixMs) {
  time_t seconds = 0;
  int ms = 0;
  Split(unixMs, seconds, ms);
  tm t{};
  localtime_r(&seconds, &t);
  // Minutes east of UTC. The sign is printed apart from the magnitude: -12600 s gives -210, then
  // 210, and the text "-03:30".
  const long offset = t.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms,
                offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace rv
