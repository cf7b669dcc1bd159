#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rv {

// What reading a file from outside gave.
enum class TFileReadStatus : uint8_t {
  Ok,          // the whole file is in the text
  Missing,     // no such file (or a path component is not a directory)
  NotRegular,  // a FIFO, device, socket or directory: never read
  TooLarge,    // larger than the bound, when opened or while it was read
  Failed,      // cannot be opened or read, or memory ran out
};

// Reads a whole regular file of at most `maxBytes` bytes into `text` (cleared first; left empty
// unless Ok). The file is untrusted: the open never blocks (a FIFO placed under the name does
// not stall the caller), anything but a regular file is refused before a byte is read, and a
// file that grows past the bound while it is read is refused without holding more than
// maxBytes + 1 bytes. Never throws. Any thread.
TFileReadStatus ReadWholeFile(const std::string& path, size_t maxBytes, std::string& text) noexcept;

// The same for a file its caller has opened (a descriptor at its start, for example one opened
// below a directory); the descriptor stays open.
TFileReadStatus ReadWholeOpenFile(int fd, size_t maxBytes, std::string& text) noexcept;

// Owns a descriptor: closes it on every way out (nothing for a negative one).
class TOwnedFd {
 public:
  explicit TOwnedFd(int fd) : fd_(fd) {}
  ~TOwnedFd();
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// A short English reason for a status other than Ok ("not a regular file", …), for messages.
std::string FileReadStatusText(TFileReadStatus status, size_t maxBytes);

}  // namespace rv
