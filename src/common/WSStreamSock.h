#pragma once

// A blocking TCP (IPv4) socket. The object owns its descriptor and closes it when destroyed;
// there is no separate close. Descriptors are close-on-exec. Every failing call stores the errno
// value in LastError() and raises EWSockError with the operation's text.
//
// Threads: no locks. The owner of the connection or of the listener uses the object; owners wait
// with WaitEvent, with a time-out slice and their wake-up descriptor, before each Recv or Accept,
// so a stop request or new work ends the wait at once. A connection may also be written by
// another thread while its owner waits or receives (the server writes calls from the threads that
// deliver them, under a lock of its own): the calls themselves may overlap, and LastError is kept
// so that failures on both threads at once store it safely (it then holds one of the two).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/WSock.h"

namespace rv {

class TWSStreamSock {
 public:
  // Backlog of Listen when the caller gives none.
  static constexpr int32_t kDefaultBacklog = 5;

  // An outgoing socket on the wildcard address and an ephemeral port.
  TWSStreamSock();
  // A socket bound to BindAddr (dotted text only, no lookup; empty = wildcard) and BindPort.
  // A socket bound to a fixed port sets SO_REUSEADDR first, so a restarted server binds its
  // listening port again at once. Raises "ソケットを作成できません" or "バインドできません".
  TWSStreamSock(const std::string& BindAddr, uint16_t BindPort);
  // Takes over a connected descriptor returned by Accept; creates and binds nothing.
  static std::unique_ptr<TWSStreamSock> CreateFromHandle(TSocketHandle handle);

  virtual ~TWSStreamSock();
  TWSStreamSock(const TWSStreamSock&) = delete;
  TWSStreamSock& operator=(const TWSStreamSock&) = delete;

  TSocketHandle Handle() const { return handle_; }
  // 0 after construction; the errno value of the last failing operation.
  int32_t LastError() const { return lastError_.load(std::memory_order_relaxed); }

  // Address queries: never raise; empty text or -1 when the socket has no such name.
  std::string LocalAddr() const;
  int32_t LocalPort() const;
  std::string PeerAddr() const;
  int32_t PeerPort() const;

  // See WaitSocketEvent (WSock.h) for events, the -1/-1 and 0/0 rules and the wake-up
  // descriptor. True when the socket is ready, false at time-out or when only wakeFd fired.
  // Raises "イベントセレクトエラー".
  bool WaitEvent(int events, int32_t seconds, int32_t microseconds, int wakeFd = -1,
                 bool* woken = nullptr);

  // Connects to a dotted address (no lookup). True when connected. A failure raises
  // "ホスト接続エラー" when RaiseAlways is set or the error is not EWOULDBLOCK/EINPROGRESS;
  // otherwise false. With a wakeFd the connect waits for the connection or the wake-up,
  // whichever comes first; *woken tells whether the wake-up fired. A wake-up before the
  // connection answers false (the socket is then still connecting; the owner destroys it).
  // With timeoutMs >= 0 the connect waits at most that long; a connection not made by then
  // raises "ホスト接続エラー" with ETIMEDOUT (the owner destroys the socket).
  bool Connect(const std::string& Addr, uint16_t Port, bool RaiseAlways = true, int wakeFd = -1,
               bool* woken = nullptr, int32_t timeoutMs = -1);

  // Bytes received, 0 when the peer has closed the connection. Raises "データ受信エラー".
  int32_t Recv(void* Buf, int32_t Size);
  // Bytes accepted by the socket, possibly fewer than Len. A closed peer is an error (EPIPE or
  // ECONNRESET), never a signal. Raises "データ送信エラー".
  int32_t Send(const void* Buf, int32_t Len, int32_t Flags = 0);
  // Sends what fits into the socket's buffer now, without blocking: the bytes taken, 0 when the
  // buffer is full. Owners that must stay wakeable wait for weWrite with their wake-up
  // descriptor between calls instead of blocking in Send. Raises "データ送信エラー".
  int32_t SendNoWait(const void* Buf, int32_t Len);
  // Raises "接続聴取エラー".
  void Listen(int32_t Backlog = kDefaultBacklog);
  // The new connection's descriptor (close-on-exec), to be wrapped with CreateFromHandle; the
  // first form also hands back the peer's dotted address and port. Raises "接続受容エラー".
  TSocketHandle Accept(std::string& PeerAddrOut, uint16_t& PeerPortOut);
  TSocketHandle Accept();

 protected:
  // Sets LastError and raises EWSockError(Msg, Err).
  [[noreturn]] void SockError(const std::string& Msg, int32_t Err);

 private:
  struct TAdopt {};
  TWSStreamSock(TAdopt, TSocketHandle handle);
  // Address in network order. Creation: "ソケットを作成できません"; bind: "バインドできません".
  void OpenAndBind(uint32_t Addr, uint16_t Port);

  TSocketHandle handle_ = kInvalidSocket;
  std::atomic<int32_t> lastError_{0};
};

}  // namespace rv
