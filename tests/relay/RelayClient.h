#pragma once

// A client of the relay as its users write one: a TCP connection on 127.0.0.1 that reads
// messages ending in a zero byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rv::test {

class TRelayClient {
 public:
  TRelayClient() = default;
  ~TRelayClient() { Close(); }
  TRelayClient(const TRelayClient&) = delete;
  TRelayClient& operator=(const TRelayClient&) = delete;

  bool Connect(uint16_t port) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }
  uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next `count` messages, each with its terminating zero byte; fewer when they do not
  // arrive within timeoutMs or the relay closes the connection.
  std::vector<std::string> Read(size_t count, int timeoutMs) {
    std::vector<std::string> messages;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (messages.size() < count) {
      auto zero = buffer_.find('\0');
      if (zero != std::string::npos) {
        messages.push_back(buffer_.substr(0, zero + 1));
        buffer_.erase(0, zero + 1);
        continue;
      }
      if (!ReadMore(end))
        break;
    }
    return messages;
  }

  // True when the relay closes the connection within timeoutMs (bytes before it are kept).
  bool WaitClosed(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadMore(end)) {
    }
    return closed_;
  }
  // Bytes received but not yet returned by Read (an incomplete message).
  const std::string& Pending() const { return buffer_; }

 private:
  bool ReadMore(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0 || closed_)
      return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
      return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

}  // namespace rv::test
