#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/NumberDisplayData.h"

namespace rv {

// How vanectl prints calls and memory entries: one line each for people, or one JSON object per
// line with the nine values of the record for programs.

// What is shown beside a record's nine values.
struct TCallNotes {
  std::string Name;              // the phonebook's name for the number; empty when it has none
  std::string Source;            // "tcp" or "multicast" while watching both; empty otherwise
  std::optional<int32_t> Entry;  // the memory entry number of a record read from memory
};

// "2026/12/18 09:41  adaptor 0  0312345678  山田太郎" — the year reads "----" when unknown, the
// number the Japanese word for its kind when the call has no number to show, and the name
// follows when there is one. A source comes first in square brackets ("[tcp] "), a memory entry
// as "entry  7  "; an empty memory entry reads "entry  7  (empty)" with the adaptor.
std::string FormatCallText(const INumberDisplayData& call, const TCallNotes& notes = {});
// The date and time part of that line: "2026/12/18 09:41", "----/--/-- --:--" when unknown.
std::string FormatCallTime(const INumberDisplayData& call);

// {"AdaptorIndex":0,"Year":2026,...,"NumType":0,"Number":"0312345678"}, then "Name" when there
// is one and "Source" when given. A memory entry starts with "Entry"; an empty one is
// {"Entry":7,"AdaptorIndex":0,"Empty":true}.
std::string FormatCallJson(const INumberDisplayData& call, const TCallNotes& notes = {});

// Whether a record read from memory is the adapter's answer for an entry that holds nothing: its
// month, day, hour and minute are all 99. (The kind alone does not tell: a real call without a
// number has the same kind.)
bool IsEmptyMemoryEntry(const INumberDisplayData& entry);

// `text` as valid UTF-8 for a display or a program: as it is when it is UTF-8, else read as
// CP932 (the old code page of adapters and phonebooks), else U+FFFD.
std::string Utf8Text(std::string_view text);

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
