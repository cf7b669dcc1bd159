#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/NumberDisplayData.h"

namespace rv {

// How vanectl prints calls: one line per call for people, or one JSON object per line with the
// nine values of the record for programs.

// "2026/12/18 09:41  adaptor 0  0312345678" — the year reads "----" when unknown, the number
// the Japanese word for its kind when the call has no number to show.
std::string FormatCallText(const INumberDisplayData& call);

// {"AdaptorIndex":0,"Year":2026,...,"NumType":0,"Number":"0312345678"}; `source`, when given,
// is added as a tenth member "Source" (watching TCP and multicast at once).
std::string FormatCallJson(const INumberDisplayData& call, std::string_view source = {});

// A JSON string literal of `text`: control characters, quotes and backslashes escaped; bytes
// that are not valid UTF-8 become U+FFFD so that the output is always valid JSON.
std::string JsonString(std::string_view text);

// "HOST:PORT", "HOST" or ":PORT"; the missing part takes the default. Nullopt for a port that is
// not a number in 1..65535 (0 too, when allowZero is false).
struct TEndpoint {
  std::string Host;
  uint16_t Port = 0;
};
std::optional<TEndpoint> ParseEndpoint(std::string_view text, const TEndpoint& defaults,
                                       bool allowZero = false);

}  // namespace rv
