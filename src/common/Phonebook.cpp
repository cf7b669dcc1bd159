/*
 * Turns number,name lines into a lookup table and keeps that table in step with a file on disk.
 * Parse splits each line, reduces its number to a digit key and then stores the entry or reports
 * the line. Find reduces the number it is asked for in the same way, so both must go on using
 * PhonebookNumberKey. TPhonebookFile::Refresh compares file stamps and replaces the whole book on
 * a change, so it has to run before Book or Error tells anything about the file.
 */
#include "common/Phonebook.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "common/IniFile.h"
#include "common/TextUtil.h"
#include "platform/TextCodec.h"

namespace rv {
namespace {

// What a Japanese input method gives for a hyphen; AsciiNumberForms leaves it where no digit
// stands before it, but in a number field it is a hyphen wherever it stands.
constexpr std::string_view kLongVowelMark = "\xE3\x83\xBC";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The fields of one CSV line, or the reason it cannot be read as such. Blanks around a field
// are dropped; a quoted field runs to its closing quote, with "" standing for one quote.
bool SplitFields(std::string_view line, std::vector<std::string>& fields, std::string& reason) {
  fields.clear();
  size_t i = 0;
  for (;;) {
    while (i < line.size() && IsBlank(line[i]))
      ++i;
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        // Two quotes in a row add one and stay inside the field; a single one ends it. So "a""b"
        // is read as a"b.
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += line[i++];
      }
      if (!closed) {
        reason = "a double quote is not closed";
        return false;
      }
      while (i < line.size() && IsBlank(line[i]))
        ++i;
      if (i < line.size() && line[i] != ',') {
        reason = "text after the closing double quote of a field";
        return false;
      }
    } else {
      size_t comma = line.find(',', i);
      size_t end = comma == std::string_view::npos ? line.size() : comma;
      field = std::string(TrimView(line.substr(i, end - i)));
      i = end;
    }
    fields.push_back(std::move(field));
    // Tested before stepping over the comma, so a trailing comma still yields a last, empty field:
    // "0312," gives the two fields "0312" and "".
    if (i >= line.size())
      return true;
    ++i;  // the comma
  }
}

}  // namespace

std::string PhonebookNumberKey(std::string_view number) {
  const std::string ascii = AsciiNumberForms(number);
  std::string key;
  key.reserve(ascii.size());
  size_t i = 0;
  while (i < ascii.size()) {
    // Runs on the converted text, so a full-width hyphen that AsciiNumberForms has turned into '-'
    // is dropped here too.
    if (ascii[i] == '-' || IsBlank(ascii[i])) {
      ++i;
    } else if (std::string_view(ascii).substr(i, kLongVowelMark.size()) == kLongVowelMark) {
      i += kLongVowelMark.size();
    } else {
      key += ascii[i++];
    }
  }
  return key;
}

void TPhonebook::Report(size_t line, std::string reason) {
  // Counts past the limit of kept reasons: 25 bad lines leave 20 in problems_ and a count of 25.
  ++problemCount_;
  if (problems_.size() < kMaxProblems)
    problems_.push_back({line, std::move(reason)});
}

TPhonebook TPhonebook::Parse(std::string_view text) {
  TPhonebook book;
  bool headerPossible = true;
  std::vector<std::string> fields;
  std::string reason;
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank and comment lines are skipped, so reports give the line's real position
    // in the file.
    ++lineNumber;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    std::string_view trimmed = TrimView(line);
    if (trimmed.empty() || trimmed.front() == '#')
      continue;

    if (!SplitFields(trimmed, fields, reason)) {
      book.Report(lineNumber, reason);
      headerPossible = false;
      continue;
    }
    // Drops a spreadsheet's spare columns but keeps the first two fields: "0312,Abe,," shrinks
    // from four fields to two, while "0312,,Abe" stays at three and is reported below.
    while (fields.size() > 2 && fields.back().empty())
      fields.pop_back();
    const std::string key = PhonebookNumberKey(fields[0]);
    bool anyDigit = false;
    bool onlyDigits = true;
    for (char c : key) {
      anyDigit = anyDigit || IsDigit(c);
      onlyDigits = onlyDigits && IsDigit(c);
    }
    // Only the first line that is neither blank nor a comment gets this chance, and one that
    // failed to split has used it up. A later line without digits is reported as bad.
    if (headerPossible) {
      headerPossible = false;
      if (!anyDigit)
        continue;  // the header line
    }
    if (fields.size() > 2) {
      book.Report(lineNumber,
                  "more than two fields (put a name that holds a comma in double quotes)");
      continue;
    }
    // Needs its own test, because onlyDigits stays true for an empty key.
    if (key.empty()) {
      book.Report(lineNumber, "no number");
      continue;
    }
    if (!onlyDigits) {
      book.Report(lineNumber, "the number holds a character other than digits, hyphens and blanks");
      continue;
    }
    if (key.size() > kMaxNumberDigits) {
      book.Report(lineNumber,
                  "the number is longer than " + std::to_string(kMaxNumberDigits) + " digits");
      continue;
    }
    if (fields.size() < 2 || fields[1].empty()) {
      book.Report(lineNumber, "no name (a line is number,name)");
      continue;
    }
    std::string& name = fields[1];
    if (name.size() > kMaxNameBytes) {
      book.Report(lineNumber,
                  "the name is longer than " + std::to_string(kMaxNameBytes) + " bytes");
      continue;
    }
    if (HasControlCharacters(name)) {
      book.Report(lineNumber, "the name holds a control character");
      continue;
    }
    // Looked up before the entry limit is tested, so a repeated number in a full book is reported
    // as a repeat and does not end the reading.
    auto found = book.entries_.find(key);
    if (found != book.entries_.end()) {
      book.Report(lineNumber,
                  "the number is listed already on line " + std::to_string(found->second.Line));
      continue;
    }
    if (book.entries_.size() >= kMaxEntries) {
      book.Report(lineNumber, "more than " + std::to_string(kMaxEntries) +
                                  " numbers; the rest of the file is not read");
      break;
    }
    book.entries_.emplace(key, TEntry{std::move(name), lineNumber});
  }
  return book;
}

TPhonebook TPhonebook::FromBytes(std::string_view bytes) {
  return Parse(DecodeSettingsText(bytes));
}

const std::string* TPhonebook::Find(std::string_view number) const {
  if (entries_.empty())
    return nullptr;
  auto found = entries_.find(PhonebookNumberKey(number));
  return found == entries_.end() ? nullptr : &found->second.Name;
}

std::string TPhonebook::CallerName(const INumberDisplayData& call) const {
  if (call.NumType() != ntValidNumber)
    return {};
  const std::string* name = Find(call.Number());
  return name == nullptr ? std::string() : *name;
}

// The line's name is also used for calls without a valid number, since CallerName returns empty
// for them.
std::string ShownCallerName(const TPhonebook* book, const INumberDisplayData& call) {
  if (book != nullptr) {
    std::string name = book->CallerName(call);
    if (!name.empty())
      return name;
  }
  return call.LineName();
}

// The change time is compared as well, so an edit that keeps the size and puts the old
// modification time back is still noticed.
bool TPhonebookFile::TStamp::operator==(const TStamp& o) const {
  return Exists == o.Exists && Device == o.Device && Inode == o.Inode && Size == o.Size &&
         Modified.tv_sec == o.Modified.tv_sec && Modified.tv_nsec == o.Modified.tv_nsec &&
         Changed.tv_sec == o.Changed.tv_sec && Changed.tv_nsec == o.Changed.tv_nsec;
}

TPhonebookFile::TPhonebookFile(std::string path) : path_(std::move(path)) {}

bool TPhonebookFile::Refresh() {
  TStamp now;
  struct stat st {};
  int statError = 0;
  if (::stat(path_.c_str(), &st) == 0) {
    now.Exists = true;
    now.Device = st.st_dev;
    now.Inode = st.st_ino;
    now.Size = st.st_size;
    now.Modified = st.st_mtim;
    now.Changed = st.st_ctim;
  } else {
    statError = errno;
  }
  // The looked_ flag makes the first look count even when the file is missing: the stamp would
  // then equal the default one and no error would be set.
  if (looked_ && now == stamp_)
    return false;
  looked_ = true;
  // Taken before the file is read, so a write during or after the read gives a different stamp and
  // the next look reads again. A failed read is likewise not repeated until the stamp changes.
  stamp_ = now;
  // Emptied before the checks, so that every failure below leaves an empty book and not the names
  // of an earlier read.
  book_ = TPhonebook();
  missing_ = false;
  if (!now.Exists) {
    missing_ = statError == ENOENT || statError == ENOTDIR;
    error_ = missing_ ? "no such file" : "cannot be read";
  } else if (!S_ISREG(st.st_mode)) {
    error_ = "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > TIniFile::kMaxFileBytes) {
    error_ = "larger than " + std::to_string(TIniFile::kMaxFileBytes) + " bytes";
  } else if (std::optional<std::string> text = TryReadIniFileText(path_)) {
    book_ = TPhonebook::Parse(*text);
    error_.clear();
  } else {
    error_ = "cannot be read";
  }
  return true;
}

TPhonebookRefreshReport DescribePhonebookRefresh(const TPhonebookFile& file) {
  TPhonebookRefreshReport report;
  const std::string what = "電話帳 " + file.Path();
  if (!file.Error().empty()) {
    report.Errors.push_back(what + " を読めません (" + file.Error() + ")");
    return report;
  }
  const TPhonebook& book = file.Book();
  for (const auto& problem : book.Problems()) {
    report.Errors.push_back(what + " の " + std::to_string(problem.Line) +
                            " 行目を読み飛ばしました (" + problem.Reason + ")");
  }
  // With 25 bad lines, 20 are worded above and this adds one message for the other 5.
  if (book.ProblemCount() > book.Problems().size()) {
    report.Errors.push_back(what + " のほか " +
                            std::to_string(book.ProblemCount() - book.Problems().size()) +
                            " 行を読み飛ばしました");
  }
  report.Trace = what + " を読み込みました (" + std::to_string(book.Size()) + " 件)";
  return report;
}

}  // namespace rv
