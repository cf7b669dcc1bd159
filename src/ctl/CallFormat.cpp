/*
 * Turns a call record into a line for people or a JSON object for programs, and reads endpoint
 * texts. Both call formats share the test for an empty memory entry and return early on it. They
 * treat text differently: the line escapes control bytes, while JSON strings go through Utf8Text
 * first and are then escaped byte by byte.
 */
#include "ctl/CallFormat.h"

#include <charconv>
#include <cstdio>

#include "common/Logger.h"
#include "common/TextUtil.h"
#include "platform/TextCodec.h"

namespace rv {
namespace {

// 7 gives "07" and 99 still gives "99"; -1 or 100 gives "--", which also keeps the text within the
// buffer.
std::string TwoDigits(int32_t value) {
  if (value < 0 || value > 99)
    return "--";
  char buf[4];
  std::snprintf(buf, sizeof(buf), "%02d", static_cast<int>(value));
  return buf;
}

}  // namespace

bool IsEmptyMemoryEntry(const INumberDisplayData& entry) {
  return entry.Month() == 99 && entry.Day() == 99 && entry.Hour() == 99 && entry.Minute() == 99;
}

std::string FormatCallTime(const INumberDisplayData& call) {
  std::string year = call.Year() >= 0 ? std::to_string(call.Year()) : std::string("----");
  return year + "/" + TwoDigits(call.Month()) + "/" + TwoDigits(call.Day()) + " " +
         TwoDigits(call.Hour()) + ":" + TwoDigits(call.Minute());
}

std::string FormatCallText(const INumberDisplayData& call, const TCallNotes& notes) {
  std::string out;
  if (!notes.Source.empty())
    out += "[" + notes.Source + "] ";
  if (notes.Entry) {
    char buf[24];
    // Even the longest int32_t fits: 6 characters, 11 for the number, 2 spaces and the null make
    // 20.
    std::snprintf(buf, sizeof(buf), "entry %2d  ", static_cast<int>(*notes.Entry));
    out += buf;
    // Tested only for records read from memory; a live call with the same values is printed in
    // full.
    if (IsEmptyMemoryEntry(call))
      return out + "(empty)           adaptor " + std::to_string(call.AdaptorIndex());
  }
  out += FormatCallTime(call) + "  adaptor " + std::to_string(call.AdaptorIndex()) + "  " +
         EscapeControlBytes(NumberLogText(call));
  if (!notes.Name.empty())
    out += "  " + EscapeControlBytes(notes.Name);
  return out;
}

std::string Utf8Text(std::string_view text) {
  // UTF-8 is tried first, so CP932 bytes that happen to form valid UTF-8 are kept as they are. If
  // the conversion gives no valid text either, one U+FFFD stands for the whole text.
  std::string valid = IsValidUtf8(text) ? std::string(text) : Cp932ToUtf8(text);
  if (!IsValidUtf8(valid))
    valid = "\xEF\xBF\xBD";
  return valid;
}

std::string JsonString(std::string_view text) {
  const std::string valid = Utf8Text(text);
  std::string out = "\"";
  for (char ch : valid) {
    // Unsigned, because bytes of multi-byte characters could be negative as char and pass for
    // control characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatCallJson(const INumberDisplayData& call, const TCallNotes& notes) {
  std::string out = "{";
  // The comma can be written here at once, since AdaptorIndex follows in both branches.
  if (notes.Entry) {
    out += "\"Entry\":" + std::to_string(*notes.Entry) + ",";
    if (IsEmptyMemoryEntry(call))
      return out + "\"AdaptorIndex\":" + std::to_string(call.AdaptorIndex()) + ",\"Empty\":true}";
  }
  // Values go out as stored: a negative year, "----" in the text line, stays a negative number
  // here.
  out += "\"AdaptorIndex\":" + std::to_string(call.AdaptorIndex()) +
         ",\"Year\":" + std::to_string(call.Year()) + ",\"Month\":" + std::to_string(call.Month()) +
         ",\"Day\":" + std::to_string(call.Day()) +
         ",\"DayOfWeek\":" + std::to_string(call.DayOfWeek()) +
         ",\"Hour\":" + std::to_string(call.Hour()) +
         ",\"Minute\":" + std::to_string(call.Minute()) +
         ",\"NumType\":" + std::to_string(static_cast<int>(call.NumType())) +
         ",\"Number\":" + JsonString(call.Number());
  if (!notes.Name.empty())
    out += ",\"Name\":" + JsonString(notes.Name);
  if (!notes.Source.empty())
    out += ",\"Source\":" + JsonString(notes.Source);
  out += "}";
  return out;
}

std::optional<TEndpoint> ParseEndpoint(std::string_view text, const TEndpoint& defaults,
                                       bool allowZero) {
  TEndpoint result = defaults;
  // "box" keeps the default port and ":8080" the default host; "box:" is refused, as a colon calls
  // for a port.
  size_t colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (!host.empty())
    result.Host = std::string(host);
  if (colon != std::string_view::npos) {
    std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end test refuses "80x", the range test 65536; digits too many for unsigned set ec.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
        (value == 0 && !allowZero)) {
      return std::nullopt;
    }
    result.Port = static_cast<uint16_t>(value);
  }
  return result;
}

}  // namespace rv
