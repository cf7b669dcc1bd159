#pragma once

#include <cstddef>

#include "relay/RelayServer.h"

namespace rv {

// The relay without windows, for a machine without a display: runs on the calling (main) thread
// until SIGTERM or SIGINT, writing the start-up result and every log line to standard output,
// one line each. A start-up failure writes its error text to standard error.
//
// Call it on the main thread before any other thread has started: it blocks SIGINT and SIGTERM
// for the whole process and takes them through a descriptor.
//
// Returns the exit status: 0 after a signal, 1 when start-up failed.
int RunHeadlessRelay(const TRelaySettings& settings, size_t outboxLimit);

}  // namespace rv
