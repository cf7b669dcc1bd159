#pragma once

// A server host that does not answer, on loopback: a listener whose queue of pending
// connections is full, so that a further connect waits (its SYN is dropped) until given up.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/WSStreamSock.h"

namespace rv::test {

// Fills the queue of `listener` (made with Listen(0)); close the returned descriptors after.
inline std::vector<int> FillBacklog(const TWSStreamSock& listener) {
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener.LocalPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(fd);
  }
  return fillers;
}

}  // namespace rv::test
