#pragma once

#include <string>
#include <string_view>

namespace rv {

// Text helpers shared by every part of the system. Letters are compared and folded as ASCII
// only, whatever the process's locale (a Qt program sets one from the environment): names,
// protocol words and settings values must match the same way in every program. Bytes from 0x80
// on, such as those of UTF-8 sequences, are compared as they are.

char AsciiLower(char c);
char AsciiUpper(char c);
std::string AsciiLowerCase(std::string_view text);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Below zero, zero or above zero, as `a` orders before, with or after `b` with ASCII letters
// folded to lower case; a text orders before every longer text it begins.
int CompareNoCase(std::string_view a, std::string_view b);
inline bool LessNoCase(std::string_view a, std::string_view b) {
  return CompareNoCase(a, b) < 0;
}

// A blank is any byte 0x00..0x20: spaces, tabs, line ends and the other control characters.
bool IsBlank(char c);
// The text without the blanks at either end.
std::string_view TrimView(std::string_view text);
std::string Trim(std::string_view text);
// The text without the bytes of `blanks` at either end.
std::string_view TrimView(std::string_view text, std::string_view blanks);

// Whether the text holds a control byte (0x00..0x1F or 0x7F).
bool HasControlBytes(std::string_view text);
// The text with each control byte written as an escape a reader can see: "\r", "\n", "\t" or
// "\xNN" (two hexadecimal digits); a backslash stays as it is. For text from outside that goes
// into a log line or onto a terminal.
std::string EscapeControlBytes(std::string_view text);

// printf-style formatting into a string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rv
