#include "common/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "common/TextUtil.h"
#include "platform/BoundedFile.h"
#include "platform/TextCodec.h"

namespace rv {
namespace {

// Only spaces and tabs surround names and values; other control characters belong to them.
std::string_view TrimSpaces(std::string_view s) {
  return TrimView(s, " \t");
}

// What one line of the file is. Names and values are views into the line.
struct Parsed {
  enum Kind { kOther, kHeader, kKey } kind = kOther;
  std::string_view name;
  std::string_view value;
};

Parsed ParseLine(std::string_view line) {
  Parsed p;
  // A line keeps the CR of its CR LF end (see TIniFile::Impl); it is no part of what it says.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  std::string_view t = TrimSpaces(line);
  if (t.empty() || t.front() == ';')
    return p;
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos)
      return p;
    p.kind = Parsed::kHeader;
    p.name = TrimSpaces(t.substr(1, close - 1));
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos)
    return p;
  std::string_view key = TrimSpaces(t.substr(0, eq));
  if (key.empty())
    return p;
  p.kind = Parsed::kKey;
  p.name = key;
  p.value = TrimSpaces(t.substr(eq + 1));
  return p;
}

// Calls `fn` for each line of `text`, without its LF but with the CR of a CR LF end (a last line
// without an end counts).
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!fn(line))
      return;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
}

// Names and values are single lines in the file; a line end inside one would open new lines.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n')
      c = ' ';
  }
  return out;
}

// Collects the key names of a section, each name once (the first spelling counts).
class KeyListBuilder {
 public:
  void Add(std::string_view name) {
    if (seen_.insert(AsciiLowerCase(name)).second)
      names_.emplace_back(name);
  }
  std::vector<std::string> Take() { return std::move(names_); }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;
};

enum class ReadStatus { kOk, kMissing, kFailed };

// A byte order mark of UTF-16 (or of UTF-32, which begins alike), or a first character that is
// ASCII written in two bytes: no settings text begins with a NUL byte or with one after its
// first character.
bool LooksLikeUtf16(std::string_view bytes) {
  if (bytes.size() < 2)
    return false;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF))
    return true;
  auto ascii = [](unsigned char c) { return c >= 0x09 && c < 0x7F; };
  return (b0 == 0 && ascii(b1)) || (b1 == 0 && ascii(b0));
}

ReadStatus ReadBoundedFile(const std::string& path, std::string& out) {
  out.clear();
  std::string bytes;
  switch (ReadWholeFile(path, TIniFile::kMaxFileBytes, bytes)) {
    case TFileReadStatus::Ok:
      break;
    case TFileReadStatus::Missing:
      return ReadStatus::kMissing;
    default:
      return ReadStatus::kFailed;
  }
  // Read as bytes, a UTF-16 text would give no section and no key at all.
  if (LooksLikeUtf16(bytes))
    return ReadStatus::kFailed;
  out = DecodeSettingsText(bytes);
  return ReadStatus::kOk;
}

}  // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text, bool allowHex) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (allowHex && i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (allowHex && i + 1 < text.size() && text[i] == '0' &&
             (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size())
    return std::nullopt;
  const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > limit)
      return std::nullopt;
  }
  int64_t signedValue = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return static_cast<int32_t>(signedValue);
}

std::string ReadIniFileText(const std::string& path) {
  std::string text;
  if (ReadBoundedFile(path, text) != ReadStatus::kOk)
    text.clear();
  return text;
}

std::optional<std::string> TryReadIniFileText(const std::string& path) {
  std::string text;
  if (ReadBoundedFile(path, text) != ReadStatus::kOk)
    return std::nullopt;
  return text;
}

// The text is kept as lines grouped by section, so that writes can replace a line in place or
// insert one at the end of its section without re-parsing the rest. Each line is kept with the
// CR of its end when it ended in CR LF, so that a file written with LF ends (or with both) is
// written back with the ends it had; a line the writer adds takes the end of the file's first
// line (CR LF in a file that has none).
struct TIniFile::Impl {
  struct Section {
    bool hasHeader = false;
    std::string header;                            // the header line as written
    std::string name;                              // the section name as written
    std::vector<std::string> lines;                // lines after the header
    std::unordered_map<std::string, size_t> keys;  // lower-case key -> first line defining it
    size_t endOfKeys = 0;                          // index after the last key line
  };
  std::vector<Section> sections;                  // sections[0]: lines before any header
  std::unordered_map<std::string, size_t> index;  // lower-case name -> first section
  std::string_view newEnd = "\r";                 // what a written line carries before its LF
  // The file's last line had no end: the text written ends so as long as that line stays last.
  std::optional<std::string> unendedLast;

  void AddText(std::string_view text) {
    sections.emplace_back();
    if (text.empty())
      return;
    const size_t nl = text.find('\n');
    if (nl != std::string_view::npos)
      newEnd = nl > 0 && text[nl - 1] == '\r' ? "\r" : "";
    ForEachLine(text, [this](std::string_view line) {
      AddLine(line);
      return true;
    });
    if (text.back() != '\n') {
      // Given the file's end like every other line, so a line written after it stands apart.
      std::string& last = LastLine();
      last += newEnd;
      unendedLast = last;
    }
  }

  std::string& LastLine() {
    Section& s = sections.back();
    return s.lines.empty() ? s.header : s.lines.back();
  }

  void AddLine(std::string_view raw) {
    Parsed p = ParseLine(raw);
    if (p.kind == Parsed::kHeader) {
      Section s;
      s.hasHeader = true;
      s.header = std::string(raw);
      s.name = std::string(p.name);
      index.emplace(AsciiLowerCase(s.name), sections.size());
      sections.push_back(std::move(s));
      return;
    }
    Section& s = sections.back();
    s.lines.emplace_back(raw);
    if (p.kind == Parsed::kKey) {
      s.keys.emplace(AsciiLowerCase(p.name), s.lines.size() - 1);
      s.endOfKeys = s.lines.size();
    }
  }

  void Reindex() {
    index.clear();
    for (size_t i = 1; i < sections.size(); ++i)
      index.emplace(AsciiLowerCase(sections[i].name), i);
  }

  const Section* Find(std::string_view name) const {
    auto it = index.find(AsciiLowerCase(name));
    return it == index.end() ? nullptr : &sections[it->second];
  }
  Section* Find(std::string_view name) {
    auto it = index.find(AsciiLowerCase(name));
    return it == index.end() ? nullptr : &sections[it->second];
  }
};

TIniFile::TIniFile(std::string path) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  std::string text;
  ReadStatus status = ReadBoundedFile(path_, text);
  readComplete_ = status != ReadStatus::kFailed;
  impl_->AddText(status == ReadStatus::kOk ? std::string_view(text) : std::string_view());
}

TIniFile::TIniFile(std::string path, std::string_view text)
    : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  impl_->AddText(text);
}

TIniFile::~TIniFile() = default;

std::unique_ptr<TIniFile> TIniFile::FromText(std::string path, std::string_view text) {
  return std::unique_ptr<TIniFile>(new TIniFile(std::move(path), text));
}

bool TIniFile::SectionExists(std::string_view section) const {
  const Impl::Section* s = impl_->Find(section);
  return s != nullptr && !s->keys.empty();
}

std::optional<std::string> TIniFile::ReadValue(std::string_view section,
                                               std::string_view key) const {
  const Impl::Section* s = impl_->Find(section);
  if (s == nullptr)
    return std::nullopt;
  auto it = s->keys.find(AsciiLowerCase(key));
  if (it == s->keys.end())
    return std::nullopt;
  std::string_view value = ParseLine(s->lines[it->second]).value;
  return std::string(value.substr(0, Utf8CutLength(value, kMaxValueBytes)));
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view missing) const {
  std::optional<std::string> v = ReadValue(section, key);
  return v ? std::move(*v) : std::string(missing);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t missing) const {
  std::optional<std::string> v = ReadValue(section, key);
  if (!v)
    return missing;
  return ParseIniInteger(*v, true).value_or(missing);
}

std::vector<std::string> TIniFile::ReadSectionKeys(std::string_view section) const {
  KeyListBuilder keys;
  if (const Impl::Section* s = impl_->Find(section)) {
    for (const std::string& line : s->lines) {
      Parsed p = ParseLine(line);
      if (p.kind == Parsed::kKey)
        keys.Add(p.name);
    }
  }
  return keys.Take();
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (size_t i = 1; i < impl_->sections.size(); ++i) {
    const Impl::Section& s = impl_->sections[i];
    if (impl_->index.at(AsciiLowerCase(s.name)) == i)
      names.push_back(s.name);
  }
  return names;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string sec = OneLine(TrimSpaces(section));
  std::string k = OneLine(TrimSpaces(key));
  std::string v = OneLine(value);
  Impl::Section* s = impl_->Find(sec);
  if (s == nullptr) {
    Impl::Section fresh;
    fresh.hasHeader = true;
    fresh.header = "[" + sec + "]" + std::string(impl_->newEnd);
    fresh.name = sec;
    impl_->index.emplace(AsciiLowerCase(sec), impl_->sections.size());
    impl_->sections.push_back(std::move(fresh));
    s = &impl_->sections.back();
  }
  std::string lowerKey = AsciiLowerCase(k);
  auto it = s->keys.find(lowerKey);
  if (it != s->keys.end()) {
    // Keep the spelling the file already uses for the key, and the line's end.
    std::string& line = s->lines[it->second];
    const bool crlf = !line.empty() && line.back() == '\r';
    line = std::string(ParseLine(line).name) + "=" + v + (crlf ? "\r" : "");
    return;
  }
  // Only lines without keys follow endOfKeys, so no recorded key index moves.
  s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(s->endOfKeys),
                  k + "=" + v + std::string(impl_->newEnd));
  s->keys.emplace(std::move(lowerKey), s->endOfKeys);
  ++s->endOfKeys;
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "true" : "false");
}

void TIniFile::EraseSection(std::string_view section) {
  std::string lower = AsciiLowerCase(TrimSpaces(section));
  auto& secs = impl_->sections;
  size_t out = 1;
  for (size_t i = 1; i < secs.size(); ++i) {
    if (AsciiLowerCase(secs[i].name) == lower) {
      // The lines after its last key are what stands above the next header (a comment on the
      // next section, blank lines): they stay, at the end of the section before.
      Impl::Section& before = secs[out - 1];
      before.lines.insert(before.lines.end(),
                          std::make_move_iterator(secs[i].lines.begin() +
                                                  static_cast<std::ptrdiff_t>(secs[i].endOfKeys)),
                          std::make_move_iterator(secs[i].lines.end()));
      continue;
    }
    if (out != i)
      secs[out] = std::move(secs[i]);
    ++out;
  }
  if (out == secs.size())
    return;
  secs.resize(out);
  impl_->Reindex();
}

std::string TIniFile::Text() const {
  std::string text;
  const std::string* last = nullptr;
  for (const Impl::Section& s : impl_->sections) {
    if (s.hasHeader) {
      text += s.header;
      text += '\n';
      last = &s.header;
    }
    for (const std::string& line : s.lines) {
      text += line;
      text += '\n';
      last = &line;
    }
  }
  if (last != nullptr && impl_->unendedLast && *last == *impl_->unendedLast)
    text.resize(text.size() - 1 - impl_->newEnd.size());
  return text;
}

void TIniFile::UpdateFile() const {
  const std::string failure = path_ + " に書き込めません";
  if (!readComplete_)
    throw EIniFileError(failure);
  // Replace the file a symbolic link points to, not the link.
  std::string target = path_;
  std::error_code ec;
  if (std::filesystem::is_symlink(path_, ec)) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path_, ec);
    if (ec)
      throw EIniFileError(failure);
    target = resolved.string();
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0)
    mode = st.st_mode & 07777;

  const std::string text = Text();
  if (text.size() > kMaxFileBytes)
    throw EIniFileError(failure);

  std::string tmp = target + ".XXXXXX";
  // Close-on-exec like every other descriptor here: a program that starts another one (the tray
  // host starts the editor) must not hand it the half-written file.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0)
    throw EIniFileError(failure);
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok)
    ok = ::fdatasync(fd) == 0;
  if (::close(fd) != 0)
    ok = false;
  if (ok)
    ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    throw EIniFileError(failure);
  }
}

std::vector<std::string> ReadIniSectionKeys(const std::string& path,
                                            std::string_view section) noexcept {
  std::optional<std::vector<std::string>> keys = TryReadIniSectionKeys(path, section);
  if (!keys)
    return {};
  return std::move(*keys);
}

std::optional<std::vector<std::string>> TryReadIniSectionKeys(const std::string& path,
                                                              std::string_view section) noexcept {
  try {
    std::string text;
    if (ReadBoundedFile(path, text) != ReadStatus::kOk)
      return std::nullopt;
    const std::string wanted = AsciiLowerCase(TrimSpaces(section));
    KeyListBuilder keys;
    bool inside = false;
    ForEachLine(text, [&](std::string_view line) {
      Parsed p = ParseLine(line);
      if (p.kind == Parsed::kHeader) {
        // Only the first section of the name counts; the scan ends with it.
        if (inside)
          return false;
        inside = AsciiLowerCase(p.name) == wanted;
      } else if (inside && p.kind == Parsed::kKey) {
        keys.Add(p.name);
      }
      return true;
    });
    return keys.Take();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace rv
