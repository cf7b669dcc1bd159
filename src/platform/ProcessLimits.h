#pragma once

#include <cstdint>

namespace rv {

// Raises the process's soft limit of open descriptors to its hard limit, so that a server with
// one descriptor per client serves as many clients as the system lets the process hold (the
// soft limit is often 1024 while the hard one is far higher). Returns the soft limit now in
// force. Any thread; safe to call again.
uint64_t RaiseDescriptorLimit();

}  // namespace rv
