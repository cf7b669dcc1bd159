#pragma once

#include <cstdint>
#include <span>

#include "platform/Error.h"

namespace rv {

// A failed epoll call: "<call>: <system text>", the system's error number as its code, and the
// call's name.
class EEpollError : public EError {
 public:
  EEpollError(const char* function, int code);
  const char* Function() const { return function_; }

 private:
  const char* function_;
};

// One epoll instance (one descriptor): descriptors are entered with a key of the caller's, and a
// wait gives the keys of those that are ready. Threads: the registration calls from any thread,
// Wait from one thread at a time.
class TEpoll {
 public:
  // Throws EEpollError ("epoll_create1").
  TEpoll();
  ~TEpoll();
  TEpoll(const TEpoll&) = delete;
  TEpoll& operator=(const TEpoll&) = delete;

  // Reports `key` while `fd` has input. Throws EEpollError ("epoll_ctl").
  void WatchInput(int fd, uint64_t key);
  // Reports `key` once when `fd` can take output; the next call arms it again. A descriptor not
  // entered yet is entered.
  void WatchOutputOnce(int fd, uint64_t key) noexcept;
  // Leaves `fd` out from now on.
  void Forget(int fd) noexcept;

  // Waits until a descriptor is ready (timeoutMs negative: without a bound) and puts the keys of
  // the ready ones in `keys` (at most kMaxReady, and at most its size). The number of keys; 0
  // also for a wait a signal cut short; -1 when the wait failed otherwise (errno).
  int Wait(std::span<uint64_t> keys, int timeoutMs);

  static constexpr size_t kMaxReady = 256;

 private:
  int fd_;
};

}  // namespace rv
