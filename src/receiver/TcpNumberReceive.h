#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/NumberDisplayData.h"
#include "common/TcpProtocol.h"
#include "common/WSock.h"
#include "platform/ComponentEvent.h"
#include "platform/Error.h"
#include "platform/StreamedComponent.h"
#include "receiver/ReceiverErrors.h"

namespace rv {

struct TMessage;
class TMessageTarget;

// Failure of the TCP receiver raised to the application: one of TReceiverError, or the server's
// result code of a READ or WRITE that the server refused.
class ETcpNumberReceiver : public EError {
 public:
  ETcpNumberReceiver(const std::string& msg, int32_t errorCode) : EError(msg, errorCode) {}
};

// Bytes still to be sent to the server. The application thread appends READ and WRITE lines,
// the worker appends NOP and sends; every operation takes the lock. Unbounded; never shrinks.
class TTcpRequestBuffer {
 public:
  void Append(const std::string& text);      // any thread
  void AppendLine(const std::string& text);  // any thread; text + CR LF
  void Remove(int32_t n);                    // any thread; drops the first n bytes
  int32_t Count() const;
  int32_t Capacity() const;
  std::string Contents() const;
  // Runs send(bytes, count) on the held bytes under the lock and drops as many bytes as it
  // returns. `send` must not block (the worker sends without waiting). Returns that count.
  int32_t SendWith(const std::function<int32_t(const char*, int32_t)>& send);

 private:
  mutable std::mutex Lock;
  TByteBuffer Bytes{TByteBuffer::kUnbounded};
};

// The client of the server's TCP protocol: connects, keeps the connection alive with NOP,
// raises OnPhoneDetect for every call event and reads/writes adapter memory through the server.
//
// Threads. The owner thread (the one that opens it) sets properties, calls Open, Close,
// ReadMemory and WriteMemory, and destroys the receiver. One worker thread per open connection
// owns the socket, sends queued requests and parses the server's messages. With AsyncHandling
// false every event (all but OnAsyncTrace/OnAsyncError) is delivered on the opening thread
// through its TMessageQueue, in order; that thread must pump its queue. With AsyncHandling true
// every event runs on the worker.
//
// Ending. Close asks the worker to stop and waits for it at most 1000 ms; from then on the
// worker touches nothing of the receiver, even when the receiver is destroyed at once (the
// state both share is reference counted). Posts still queued are released undelivered. An
// event handler already running on the worker is allowed to return first, so a handler on the
// worker must never wait for the thread that closes the receiver.
//
// Event handlers may be set from any thread; a handler removed before a queued event is
// delivered is not called. An exception escaping a handler on the worker ends the connection
// (reported through OnError, then OnClose); one escaping a handler on the opening thread is
// dropped, so the events queued behind it are still delivered. ReadMemory and WriteMemory wait
// for the worker, so a handler on the worker must not call them.
class TTcpNumberReceiver : public TStreamedComponent<TTcpNumberReceiver> {
 public:
  using TPhoneDetectEvent =
      std::function<void(TTcpNumberReceiver& Sender, const PNumberDisplayData& NumberData)>;
  using TNotifyEvent = std::function<void(TTcpNumberReceiver& Sender)>;
  using TErrorEvent = std::function<void(TTcpNumberReceiver& Sender, const std::string& Msg)>;

  TTcpNumberReceiver();
  ~TTcpNumberReceiver();
  TTcpNumberReceiver(const TTcpNumberReceiver&) = delete;
  TTcpNumberReceiver& operator=(const TTcpNumberReceiver&) = delete;

  // --- properties (owner thread). Setters raise code 101 for a different value while open. ---
  bool AsyncHandling() const { return FAsyncHandling; }
  void SetAsyncHandling(bool value) { SetWhileClosed(FAsyncHandling, value); }
  // Active reads true from Open until Close, or until the opening thread has handled the end
  // of a connection that ended by itself (with AsyncHandling, until the worker has seen it).
  bool Active() const { return FActive.load(); }
  // SetActive, BeginLoading and Loaded: see TStreamedComponent.
  const std::string& BindAddr() const { return FBindAddr; }
  void SetBindAddr(const std::string& value) { SetWhileClosed(FBindAddr, value); }
  uint16_t BindPort() const { return FBindPort; }
  void SetBindPort(uint16_t value) { SetWhileClosed(FBindPort, value); }
  const std::string& ServerAddr() const { return FServerAddr; }
  void SetServerAddr(const std::string& value) { SetWhileClosed(FServerAddr, value); }
  uint16_t ServerPort() const { return FServerPort; }
  void SetServerPort(uint16_t value) { SetWhileClosed(FServerPort, value); }
  uint32_t KeepAliveInterval() const { return FKeepAliveInterval; }  // seconds
  void SetKeepAliveInterval(uint32_t seconds) { SetWhileClosed(FKeepAliveInterval, seconds); }
  uint32_t KeepAliveResTimeout() const { return FKeepAliveResTimeout; }  // seconds
  void SetKeepAliveResTimeout(uint32_t seconds) { SetWhileClosed(FKeepAliveResTimeout, seconds); }
  // How long ReadMemory/WriteMemory wait for the response (30000 ms); tests shorten it.
  uint32_t ResponseTimeoutMs() const { return FResponseTimeoutMs; }
  void SetResponseTimeoutMs(uint32_t ms) { FResponseTimeoutMs = ms; }
  // A descriptor that, once readable, abandons a connect of Open still under way (Open then
  // raises code 106): a program that waits on its own descriptors (signals, a stop request)
  // stays responsive while a server host does not answer. -1 (the default): none.
  int OpenCancelFd() const { return FOpenCancelFd; }
  void SetOpenCancelFd(int fd) { FOpenCancelFd = fd; }
  // The longest wait of Open for the server to take the connection (then code 106, as for a
  // refused one); negative (the default): as long as the system lets a connect wait.
  int32_t ConnectTimeoutMs() const { return FConnectTimeoutMs; }
  void SetConnectTimeoutMs(int32_t ms) { FConnectTimeoutMs = ms; }

  // --- events (any thread) ---
  void SetOnPhoneDetect(TPhoneDetectEvent handler) {
    FOnPhoneDetect.SetHandler(std::move(handler));
  }
  void SetOnClose(TNotifyEvent handler) { FOnClose.SetHandler(std::move(handler)); }
  void SetOnError(TErrorEvent handler) { FOnError.SetHandler(std::move(handler)); }
  void SetOnTrace(TErrorEvent handler) { FOnTrace.SetHandler(std::move(handler)); }
  void SetOnAsyncError(TErrorEvent handler) {
    FOnError.SetAsyncHandler(std::move(handler));
  }  // always on the worker
  void SetOnAsyncTrace(TErrorEvent handler) {
    FOnTrace.SetAsyncHandler(std::move(handler));
  }  // always on the worker

  // --- operations (owner thread) ---
  void Open();   // codes 103..106; nothing allocated on failure
  void Close();  // no OnClose

  // One call-history entry of adapter AdaptorIndex, read through the server. Blocks until the
  // response arrives (at most ResponseTimeoutMs). Raises ETcpNumberReceiver on any failure;
  // `numberData` is cleared first.
  void ReadMemory(int32_t AdaptorIndex, int32_t Addr, PNumberDisplayData& numberData);
  // Writes Number into the memory of adapter AdaptorIndex through the server.
  void WriteMemory(int32_t AdaptorIndex, const std::string& Number);
  // Any other command of the protocol (CLLIST, RESET, SHUTDOWN, ...): sends the command word
  // and returns the server's response once it arrives with a "Command" header that echoes the
  // word and a "Result" header; the caller reads the result and the data lines. Raises as the
  // memory operations do (100, 102, 200, 201 "(1)", 202 "(1)"), and 107 for a word that is not
  // a plain command word (letters only) and for NOP (the receiver keeps the connection alive
  // itself).
  PTcpResponse ExecuteCommand(const std::string& Word);

  struct TShared;  // state shared with the worker; defined in the source file

 private:
  friend class TStreamedComponent<TTcpNumberReceiver>;
  friend class TTcpReceiveThread;

  // Sends one command line and waits for its response; codes 100, 102 and 200.
  PTcpResponse Transact(const std::string& requestLine);
  // Owner thread: the worker ended by itself; finish closing, then raise OnClose.
  void FinishClose();
  // Owner thread: drops the state of a connection whose worker has gone.
  void ReleaseConnection();
  void CheckClosed() const;

  TWSLibrary FLibrary;  // first member: socket start-up pairs with the last clean-up
  bool FAsyncHandling = false;
  std::string FBindAddr;
  uint16_t FBindPort = 0;
  std::string FServerAddr = "127.0.0.1";
  uint16_t FServerPort = 9876;
  uint32_t FKeepAliveInterval = 60;
  uint32_t FKeepAliveResTimeout = 20;
  uint32_t FResponseTimeoutMs = 30000;
  int FOpenCancelFd = -1;
  int32_t FConnectTimeoutMs = -1;
  std::atomic<bool> FActive{false};
  std::mutex FMemoryOpLock;  // one ReadMemory/WriteMemory at a time

  // OnError and OnTrace with their asynchronous twins; before the target, which drops their
  // posts when it goes.
  TComponentEvent<TTcpNumberReceiver&, const PNumberDisplayData&> FOnPhoneDetect;
  TComponentEvent<TTcpNumberReceiver&> FOnClose;
  TComponentEvent<TTcpNumberReceiver&, const std::string&> FOnError;
  TComponentEvent<TTcpNumberReceiver&, const std::string&> FOnTrace;

  std::shared_ptr<TShared> Shared;               // the connection's state; null while closed
  std::unique_ptr<TMessageTarget> NotifyWindow;  // opening thread's target, AsyncHandling false
};

}  // namespace rv
