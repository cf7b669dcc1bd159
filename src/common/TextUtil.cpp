#include "common/TextUtil.h"

#include <cstdarg>
#include <cstdio>

namespace rv {

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = AsciiLower(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, as strcmp does.
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool IsBlank(char c) {
  // Without the cast, bytes from 0x80 on would be negative where char is signed, and trimming
  // would eat the ends of UTF-8 text.
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view TrimView(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsBlank(text[b]))
    ++b;
  while (e > b && IsBlank(text[e - 1]))
    --e;
  return text.substr(b, e - b);
}

std::string Trim(std::string_view text) {
  return std::string(TrimView(text));
}

std::string_view TrimView(std::string_view text, std::string_view blanks) {
  const size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos)
    return {};
  // The second search cannot fail, since a byte outside `blanks` has already been found.
  return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

namespace {

// The forms AsciiNumberForms puts into ASCII, in UTF-8, with what each becomes.
struct TNumberForm {
  std::string_view Form;
  char Ascii;
};
constexpr TNumberForm kNumberForms[] = {
    {"\xEF\xBC\x8D", '-'},  // U+FF0D full-width hyphen-minus
    {"\xE2\x80\x90", '-'},  // U+2010..U+2015 hyphens and dashes
    {"\xE2\x80\x91", '-'}, {"\xE2\x80\x92", '-'}, {"\xE2\x80\x93", '-'},
    {"\xE2\x80\x94", '-'}, {"\xE2\x80\x95", '-'}, {"\xE2\x88\x92", '-'},  // U+2212 minus sign
    {"\xE3\x80\x80", ' '},  // U+3000 ideographic space
};
constexpr std::string_view kLongVowelMark = "\xE3\x83\xBC";  // U+30FC

}  // namespace

std::string AsciiNumberForms(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Full-width digits U+FF10..U+FF19: EF BC 90..99.
    if (text.substr(i, 2) == "\xEF\xBC" && i + 2 < text.size()) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x90 && third <= 0x99) {
        out += static_cast<char>('0' + (third - 0x90));
        i += 3;
        continue;
      }
    }
    if (text.substr(i, kLongVowelMark.size()) == kLongVowelMark && !out.empty() &&
        out.back() >= '0' && out.back() <= '9') {
      out += '-';
      i += kLongVowelMark.size();
      continue;
    }
    bool replaced = false;
    for (const TNumberForm& form : kNumberForms) {
      if (text.substr(i, form.Form.size()) == form.Form) {
        out += form.Ascii;
        i += form.Form.size();
        replaced = true;
        break;
      }
    }
    if (!replaced)
      out += text[i++];
  }
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass needs its own copy, which has to be ended
  // on each way out.
  va_copy(again, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  // n leaves out the terminator: 255 characters still fit the buffer, 256 need the second pass.
  // There the size + 1 lets the terminator land on the string's own.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

bool HasControlBytes(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      return true;
  }
  return false;
}

size_t ControlCharacterLength(std::string_view text, size_t at) {
  if (at >= text.size())
    return 0;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F)
    return 1;
  const auto next = [&](size_t k) {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
  };
  // U+0080..U+009F: C2 80..C2 9F.
  if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F)
    return 2;
  // U+202A..U+202E: E2 80 AA..AE; U+2066..U+2069: E2 81 A6..A9.
  if (c == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) ||
                    (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9)))
    return 3;
  return 0;
}

bool HasControlCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (ControlCharacterLength(text, i) != 0)
      return true;
  }
  return false;
}

std::string XmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += c;
        break;
      default:
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out.push_back(c);
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x");
      // High digit first: byte 0x1B gives 1 and 11, written as \x1B.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

}  // namespace rv
