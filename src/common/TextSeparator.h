#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace rv {

// Reassembles lines from the chunks a stream socket delivers. A line end is CR or LF, optionally
// followed by one more CR or LF in the same chunk; across two chunks only CR+LF or LF+CR is taken
// as one line end. A NUL drops the rest of its chunk. Line texts never contain CR, LF or NUL.
//
// One unfinished line may grow to at most MaxPending bytes. A peer that sends more without a line
// end makes the separator overflow: the unfinished text is discarded, Overflowed() turns true and
// stays true, and every later chunk is ignored (lines completed before stay available). The owner
// checks Overflowed() after AddText and drops that peer.
//
// Not locked: owned by one thread.
class TCRLFTextSeparator {
 public:
  static constexpr size_t DefaultMaxPending = 64 * 1024;

  explicit TCRLFTextSeparator(size_t maxPending = DefaultMaxPending);

  // Feeds one received chunk. A null pointer or a length of 0 or less does nothing.
  void AddText(const char* bytes, int32_t length);

  bool HasLine() const { return !Lines.empty(); }
  int32_t Count() const { return static_cast<int32_t>(Lines.size()); }
  // GetLine and Delete throw std::out_of_range("TCRLFTextSeparator.Delete Index Error!") for an
  // index outside 0..Count()-1.
  std::string GetLine(int32_t index) const;
  void Delete(int32_t index);
  // Takes the oldest complete line (same error when there is none).
  std::string FetchLine();

  bool Overflowed() const { return FOverflowed; }
  const std::string& Pending() const { return FPending; }
  size_t MaxPending() const { return FMaxPending; }

 private:
  // Appends to the unfinished line; false (and overflow) when that would pass the limit.
  bool AppendPending(const char* bytes, size_t length);

  std::deque<std::string> Lines;  // oldest first; taking the oldest costs no shifting
  std::string FPending;
  char LastBreak = 0;
  size_t FMaxPending;
  bool FOverflowed = false;
};

struct TStringProperty {
  std::string Name;
  std::string Value;
};

// Ordered name/value pairs (headers of one message) with lookup by name. Not locked.
class TStringPropertyList {
 public:
  explicit TStringPropertyList(bool caseSensitive);
  virtual ~TStringPropertyList() = default;

  // Appends a pair; a second pair of the same name is kept as well.
  void Add(const std::string& name, const std::string& value);
  void Clear();
  // Throws std::out_of_range for an index outside 0..Count()-1.
  const TStringProperty& Items(int32_t index) const;
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // The first pair added whose name matches (case-insensitively unless CaseSensitive), or null.
  // The pointer stays valid until the next Add or Clear.
  const TStringProperty* Find(const std::string& name) const;
  bool CaseSensitive() const { return FCaseSensitive; }

 private:
  std::vector<TStringProperty> FItems;
  bool FCaseSensitive;
};

// The first / last n characters of text (all of it when shorter; empty for n <= 0). Counted in
// bytes; a cut never splits a UTF-8 sequence, so the result may be a little shorter than n.
std::string LeftStr(const std::string& text, int32_t n);
std::string RightStr(const std::string& text, int32_t n);

// The calendar year of a date.
inline int32_t YearOf(const TDateTime& date) {
  return date.Year;
}

}  // namespace rv
