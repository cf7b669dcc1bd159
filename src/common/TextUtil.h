#pragma once

#include <cstddef>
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
// The length in bytes of the control character that begins at text[at] (UTF-8): 1 for a control
// byte as above, 2 for a C1 control U+0080..U+009F, 3 for a bidirectional embedding, override or
// isolate (U+202A..U+202E, U+2066..U+2069), which reorders what a terminal or a desktop shows
// after it; 0 when none begins there (also for `at` past the end).
size_t ControlCharacterLength(std::string_view text, size_t at);
// Whether the text holds a control character of any of those kinds.
bool HasControlCharacters(std::string_view text);
// The text with each control byte written as an escape a reader can see: "\r", "\n", "\t" or
// "\xNN" (two hexadecimal digits); a backslash stays as it is. For text from outside that goes
// into a log line or onto a terminal.
std::string EscapeControlBytes(std::string_view text);

// The text as XML (or desktop-notification markup) character data: '&', '<', '>' and '"' become
// "&amp;", "&lt;", "&gt;" and "&quot;"; the control bytes XML 1.0 cannot carry at all
// (0x00..0x1F but tab, line feed and carriage return) become '?', so that a zero byte in
// particular never ends a message inside its document. Every other byte stays.
std::string XmlEscaped(std::string_view text);

// The text with the characters of a telephone number that Japanese text (an input method, a
// spreadsheet) writes in other forms put into their ASCII forms: the full-width digits
// U+FF10..U+FF19 become '0'..'9'; the full-width hyphen-minus U+FF0D, the hyphens and dashes
// U+2010..U+2015 and the minus sign U+2212 become '-'; the ideographic space U+3000 becomes ' ';
// the long-vowel mark U+30FC, which an input method often gives for a hyphen, becomes '-' where
// it follows a digit (elsewhere it belongs to a word in kana and stays). Everything else stays.
std::string AsciiNumberForms(std::string_view text);

// printf-style formatting into a string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rv
