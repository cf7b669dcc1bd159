#include "platform/NamedEvent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace rv {
namespace {

// Abstract address: a leading zero byte, then the name (not zero-terminated). Names longer than
// the address can hold are cut, which is harmless for the fixed names of the system.
socklen_t MakeAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t len = name.size();
  if (len > sizeof addr.sun_path - 1)
    len = sizeof addr.sun_path - 1;
  std::memcpy(addr.sun_path + 1, name.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

}  // namespace

TNamedEvent::~TNamedEvent() {
  Close();
}

TNamedEvent::TCreateResult TNamedEvent::Create(const std::string& name) {
  Close();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lastError_ = errno;
    return TCreateResult::Failed;
  }
  sockaddr_un addr;
  socklen_t len = MakeAddress(name, addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    lastError_ = errno;
    ::close(fd);
    return lastError_ == EADDRINUSE ? TCreateResult::AlreadyExists : TCreateResult::Failed;
  }
  lastError_ = 0;
  fd_ = fd;
  return TCreateResult::Created;
}

void TNamedEvent::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// The holder never accepts, so every look stays queued in its backlog until the holder ends.
// A look therefore never waits: a full backlog (EAGAIN) also means the name is held.
bool TNamedEvent::Exists(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un addr;
  socklen_t len = MakeAddress(name, addr);
  bool held = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 ||
              errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return held;
}

}  // namespace rv
