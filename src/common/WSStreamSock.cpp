#include "common/WSStreamSock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace rv {

namespace {

// `addr` is expected in network byte order already; only the port is converted here.
sockaddr_in MakeAddr(uint32_t addr, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = addr;
  return sin;
}

// Succeeds only for an IPv4 name, so the getters built on it also give their failure value when
// the socket has no peer.
bool SockName(TSocketHandle handle, bool peer, sockaddr_in& sin) {
  socklen_t len = sizeof(sin);
  auto* sa = reinterpret_cast<sockaddr*>(&sin);
  int r = peer ? getpeername(handle, sa, &len) : getsockname(handle, sa, &len);
  return r == 0 && sin.sin_family == AF_INET;
}

}  // namespace

TWSStreamSock::TWSStreamSock() {
  OpenAndBind(htonl(INADDR_ANY), 0);
}

TWSStreamSock::TWSStreamSock(const std::string& BindAddr, uint16_t BindPort) {
  uint32_t addr = htonl(INADDR_ANY);
  // Names are not looked up here; text that is not an address cannot be bound.
  if (!BindAddr.empty() && !ParseDottedAddr(BindAddr, addr)) {
    SockError("バインドできません", EADDRNOTAVAIL);
  }
  OpenAndBind(addr, BindPort);
}

TWSStreamSock::TWSStreamSock(TAdopt, TSocketHandle handle) : handle_(handle) {}

std::unique_ptr<TWSStreamSock> TWSStreamSock::CreateFromHandle(TSocketHandle handle) {
  return std::unique_ptr<TWSStreamSock>(new TWSStreamSock(TAdopt{}, handle));
}

TWSStreamSock::~TWSStreamSock() {
  if (handle_ != kInvalidSocket) {
    close(handle_);
  }
}

void TWSStreamSock::SockError(const std::string& Msg, int32_t Err) {
  lastError_.store(Err, std::memory_order_relaxed);
  throw EWSockError(Msg, Err);
}

void TWSStreamSock::OpenAndBind(uint32_t Addr, uint16_t Port) {
  handle_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle_ == kInvalidSocket) {
    SockError("ソケットを作成できません", errno);
  }
  // The listeners bind fixed ports; reusing the address lets a restarted server bind its port
  // while connections of the previous run are still in TIME_WAIT. Ephemeral ports leave it off
  // so the kernel never hands out a port that another socket still holds.
  if (Port != 0) {
    int one = 1;
    setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in sin = MakeAddr(Addr, Port);
  if (bind(handle_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    // A constructor that raises leaves no object whose destructor could close the handle.
    close(handle_);
    handle_ = kInvalidSocket;
    SockError("バインドできません", err);
  }
}

std::string TWSStreamSock::LocalAddr() const {
  sockaddr_in sin{};
  return SockName(handle_, false, sin) ? DottedAddr(sin.sin_addr.s_addr) : std::string();
}

int32_t TWSStreamSock::LocalPort() const {
  sockaddr_in sin{};
  return SockName(handle_, false, sin) ? ntohs(sin.sin_port) : -1;
}

std::string TWSStreamSock::PeerAddr() const {
  sockaddr_in sin{};
  return SockName(handle_, true, sin) ? DottedAddr(sin.sin_addr.s_addr) : std::string();
}

int32_t TWSStreamSock::PeerPort() const {
  sockaddr_in sin{};
  return SockName(handle_, true, sin) ? ntohs(sin.sin_port) : -1;
}

bool TWSStreamSock::WaitEvent(int events, int32_t seconds, int32_t microseconds, int wakeFd,
                              bool* woken) {
  const TResult<bool> ready =
      WaitSocketEvent(handle_, events, seconds, microseconds, wakeFd, woken);
  if (!ready.Ok()) {
    SockError("イベントセレクトエラー", ready.ErrorCode());
  }
  return ready.Value();
}

bool TWSStreamSock::Connect(const std::string& Addr, uint16_t Port, bool RaiseAlways, int wakeFd,
                            bool* woken, int32_t timeoutMs) {
  if (woken != nullptr) {
    *woken = false;
  }
  uint32_t addr = 0;
  if (!ParseDottedAddr(Addr, addr)) {
    SockError("ホスト接続エラー", EADDRNOTAVAIL);
  }
  sockaddr_in sin = MakeAddr(addr, Port);
  const int flags = fcntl(handle_, F_GETFL);
  const bool waitable = (wakeFd >= 0 || timeoutMs >= 0) && flags >= 0;
  if (waitable) {
    fcntl(handle_, F_SETFL, flags | O_NONBLOCK);
  }
  int err = 0;
  if (connect(handle_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    err = errno;
  }
  // A connect interrupted by a signal, or one made non-blocking to watch the wake-up
  // descriptor, goes on in the background: wait for its end and fetch its result.
  if (err == EINTR || (waitable && err == EINPROGRESS)) {
    bool wake = false;
    const bool bounded = waitable && timeoutMs >= 0;
    const TResult<bool> ready =
        WaitSocketEvent(handle_, weWrite, bounded ? timeoutMs / 1000 : -1,
                        bounded ? (timeoutMs % 1000) * 1000 : -1, waitable ? wakeFd : -1, &wake);
    if (woken != nullptr) {
      *woken = wake;
    }
    if (!ready.Ok()) {
      err = ready.ErrorCode();
    } else if (!ready.Value() && wake) {
      fcntl(handle_, F_SETFL, flags);
      return false;
    } else if (!ready.Value()) {
      err = ETIMEDOUT;
    } else {
      socklen_t len = sizeof(err);
      if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (waitable) {
    fcntl(handle_, F_SETFL, flags);
  }
  if (err == 0) {
    return true;
  }
  if (RaiseAlways || (err != EWOULDBLOCK && err != EINPROGRESS)) {
    SockError("ホスト接続エラー", err);
  }
  return false;
}

// For a positive Size, a result of 0 means that the peer has closed its sending side. A negative
// Size is treated as 0.
int32_t TWSStreamSock::Recv(void* Buf, int32_t Size) {
  for (;;) {
    ssize_t n = recv(handle_, Buf, Size < 0 ? 0 : static_cast<size_t>(Size), 0);
    if (n >= 0) {
      return static_cast<int32_t>(n);
    }
    if (errno != EINTR) {
      SockError("データ受信エラー", errno);
    }
  }
}

int32_t TWSStreamSock::Send(const void* Buf, int32_t Len, int32_t Flags) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. The count returned may be less than Len, so the caller has to
    // send the rest.
    ssize_t n = send(handle_, Buf, Len < 0 ? 0 : static_cast<size_t>(Len), Flags | MSG_NOSIGNAL);
    if (n >= 0) {
      return static_cast<int32_t>(n);
    }
    if (errno != EINTR) {
      SockError("データ送信エラー", errno);
    }
  }
}

int32_t TWSStreamSock::SendNoWait(const void* Buf, int32_t Len) {
  for (;;) {
    ssize_t n =
        send(handle_, Buf, Len < 0 ? 0 : static_cast<size_t>(Len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      return static_cast<int32_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A full send buffer is reported as 0 bytes taken, not as an error, so the caller can keep
      // the data and try later.
      return 0;
    }
    if (errno != EINTR) {
      SockError("データ送信エラー", errno);
    }
  }
}

void TWSStreamSock::Listen(int32_t Backlog) {
  if (listen(handle_, Backlog) != 0) {
    SockError("接続聴取エラー", errno);
  }
}

TSocketHandle TWSStreamSock::Accept(std::string& PeerAddrOut, uint16_t& PeerPortOut) {
  for (;;) {
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    // SOCK_CLOEXEC is set in the same call, so no program started by another thread can inherit
    // the new handle. The caller owns that handle and has to close it or hand it to
    // CreateFromHandle.
    TSocketHandle h = accept4(handle_, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_CLOEXEC);
    if (h != kInvalidSocket) {
      PeerAddrOut = DottedAddr(sin.sin_addr.s_addr);
      PeerPortOut = ntohs(sin.sin_port);
      return h;
    }
    if (errno != EINTR) {
      SockError("接続受容エラー", errno);
    }
  }
}

TSocketHandle TWSStreamSock::Accept() {
  for (;;) {
    TSocketHandle h = accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
    if (h != kInvalidSocket) {
      return h;
    }
    if (errno != EINTR) {
      SockError("接続受容エラー", errno);
    }
  }
}

}  // namespace rv
