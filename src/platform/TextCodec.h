#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rv {

// Texts are UTF-8 in memory. CP932 (Shift-JIS) is spoken only at the edges where an old file or
// a peer needs it.

bool IsValidUtf8(std::string_view text);

// Converts between CP932 and UTF-8. Bytes that cannot be converted become U+FFFD (to UTF-8) or
// "?" (to CP932; one "?" for a whole character that CP932 cannot hold); the conversion itself
// never fails.
std::string Cp932ToUtf8(std::string_view text);
std::string Utf8ToCp932(std::string_view text);

// Reads the bytes of a settings file: valid UTF-8 is taken as it is (a leading BOM dropped),
// anything else is decoded as CP932, so a file from an old installation still loads.
std::string DecodeSettingsText(std::string_view bytes);

// The largest length <= maxBytes at which `text` can be cut without splitting a UTF-8 sequence.
size_t Utf8CutLength(std::string_view text, size_t maxBytes);

}  // namespace rv
