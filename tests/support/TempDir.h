#pragma once

#include <string>

namespace rv::test {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TTempDir {
 public:
  // The directory's name starts with `prefix`.
  explicit TTempDir(const std::string& prefix = "ringvane-test");
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // With a trailing "/".
  const std::string& Path() const { return path_; }
  // Path() + name.
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// A whole file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with `bytes`.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace rv::test
