/*
 * Turns received chunks into complete lines, and also holds ordered name/value lists and cuts
 * texts to a length. AddText joins the unfinished text of earlier chunks with the bytes up to the
 * next break and queues the result; FetchLine takes from the front of that queue. Text still
 * without a break goes through AppendPending, which alone sets the overflow flag, and from then on
 * AddText ignores its input.
 */
#include "common/TextSeparator.h"

#include "common/TextUtil.h"
#include "platform/TextCodec.h"

namespace rv {

namespace {

const char kIndexError[] = "TCRLFTextSeparator.Delete Index Error!";

constexpr char CR = 13;
constexpr char LF = 10;

bool IsBreak(char c) {
  return c == CR || c == LF;
}

}  // namespace

TCRLFTextSeparator::TCRLFTextSeparator(size_t maxPending) : FMaxPending(maxPending) {}

bool TCRLFTextSeparator::AppendPending(const char* bytes, size_t length) {
  // FPending never holds more than FMaxPending bytes, so the subtraction cannot wrap. With a limit
  // of 10 and 8 bytes held, 2 more fit and 3 overflow.
  if (length > FMaxPending - FPending.size()) {
    FOverflowed = true;
    FPending.clear();
    FPending.shrink_to_fit();
    return false;
  }
  FPending.append(bytes, length);
  return true;
}

void TCRLFTextSeparator::AddText(const char* bytes, int32_t length) {
  if (bytes == nullptr || length <= 0 || FOverflowed) {
    return;
  }
  const size_t len = static_cast<size_t>(length);
  size_t pos = 0;
  // A CR+LF or LF+CR split between two chunks is one line end.
  if ((LastBreak == CR && bytes[0] == LF) || (LastBreak == LF && bytes[0] == CR)) {
    pos = 1;
  }
  // Cleared before the loop, so a remembered break can affect only the first byte of the next
  // chunk that is processed.
  LastBreak = 0;
  while (pos < len) {
    size_t end = pos;
    while (end < len && bytes[end] != 0 && !IsBreak(bytes[end])) {
      ++end;
    }
    if (end == len || bytes[end] == 0) {
      // Unfinished line; a NUL drops the rest of the chunk.
      AppendPending(bytes + pos, end - pos);
      return;
    }
    std::string line;
    line.reserve(FPending.size() + (end - pos));
    line.append(FPending).append(bytes + pos, end - pos);
    FPending.clear();
    Lines.push_back(std::move(line));
    pos = end + 1;
    // With "a\r\n\r\nb" the LF after each CR is swallowed here, giving "a" and an empty line and
    // leaving "b" pending. A break that ends the chunk is remembered instead.
    if (pos < len) {
      if (IsBreak(bytes[pos])) {
        ++pos;
      }
    } else {
      LastBreak = bytes[end];
    }
  }
}

std::string TCRLFTextSeparator::GetLine(int32_t index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range(kIndexError);
  }
  return Lines[static_cast<size_t>(index)];
}

void TCRLFTextSeparator::Delete(int32_t index) {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range(kIndexError);
  }
  Lines.erase(Lines.begin() + index);
}

std::string TCRLFTextSeparator::FetchLine() {
  if (Lines.empty()) {
    throw std::out_of_range(kIndexError);
  }
  std::string line = std::move(Lines.front());
  Lines.pop_front();
  return line;
}

TStringPropertyList::TStringPropertyList(bool caseSensitive) : FCaseSensitive(caseSensitive) {}

void TStringPropertyList::Add(const std::string& name, const std::string& value) {
  FItems.push_back(TStringProperty{name, value});
}

void TStringPropertyList::Clear() {
  FItems.clear();
}

const TStringProperty& TStringPropertyList::Items(int32_t index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("TStringPropertyList.Items Index Error!");
  }
  return FItems[static_cast<size_t>(index)];
}

const TStringProperty* TStringPropertyList::Find(const std::string& name) const {
  for (const TStringProperty& p : FItems) {
    if (FCaseSensitive ? p.Name == name : EqualsNoCase(p.Name, name)) {
      return &p;
    }
  }
  return nullptr;
}

std::string LeftStr(const std::string& text, int32_t n) {
  if (n <= 0) {
    return std::string();
  }
  return text.substr(0, Utf8CutLength(text, static_cast<size_t>(n)));
}

std::string RightStr(const std::string& text, int32_t n) {
  if (n <= 0) {
    return std::string();
  }
  if (static_cast<size_t>(n) >= text.size()) {
    return text;
  }
  // For the bytes 61 C3 A9 and n = 1, start is 2, a continuation byte; it is skipped and the
  // result is empty.
  size_t start = text.size() - static_cast<size_t>(n);
  // Do not begin inside a UTF-8 sequence: skip its continuation bytes.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return text.substr(start);
}

}  // namespace rv
