#pragma once

#include <cstdint>

namespace rv {

// Raises the process's soft limit of open descriptors to its hard limit, so that a server with
// one descriptor per client serves as many clients as the system lets the process hold (the
// soft limit is often 1024 while the hard one is far higher). Returns the soft limit now in
// force. Any thread; safe to call again.
uint64_t RaiseDescriptorLimit();

// The server's bound on the allocator's arenas. glibc gives each new thread an arena of its own
// until there are eight per processor. A server's client and sender threads come and go with
// its clients and with every restart, and the memory they freed stays spread over those arenas,
// so the resident size climbed with each restart though nothing leaked. Two arenas hold it flat;
// the server's threads seldom allocate at the same moment.
inline constexpr int kServerAllocatorArenas = 2;

// Bounds the process's allocator to kServerAllocatorArenas arenas. The allocator settles its
// bound when a second thread first allocates, so this is the first thing a server's main() does,
// before any thread exists. False when the allocator does not take the setting (a sanitizer's
// allocator has arenas of its own). Main thread, before other threads.
bool BoundAllocatorArenas();

}  // namespace rv
