#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/NumberDisplayData.h"

namespace rv {

// What programs outside the protocol are told about a call: the kind of its number as an
// English word, and its local time in ISO 8601. The MQTT messages and vanectl's commands share
// them, so a script sees the same words wherever it reads a call.

// The words of the kinds, indexed by the code: "number", "withheld", "out_of_area",
// "public_phone", "no_number", "error".
inline constexpr std::string_view kNumberKindWords[] = {"number",       "withheld",  "out_of_area",
                                                        "public_phone", "no_number", "error"};

// The word of a kind; "error" also for a code outside the table.
std::string_view NumberKindWord(NumberType type);

// The call's local time in ISO 8601 with the zone's offset ("2026-12-16T07:05:00+09:00");
// nullopt when the record's date or time is not a valid one. `utcOffsetMinutes` is the zone's
// offset east of UTC at that time; the machine's zone is asked when it is unset.
std::optional<std::string> CallTimeIso8601(const INumberDisplayData& record,
                                           std::optional<int32_t> utcOffsetMinutes = {});

}  // namespace rv
