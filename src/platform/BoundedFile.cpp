#include "platform/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace rv {
namespace {

TFileReadStatus ReadOpen(int fd, size_t maxBytes, std::string& text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return TFileReadStatus::Failed;
  if (!S_ISREG(st.st_mode))
    return TFileReadStatus::NotRegular;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes)
    return TFileReadStatus::TooLarge;
  // Sized from fstat, one byte more to see growth; the file may still change while it is read,
  // so the buffer grows as needed, but never past the bound.
  const size_t limit = maxBytes + 1;
  std::string buf(std::min(limit, static_cast<size_t>(st.st_size) + 1), '\0');
  size_t got = 0;
  while (got < limit) {
    if (got == buf.size())
      buf.resize(std::min(limit, buf.size() * 2));
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return TFileReadStatus::Failed;
    }
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes)
    return TFileReadStatus::TooLarge;
  buf.resize(got);
  text = std::move(buf);
  return TFileReadStatus::Ok;
}

}  // namespace

TFileReadStatus ReadWholeFile(const std::string& path, size_t maxBytes,
                              std::string& text) noexcept {
  text.clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. A regular file
  // reads the same with or without it.
  const TOwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0)
    return errno == ENOENT || errno == ENOTDIR ? TFileReadStatus::Missing : TFileReadStatus::Failed;
  return ReadWholeOpenFile(fd.Get(), maxBytes, text);
}

TFileReadStatus ReadWholeOpenFile(int fd, size_t maxBytes, std::string& text) noexcept {
  text.clear();
  try {
    return ReadOpen(fd, maxBytes, text);
  } catch (const std::bad_alloc&) {
    text.clear();
    return TFileReadStatus::Failed;
  }
}

TOwnedFd::~TOwnedFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::string FileReadStatusText(TFileReadStatus status, size_t maxBytes) {
  switch (status) {
    case TFileReadStatus::Ok:
      return "read";
    case TFileReadStatus::Missing:
      return "no such file";
    case TFileReadStatus::NotRegular:
      return "not a regular file";
    case TFileReadStatus::TooLarge:
      return "larger than " + std::to_string(maxBytes) + " bytes";
    case TFileReadStatus::Failed:
      break;
  }
  return "cannot be read";
}

}  // namespace rv
