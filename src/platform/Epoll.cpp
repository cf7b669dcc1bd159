/*
 * Wraps one epoll descriptor, storing the caller's key in each registration and handing it back
 * from Wait.
 */
#include "platform/Epoll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace rv {

// Only the pointer is kept, so `function` must outlive the error, as a string literal does.
EEpollError::EEpollError(const char* function, int code)
    : EError(std::string(function) + ": " + std::strerror(code), code), function_(function) {}

TEpoll::TEpoll() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0)
    throw EEpollError("epoll_create1", errno);
}

TEpoll::~TEpoll() {
  ::close(fd_);
}

void TEpoll::WatchInput(int fd, uint64_t key) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  // Entering a descriptor that is already registered fails with EEXIST and throws.
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0)
    throw EEpollError("epoll_ctl", errno);
}

void TEpoll::WatchOutputOnce(int fd, uint64_t key) noexcept {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.u64 = key;
  // After firing, a one-shot descriptor stays registered but disarmed, so modifying comes first
  // and adding is for ENOENT. Modifying replaces the whole registration, including an input watch
  // and its key.
  if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
    epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev);
}

void TEpoll::Forget(int fd) noexcept {
  epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

int TEpoll::Wait(std::span<uint64_t> keys, int timeoutMs) {
  epoll_event events[kMaxReady];
  // Room for 1000 keys is cut to 256; room for 10 stays 10.
  const int max = static_cast<int>(std::min(keys.size(), kMaxReady));
  const int n = epoll_wait(fd_, events, max, timeoutMs);
  if (n < 0)
    return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i)
    keys[static_cast<size_t>(i)] = events[i].data.u64;
  return n;
}

}  // namespace rv
