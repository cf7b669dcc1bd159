/*
 * Sets up, uses and tears down one UDP socket tied to a multicast group. The constructor makes its
 * system calls in sequence and hands a fatal error to Fail, which cleans up through LeaveAndClose,
 * the path that Close and the destructor also take. handle_ and joined_ record how far setup got,
 * so teardown undoes just that much and can run again without effect. group_ and iface_ are parsed
 * once during construction and reused for joining, sending and leaving.
 */
#include "common/MulticastSock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace rv {

namespace {

// Both addresses are already in network order and are copied unchanged. Join and leave build their
// request here from the same group_ and iface_, because the kernel matches a drop against the pair
// that was joined.
ip_mreq Membership(uint32_t group, uint32_t iface) {
  ip_mreq req{};
  req.imr_multiaddr.s_addr = group;
  req.imr_interface.s_addr = iface;
  return req;
}

}  // namespace

TMulticastSock::TMulticastSock(const std::string& MCastAddr, uint16_t MCastPort, bool Blocking,
                               int32_t TTL, const std::string& BindAddr, uint16_t BindPort)
    : mcastAddr_(MCastAddr), mcastPort_(MCastPort), bindAddr_(BindAddr), bindPort_(BindPort) {
  handle_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle_ == kInvalidSocket) {
    // errno is passed by value, so the close inside Fail cannot overwrite the code that is
    // reported.
    Fail("ソケットを作成できません", errno);
  }

  int one = 1;
  // Has to come before bind, where the kernel checks whether the port may be shared.
  if (setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    Fail("SO_REUSERADD エラー", errno);
  }

  iface_ = htonl(INADDR_ANY);
  if (!bindAddr_.empty()) {
    if (!ParseDottedAddr(bindAddr_, iface_)) {
      // A text that does not parse involves no system call and sets no errno, hence the fixed
      // code.
      Fail("IP_MULTICAST_IF エラー", EADDRNOTAVAIL);
    }
    in_addr ifaddr{};
    ifaddr.s_addr = iface_;
    if (setsockopt(handle_, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr)) != 0) {
      Fail("IP_MULTICAST_IF エラー", errno);
    }
  }

  // Only datagrams of the groups this socket joins, not those of every group some other socket
  // of the machine joined on the same port.
  int zero = 0;
  setsockopt(handle_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));

  // Wildcard address: a socket bound to an interface address would not see the group's
  // datagrams here. BindAddr acts through the interface options.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(bindPort_);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(handle_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    Fail("bind エラー", errno);
  }

  int ttl = TTL;
  if (setsockopt(handle_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    Fail("TTL 設定エラー", errno);
  }

  // group_ is also the destination of each Send, not just the address to join.
  if (!ParseDottedAddr(mcastAddr_, group_)) {
    Fail("IP_ADD_MEMBERSHIP エラー", EINVAL);
  }
  ip_mreq req = Membership(group_, iface_);
  if (setsockopt(handle_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) != 0) {
    Fail("IP_ADD_MEMBERSHIP エラー", errno);
  }
  // Set only once the join has succeeded, so a failure in an earlier step closes the socket
  // without trying to drop a membership.
  joined_ = true;

  if (!Blocking) {
    int flags = fcntl(handle_, F_GETFL);
    if (flags >= 0) {
      fcntl(handle_, F_SETFL, flags | O_NONBLOCK);
    }
  }
}

TMulticastSock::~TMulticastSock() {
  LeaveAndClose();
}

void TMulticastSock::Fail(const char* Msg, int32_t Err) {
  // The destructor does not run for a constructor that raises: close here.
  LeaveAndClose();
  throw EMCastSockError(Msg, Err);
}

// The leave needs an open descriptor and so precedes the close; its errno is saved at once because
// close may change it. A second call finds both fields reset and answers 0.
int TMulticastSock::LeaveAndClose() {
  int err = 0;
  if (joined_) {
    ip_mreq req = Membership(group_, iface_);
    if (setsockopt(handle_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof(req)) != 0) {
      err = errno;
    }
    joined_ = false;
  }
  if (handle_ != kInvalidSocket) {
    close(handle_);
    handle_ = kInvalidSocket;
  }
  return err;
}

void TMulticastSock::Close() {
  int err = LeaveAndClose();
  if (err != 0) {
    throw EMCastSockError("IP_DROP_MEMBERSHIP エラー", err);
  }
}

// The result can be ignored: without MSG_DONTWAIT, Send either returns true or raises. On a socket
// made non-blocking, a full send buffer therefore raises here.
void TMulticastSock::SendTo(const void* Buf, int32_t Len) {
  Send(Buf, Len, MSG_NOSIGNAL);
}

bool TMulticastSock::SendToNoWait(const void* Buf, int32_t Len) {
  return Send(Buf, Len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool TMulticastSock::Send(const void* Buf, int32_t Len, int flags) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(mcastPort_);
  to.sin_addr.s_addr = group_;
  for (;;) {
    // A negative Len is sent as 0, an empty datagram, rather than turning into a huge size_t.
    ssize_t n = sendto(handle_, Buf, Len < 0 ? 0 : static_cast<size_t>(Len), flags,
                       reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (n >= 0) {
      return true;
    }
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return false;
    }
    // EINTR means a signal arrived before anything was sent, so the loop sends again without risk
    // of a duplicate.
    if (errno != EINTR) {
      throw EMCastSockError("sendto エラー", errno);
    }
  }
}

int32_t TMulticastSock::RecvFrom(void* Buf, int32_t Size, std::string& FromAddr,
                                 uint16_t& FromPort) {
  const size_t size = Size < 0 ? 0 : static_cast<size_t>(Size);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // MSG_TRUNC answers the datagram's full length, so a datagram cut to fit the buffer shows.
    ssize_t n = recvfrom(handle_, Buf, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw EMCastSockError("recvfrom エラー", errno);
    }
    // With Size 1000 and a datagram of 1500 bytes, n is 1500 and this raises. Buf may already hold
    // the first 1000 bytes, while FromAddr and FromPort are still untouched.
    if (static_cast<size_t>(n) > size) {
      throw EMCastSockError("recvfrom エラー", EMSGSIZE);
    }
    FromAddr = DottedAddr(from.sin_addr.s_addr);
    FromPort = ntohs(from.sin_port);
    return static_cast<int32_t>(n);
  }
}

bool TMulticastSock::WaitEvent(int events, int32_t seconds, int32_t microseconds, int wakeFd,
                               bool* woken) {
  return WaitSocketEvent(handle_, events, seconds, microseconds, wakeFd, woken)
      .ValueOrRaise<EMCastSockError>("イベントセレクトエラー");
}

// The wider signed result keeps -1 apart from the ports 0..65535. After Close the handle is
// invalid, getsockname fails and the answer is -1.
int32_t TMulticastSock::LocalPort() const {
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return -1;
  }
  return ntohs(sin.sin_port);
}

}  // namespace rv
