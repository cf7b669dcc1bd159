/*
 * Sets TCP options with plain setsockopt calls whose results are ignored, so a caller never learns
 * that one was refused.
 */
#include "platform/SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace rv {

void SetNoDelay(int fd) noexcept {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetSendBuffer(int fd, int32_t bytes) noexcept {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void SetKeepAlive(int fd, int idleSeconds, int intervalSeconds, int probes) noexcept {
  int one = 1;
  // With 60, 10 and 5, a silent peer is given up about 60 + 5 * 10 = 110 seconds after its last
  // traffic.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace rv
