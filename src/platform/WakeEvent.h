#pragma once

#include <cstdint>

namespace rv {

// A wake-up descriptor (an eventfd): any thread signals it, the owner includes Fd() in its poll
// set, so a thread waiting on sockets is woken at once for a stop request or for new work.
// The event stays signalled until Clear().
class TWakeEvent {
 public:
  TWakeEvent();
  ~TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  void Signal();  // any thread
  void Clear();   // owner thread
  int Fd() const { return fd_; }
  // Waits up to timeoutMs (negative: forever) for a signal; true if signalled. Does not clear.
  bool Wait(int timeoutMs) const;

 private:
  int fd_;
};

}  // namespace rv
