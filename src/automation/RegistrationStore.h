#pragma once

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
// Every change takes an exclusive lock on "<file>.lock" (flock), reads the file again, applies
// the change and replaces the file by renaming a fully written and synced temporary file, so a
// reader always sees a whole store and two writers at once lose nothing.
class TRegistrationStore {
 public:
  using TKey = std::pair<std::string, std::string>;  // key, value name ("" = default value)
  using TEntries = std::map<TKey, std::string>;

  explicit TRegistrationStore(std::string path);

  // The store of this process: RINGVANE_AUTOMATION_STORE, or the machine store for root, or
  // the user's store.
  static std::string DefaultPath();

  const std::string& Path() const { return FPath; }

  // The entries as they are now (empty when the file does not exist).
  TEntries Read() const;
  std::optional<std::string> Value(const std::string& key, const std::string& name) const;

  // One locked read-modify-write. `change` returns false to leave the file untouched.
  // False when the file could not be locked, read or replaced.
  bool Edit(const std::function<bool(TEntries&)>& change);

  // Removes `key` and every key below it ("key/...").
  static void DeleteTree(TEntries& entries, const std::string& key);

  static std::string Serialise(const TEntries& entries);
  static TEntries Parse(const std::string& text);

 private:
  std::string FPath;
};

}  // namespace rv::automation
