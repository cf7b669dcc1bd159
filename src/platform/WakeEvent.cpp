#include "platform/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rv {

TWakeEvent::TWakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "eventfd");
}

TWakeEvent::~TWakeEvent() {
  close(fd_);
}

void TWakeEvent::Signal() {
  uint64_t one = 1;
  // A full counter still leaves the descriptor readable, so a failed write loses nothing.
  ssize_t r = write(fd_, &one, sizeof(one));
  (void)r;
}

void TWakeEvent::Clear() {
  uint64_t value;
  ssize_t r = read(fd_, &value, sizeof(value));
  (void)r;
}

bool TWakeEvent::Wait(int timeoutMs) const {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR)
      continue;
    return r > 0;
  }
}

}  // namespace rv
