#pragma once

// The UDP (IPv4) socket of the multicast path: created, configured and joined to a group by its
// constructor, then used either to send datagrams to the group or to receive them.
//
// The socket is bound to the wildcard address and BindPort: a socket bound to a unicast address
// does not receive datagrams sent to a group on this platform. BindAddr still chooses the
// outgoing interface and the interface of the membership, and the socket takes only datagrams of
// the groups it joined itself (IP_MULTICAST_ALL off).
//
// Threads: no locks; one thread uses and destroys an object (the multicast dispatcher's thread
// or the receiver's worker thread).

#include <cstdint>
#include <string>

#include "common/WSock.h"

namespace rv {

class EMCastSockError : public EWSockError {
 public:
  using EWSockError::EWSockError;
};

class TMulticastSock {
 public:
  // Steps in order, each raising EMCastSockError with its text and errno: socket
  // ("ソケットを作成できません"), SO_REUSEADDR ("SO_REUSERADD エラー"), IP_MULTICAST_IF when
  // BindAddr is not empty ("IP_MULTICAST_IF エラー"), bind ("bind エラー"), IP_MULTICAST_TTL
  // ("TTL 設定エラー"), IP_ADD_MEMBERSHIP on BindAddr or the wildcard interface
  // ("IP_ADD_MEMBERSHIP エラー"); then non-blocking mode unless Blocking. Addresses are dotted
  // text only (no lookup).
  TMulticastSock(const std::string& MCastAddr, uint16_t MCastPort, bool Blocking, int32_t TTL,
                 const std::string& BindAddr, uint16_t BindPort);
  // Leaves the group if joined and closes the socket; a failure to leave is dropped (call
  // Close first to have it raised).
  ~TMulticastSock();
  TMulticastSock(const TMulticastSock&) = delete;
  TMulticastSock& operator=(const TMulticastSock&) = delete;

  // Leaves the group if joined and closes the socket; afterwards the object only answers its
  // fields. Raises "IP_DROP_MEMBERSHIP エラー" when leaving failed (the socket is closed anyway).
  void Close();

  // One datagram to MCastAddr:MCastPort. Raises "sendto エラー".
  void SendTo(const void* Buf, int32_t Len);
  // The same without waiting: false, and nothing sent, when the socket cannot take the datagram
  // now.
  bool SendToNoWait(const void* Buf, int32_t Len);
  // One datagram into Buf; its length, the sender's dotted address and port. A datagram longer
  // than Size raises "recvfrom エラー" with EMSGSIZE (the datagram is consumed). Raises
  // "recvfrom エラー" on failure.
  int32_t RecvFrom(void* Buf, int32_t Size, std::string& FromAddr, uint16_t& FromPort);
  // As TWSStreamSock::WaitEvent (see WaitSocketEvent). Raises "イベントセレクトエラー".
  bool WaitEvent(int events, int32_t seconds, int32_t microseconds, int wakeFd = -1,
                 bool* woken = nullptr);

  TSocketHandle Handle() const { return handle_; }
  const std::string& MCastAddr() const { return mcastAddr_; }
  uint16_t MCastPort() const { return mcastPort_; }
  const std::string& BindAddr() const { return bindAddr_; }
  uint16_t BindPort() const { return bindPort_; }
  bool Joined() const { return joined_; }
  // The port the socket is bound to (the ephemeral one when BindPort is 0); -1 if unknown.
  int32_t LocalPort() const;

 private:
  [[noreturn]] void Fail(const char* Msg, int32_t Err);
  // sendto with `flags`; false only for a socket that would block under MSG_DONTWAIT.
  bool Send(const void* Buf, int32_t Len, int flags);
  // Leaves and closes; answers the errno of a failed leave, or 0.
  int LeaveAndClose();

  TSocketHandle handle_ = kInvalidSocket;
  std::string mcastAddr_;
  uint16_t mcastPort_;
  std::string bindAddr_;
  uint16_t bindPort_;
  uint32_t group_ = 0;  // network order
  uint32_t iface_ = 0;  // network order; 0 = wildcard
  bool joined_ = false;
};

}  // namespace rv
