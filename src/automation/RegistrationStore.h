#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace rv::automation {

// The registration store: a set of (key, name) → value texts kept in one file.
//
// File format (UTF-8, one entry per line, LF ends a line):
//   # comment lines and empty lines are ignored
//   <key> TAB <name> TAB <value>
// Inside each field a backslash is written "\\", a tab "\t", a line feed "\n" and a carriage
// return "\r". Lines without two tabs are skipped, so a damaged line costs that entry only.
//
// The file is untrusted: only a regular file of at most kMaxFileBytes is read (a FIFO, a device
// or a link to one is refused without waiting or reading), and a store that exists but cannot be
// read whole is told apart from an empty one, so that callers report it as such.
//
// Every change takes an exclusive lock on "<file>.lock" (flock), reads the file again, applies
// the change and replaces the file by renaming a fully written and synced temporary file, so a
// reader always sees a whole store and two writers at once lose nothing.
class TRegistrationStore {
 public:
  using TKey = std::pair<std::string, std::string>;  // key, value name ("" = default value)
  using TEntries = std::map<TKey, std::string>;

  // What Edit did.
  enum class TEditStatus : uint8_t {
    Done,        // changed, or left as it was when the change asked so
    Unreadable,  // the store exists but could not be read whole: nothing was written
    Failed,      // the lock could not be taken or the file not replaced, or the store would grow
                 // past kMaxFileBytes
  };

  static constexpr size_t kMaxFileBytes = 8u * 1024 * 1024;

  explicit TRegistrationStore(std::string path);

  // The store of this process: RINGVANE_AUTOMATION_STORE, or the machine store for root, or
  // the user's store.
  static std::string DefaultPath();

  const std::string& Path() const { return FPath; }

  // The entries as they are now: empty when the file does not exist, nullopt when it exists
  // but cannot be read whole (not a regular file, too large, a read error).
  std::optional<TEntries> Read() const;

  // One locked read-modify-write. `change` returns false to leave the file untouched.
  TEditStatus Edit(const std::function<bool(TEntries&)>& change);

  // Removes `key` and every key below it ("key/...").
  static void DeleteTree(TEntries& entries, const std::string& key);

  static std::string Serialise(const TEntries& entries);
  static TEntries Parse(const std::string& text);

 private:
  std::string FPath;
};

}  // namespace rv::automation
