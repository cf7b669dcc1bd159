#pragma once

// A server host that does not answer, on loopback: a listener whose queue of pending
// connections is full, so that a further connect waits (its SYN is dropped) until given up.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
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

// A simulator host that never answers: a loopback listener with a full queue, for as long as the
// object lives; a connect to PortName() waits until it gives up.
class TSilentHost {
 public:
  TSilentHost() : listener_("127.0.0.1", 0) {
    listener_.Listen(0);
    fillers_ = FillBacklog(listener_);
  }
  ~TSilentHost() {
    for (int fd : fillers_)
      close(fd);
  }
  TSilentHost(const TSilentHost&) = delete;
  TSilentHost& operator=(const TSilentHost&) = delete;

  std::string PortName() const { return "127.0.0.1:" + std::to_string(listener_.LocalPort()); }

 private:
  TWSStreamSock listener_;
  std::vector<int> fillers_;
};

}  // namespace rv::test
