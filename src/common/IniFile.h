#pragma once

// INI text files: the reader and writer behind the settings file "vanesrv.ini".
//
// Rules of the format:
// - "[name]" opens a section; "key=value" sets a key in the section above it. Section and key
//   names match without regard to (ASCII) case. Blanks (space, tab) around names and values are
//   not part of them. "key=" is the empty value, which differs from a missing key.
// - Lines end in LF or CR LF when read. The writer keeps each line's end as read (and a last
//   line without one stays so); a line it adds ends as the file's first line does, in CR LF in a
//   file without line ends. Lines that begin with ';' are comments; lines that are neither headers
//   nor "key=value" are kept but carry no meaning. Keys before the first header belong to no
//   section and are never found.
// - When a section header or a key occurs twice, the first one counts and later ones are kept in
//   the text but shadowed.
// - Values are read up to kMaxValueBytes bytes (cut at a UTF-8 boundary). A section's key list is
//   always read whole: the host lists are key lists, and a list cut short would drop the hosts
//   at its end without a word (a deny list would then let them in).
// - Text is UTF-8; a file whose bytes are not valid UTF-8 is decoded as CP932.
// - The file is untrusted: a file larger than kMaxFileBytes, one that is not a regular file, or
//   one that begins as UTF-16 text does (a byte order mark, or an ASCII character in two bytes)
//   reads as empty. Other bytes that are not text are read through. Parsing is linear in the size
//   of the file and never fails.
//
// Writing works on the text in memory: an existing key has its line replaced in place, a missing
// key is appended after the last key of its section, a missing section is appended at the end of
// the text, and UpdateFile() writes the whole text back (creating the file when it is missing).
//
// A TIniFile is a plain value with no shared state: use one object from one thread at a time.
// The free functions below may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace rv {

// A settings file could not be written. The message names the file: "<path> に書き込めません".
class EIniFileError : public EError {
 public:
  using EError::EError;
};

class TIniFile {
 public:
  static constexpr size_t kMaxFileBytes = 8u * 1024 * 1024;
  static constexpr size_t kMaxValueBytes = 2047;

  // Reads `path` (see the file rules above); a missing or unreadable file gives an empty text.
  explicit TIniFile(std::string path);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  // Parses `text` as the content of a file at `path` (nothing is read from disk).
  static std::unique_ptr<TIniFile> FromText(std::string path, std::string_view text);

  const std::string& FileName() const { return path_; }

  // True when the section exists and holds at least one key.
  bool SectionExists(std::string_view section) const;
  // The value of a key, trimmed and cut to kMaxValueBytes; nullopt when the key is missing.
  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;
  // ReadValue, or `missing` when the key is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view missing) const;
  // The value as an integer (decimal, or hexadecimal after "0x" or "$", with an optional sign);
  // `missing` when the key is missing or its value is not such a number within 32 bits.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t missing) const;
  // The key names of a section in file order, each once, as first written.
  std::vector<std::string> ReadSectionKeys(std::string_view section) const;
  // The names of all sections in file order, each once.
  std::vector<std::string> ReadSections() const;

  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Removes every header of the section and its keys with the lines among them; the lines after
  // its last key (a comment above the next header, blank lines) stay where they are.
  void EraseSection(std::string_view section);

  // False when the file exists but could not be read whole as text (unreadable, too large, not a
  // regular file, UTF-16): such a file reads as empty, and UpdateFile() refuses to replace it.
  bool ReadComplete() const { return readComplete_; }

  // The whole text as it would be written, each line with its end (see the file rules).
  std::string Text() const;
  // Writes Text() to the file: to a temporary file beside it, then renamed over it, so a failed
  // write leaves the old file whole. A text larger than kMaxFileBytes is not written (no reader
  // would take it back). Throws EIniFileError.
  void UpdateFile() const;

 private:
  struct Impl;
  TIniFile(std::string path, std::string_view text);

  std::string path_;
  bool readComplete_ = true;
  std::unique_ptr<Impl> impl_;
};

// The key names of one section of the file at `path`, as TIniFile::ReadSectionKeys gives them,
// without building the whole model: meant for callers that read one section often. A missing or
// unreadable file or section gives an empty list. Never throws (a failed allocation gives an
// empty list too). Any thread.
std::vector<std::string> ReadIniSectionKeys(const std::string& path,
                                            std::string_view section) noexcept;
// The same, but nullopt when the file cannot be opened or read (missing, unreadable, not a
// regular file, too large, or memory ran out), so that a caller can tell "no such entries" from
// "nothing could be read". A readable file without the section gives an empty list.
std::optional<std::vector<std::string>> TryReadIniSectionKeys(const std::string& path,
                                                              std::string_view section) noexcept;

// Parses an integer value: an optional sign, then decimal digits or, when `allowHex`, hexadecimal
// digits after "0x" or "$". nullopt for anything else, including values outside 32 bits.
std::optional<int32_t> ParseIniInteger(std::string_view text, bool allowHex);

// Reads at most TIniFile::kMaxFileBytes of a regular file and decodes it; an empty text for a
// missing, unreadable, oversized, non-regular or UTF-16 file. Never blocks on a FIFO or device.
std::string ReadIniFileText(const std::string& path);
// The same, but nullopt when the file cannot be read whole (missing, unreadable, oversized or not
// a regular file), so that an empty file can be told from one that could not be read.
std::optional<std::string> TryReadIniFileText(const std::string& path);

}  // namespace rv
