#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/MessageQueue.h"
#include "support/Wait.h"

namespace rv::test {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline gives 0, because poll takes a negative time-out as wait without end.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TFakeServer::TFakeServer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0)
    throw std::runtime_error("socket");
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  sin.sin_port = 0;
  socklen_t len = sizeof(sin);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
      listen(listenFd_, 4) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor must be closed
    // here.
    close(listenFd_);
    throw std::runtime_error("bind/listen");
  }
  port_ = ntohs(sin.sin_port);
}

TFakeServer::~TFakeServer() {
  // Signal first, then join, then close: the script may still be using the descriptors until it
  // has been joined.
  stop_.Signal();
  if (script_.joinable())
    script_.join();
  if (connFd_ >= 0)
    close(connFd_);
  close(listenFd_);
}

bool TFakeServer::Accept(int timeoutMs) {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0 || (fds[1].revents & POLLIN) != 0)
    return false;
  connFd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  return connFd_ >= 0;
}

bool TFakeServer::Fill(int timeoutMs) {
  // Lines received before the peer closed can still be read, since LineReady searches pending_
  // before it calls Fill.
  if (connFd_ < 0 || peerClosed_)
    return false;
  pollfd fds[2] = {{connFd_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0 || (fds[1].revents & POLLIN) != 0)
    return false;
  char buf[4096];
  ssize_t n = recv(connFd_, buf, sizeof(buf), 0);
  // An orderly close (0) and a receive error (negative) both count as the peer being gone.
  if (n <= 0) {
    peerClosed_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

bool TFakeServer::LineReady(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pending_.find('\n') == std::string::npos) {
    // One deadline covers the whole line, however many pieces it arrives in.
    if (!Fill(RemainingMs(deadline)))
      return false;
  }
  return true;
}

std::optional<std::string> TFakeServer::ReadLine(int timeoutMs) {
  if (!LineReady(timeoutMs))
    return std::nullopt;
  size_t end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  // Later lines stay buffered: "NOP\r\nREAD 1,7\r\n" returns "NOP" and leaves "READ 1,7\r\n".
  pending_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

void TFakeServer::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size() && connFd_ >= 0) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and end the test process.
    // A send may also take just part of the bytes, hence the loop.
    ssize_t n = send(connFd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void TFakeServer::CloseConnection() {
  if (connFd_ >= 0)
    close(connFd_);
  // Keeps the destructor from closing the descriptor again and makes Fill and Send give up at
  // once.
  connFd_ = -1;
}

bool TFakeServer::WaitPeerClosed(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!peerClosed_) {
    if (RemainingMs(deadline) == 0)
      return false;
    // The result is not needed: the loop tests peerClosed_ and the deadline itself, and bytes that
    // arrive meanwhile stay in pending_.
    Fill(RemainingMs(deadline));
  }
  return true;
}

void TFakeServer::RunScript(std::function<void(TFakeServer&)> script) {
  script_ = std::thread([this, script = std::move(script)] { script(*this); });
}

void TFakeServer::JoinScript() {
  if (script_.joinable())
    script_.join();
}

std::string ServerMessage(const std::vector<std::string>& headers,
                          const std::vector<std::string>& dataLines) {
  std::string m = "Date: Wed, 16 Dec 2026 07:05:09 GMT\r\nServer: Ringvane/1.00\r\n";
  for (const auto& h : headers)
    m += h + "\r\n";
  m += "\r\n";
  for (const auto& d : dataLines)
    m += d + "\r\n";
  m += "\r\n\r\n";
  return m;
}

std::string EventMessage(const std::string& dataLine) {
  return ServerMessage({"Event: OnPhoneDetect", "Result: Succeeded"}, {dataLine});
}

std::string ResponseMessage(const std::string& echo, const std::string& result,
                            const std::vector<std::string>& dataLines) {
  return ServerMessage({"Command: " + echo, "Result: " + result}, dataLines);
}

bool PumpUntil(const std::function<bool()>& done, std::string_view what, const char* file,
               int line) {
  auto queue = TMessageQueue::Current();
  return WaitUntil(
      [&] {
        if (done())
          return true;
        queue->WaitAndPump(50);
        return done();
      },
      what, kWaitBound, file, line);
}

void PumpBriefly() {
  auto queue = TMessageQueue::Current();
  for (int i = 0; i < 4; ++i)
    queue->WaitAndPump(25);
}

}  // namespace rv::test
