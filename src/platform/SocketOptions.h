#pragma once

#include <cstdint>

namespace rv {

// Options of a connected TCP socket. A socket that refuses one keeps its setting; nothing is
// raised.

// Small messages leave at once, without waiting for the acknowledgement of the one before
// (Nagle's rule).
void SetNoDelay(int fd) noexcept;
// The socket's send buffer in bytes (SO_SNDBUF); the system's own, growing one is given up.
void SetSendBuffer(int fd, int32_t bytes) noexcept;
// A connection on which nothing arrives for `idleSeconds` is probed every `intervalSeconds`; after
// `probes` unanswered probes its reads fail (ETIMEDOUT). For peers that may go silent for good (a
// router switched off) while the connection is idle.
void SetKeepAlive(int fd, int idleSeconds, int intervalSeconds, int probes) noexcept;

}  // namespace rv
