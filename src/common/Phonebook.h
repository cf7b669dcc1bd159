#pragma once

// The phonebook: names for the numbers that callers come with, read from a CSV file of
// "number,name" lines. The callers' numbers travel as they are; the names are shown and
// published beside them by the programs that read this file.
//
// Rules of the file:
// - Text is UTF-8; a file whose bytes are not valid UTF-8 is decoded as CP932 (a leading UTF-8
//   BOM is dropped), as the settings file is. Lines end in LF or CR LF.
// - One entry a line: a number, a comma, a name. A field may be put in double quotes, inside
//   which a comma stands for itself and two double quotes for one; blanks around a field are not
//   part of it. Empty fields after the name (a spreadsheet's spare columns) are allowed.
// - Blank lines, and lines whose first character other than a blank is '#', carry nothing.
// - The first entry line whose number field holds no digit at all is a header ("number,name")
//   and is skipped.
// - Numbers match without their hyphens and blanks: "03-1234-5678" is 0312345678. Full-width
//   digits, hyphens and the ideographic space of Japanese text count as their ASCII forms (the
//   long-vowel mark, which an input method often puts for a hyphen, counts as a hyphen). What is
//   left must be 1..kMaxNumberDigits digits.
// - A name is 1..kMaxNameBytes bytes without control characters: C0 and DEL, the C1 controls
//   and the bidirectional controls (common/TextUtil.h), which would reach terminals and the
//   server's published messages as they are.
// - A bad line is reported with its line number (from 1) and skipped; nothing about a line is
//   ever fatal. When a number is listed twice, the first line counts and the later one is
//   reported.
// - The file is untrusted: it is read up to the settings file's bound (TIniFile::kMaxFileBytes;
//   a larger file is refused whole) and at most kMaxEntries numbers are kept. Parsing is linear
//   in the size of the text.
//
// A TPhonebook is a plain value: once built it is only read, from any number of threads. A
// TPhonebookFile is used from one thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/NumberDisplayData.h"

namespace rv {

// One bad line of a phonebook file.
struct TPhonebookProblem {
  size_t Line = 0;     // from 1
  std::string Reason;  // what is wrong with it, in English, for a log or a terminal
};

class TPhonebook {
 public:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr size_t kMaxNumberDigits = 20;  // the adapter's number field
  static constexpr size_t kMaxNameBytes = 255;
  // Problems kept with their reasons; ProblemCount() counts every one.
  static constexpr size_t kMaxProblems = 20;

  // An empty book: it knows no number.
  TPhonebook() = default;

  // Parses the text of a file, already decoded to UTF-8.
  static TPhonebook Parse(std::string_view text);
  // Decodes the bytes of a file (UTF-8, else CP932), then parses them.
  static TPhonebook FromBytes(std::string_view bytes);

  // The name listed for the number (matched without hyphens and blanks); nullptr when the number
  // is not listed. The pointer stays valid as long as the book.
  const std::string* Find(std::string_view number) const;
  // The name for a call's caller; empty when the book has none, and for calls whose kind carries
  // no number (a withheld number is "P", which no book can list).
  std::string CallerName(const INumberDisplayData& call) const;

  size_t Size() const { return entries_.size(); }
  // The first kMaxProblems bad lines, in file order.
  const std::vector<TPhonebookProblem>& Problems() const { return problems_; }
  size_t ProblemCount() const { return problemCount_; }

 private:
  struct TEntry {
    std::string Name;
    size_t Line = 0;
  };
  void Report(size_t line, std::string reason);

  std::unordered_map<std::string, TEntry> entries_;
  std::vector<TPhonebookProblem> problems_;
  size_t problemCount_ = 0;
};

// The name shown for a call wherever names travel (published messages, the call log, the web
// page): the phonebook's name when it lists the caller's number, else the name the line gave
// (LineName: a telephone system's or a modem's caller ID), else empty. `book` may be null (no
// phonebook in use).
std::string ShownCallerName(const TPhonebook* book, const INumberDisplayData& call);

// The number as the phonebook matches it: in its ASCII forms (AsciiNumberForms of
// common/TextUtil.h), then without its hyphens, blanks and long-vowel marks. Everything else
// stays, so a text that was no number stays none.
std::string PhonebookNumberKey(std::string_view number);

// A phonebook file that is read again when it changes, without a thread of its own: Refresh()
// looks at the file (one stat) and reads it again only when its identity, size or modification
// time differ from the last look. A caller refreshes when it needs a name, so a file edited
// between two calls is in use at the second one.
class TPhonebookFile {
 public:
  explicit TPhonebookFile(std::string path);

  const std::string& Path() const { return path_; }

  // True when the last look changed what the book holds: the file was read (again), or it
  // could not be read, or it went away, since the look before (the first look counts as a
  // change). The caller then reports Error(), or the size and problems of Book().
  bool Refresh();

  // The book of the last successful read; an empty book while the file is missing or cannot be
  // read.
  const TPhonebook& Book() const { return book_; }
  // Why the last look has no book: empty after a good read; otherwise "no such file", "not a
  // regular file", "larger than <n> bytes" or "cannot be read".
  const std::string& Error() const { return error_; }
  bool Missing() const { return missing_; }

 private:
  struct TStamp {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    timespec Changed{};
    bool operator==(const TStamp& o) const;
  };

  std::string path_;
  bool looked_ = false;
  TStamp stamp_;
  TPhonebook book_;
  std::string error_;
  bool missing_ = false;
};

// What a server's dispatcher reports after a Refresh() that changed the book: the errors (the
// file cannot be read; each bad line kept, then how many more were skipped) and, after a good
// read, a trace with the number of names. In the server log's language.
struct TPhonebookRefreshReport {
  std::vector<std::string> Errors;
  std::string Trace;  // empty when the file could not be read
};
TPhonebookRefreshReport DescribePhonebookRefresh(const TPhonebookFile& file);

}  // namespace rv
