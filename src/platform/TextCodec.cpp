#include "platform/TextCodec.h"

#include <iconv.h>

#include <cerrno>

namespace rv {
namespace {

size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

// Length of the valid UTF-8 sequence at text[i], or 0 if there is none.
size_t ValidSequenceAt(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  size_t len = SequenceLength(c);
  if (len == 0 || i + len > text.size())
    return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
      return 0;
  }
  if (len >= 3) {
    auto c1 = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xE0 && c1 < 0xA0)
      return 0;  // overlong
    if (c == 0xED && c1 > 0x9F)
      return 0;  // surrogates
    if (c == 0xF0 && c1 < 0x90)
      return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F)
      return 0;  // beyond U+10FFFF
  }
  return len;
}

// With `fromUtf8`, a character that the target cannot hold is replaced as a whole: one
// replacement for the character, not one for each of its bytes.
std::string Convert(std::string_view text, const char* to, const char* from,
                    std::string_view replacement, bool fromUtf8) {
  std::string out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    return std::string(text);
  out.reserve(text.size() * 3 / 2 + 4);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buf[1024];
  while (inLeft > 0) {
    char* outPtr = buf;
    size_t outLeft = sizeof(buf);
    size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buf, static_cast<size_t>(outPtr - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG)
        continue;
      // EILSEQ or EINVAL (a truncated sequence at the end): replace one byte, or the whole
      // character when it is valid UTF-8, and go on.
      size_t skip = 1;
      if (fromUtf8) {
        std::string_view rest(in, inLeft);
        size_t len = ValidSequenceAt(rest, 0);
        if (len > 0)
          skip = len;
      }
      out.append(replacement);
      in += skip;
      inLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* outPtr = buf;
  size_t outLeft = sizeof(buf);
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
  out.append(buf, static_cast<size_t>(outPtr - buf));
  iconv_close(cd);
  return out;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = ValidSequenceAt(text, i);
    if (len == 0)
      return false;
    i += len;
  }
  return true;
}

std::string Cp932ToUtf8(std::string_view text) {
  return Convert(text, "UTF-8", "CP932", "\xEF\xBF\xBD", false);
}

std::string Utf8ToCp932(std::string_view text) {
  return Convert(text, "CP932", "UTF-8", "?", true);
}

std::string DecodeSettingsText(std::string_view bytes) {
  if (IsValidUtf8(bytes)) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
      bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return Cp932ToUtf8(bytes);
}

size_t Utf8CutLength(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes)
    return text.size();
  size_t cut = maxBytes;
  // Step back over continuation bytes to the start of the sequence that straddles the cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return cut;
}

}  // namespace rv
