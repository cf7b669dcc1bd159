#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/NumberDisplayData.h"
#include "common/WSock.h"
#include "platform/ComponentEvent.h"
#include "platform/Error.h"
#include "platform/StreamedComponent.h"
#include "receiver/ReceiverErrors.h"

namespace rv {

struct TMessage;
class TMessageTarget;

// Failure of the multicast receiver raised to the application: reChangedWhileOpen,
// reBindAddrUnresolvable or reSocketFailed (the socket could not be created, bound or joined).
class EMulticastNumberReceiver : public EError {
 public:
  EMulticastNumberReceiver(const std::string& msg, int32_t errorCode) : EError(msg, errorCode) {}
};

// The receiving end of the server's call datagrams: joins the group, checks every datagram and
// raises OnPhoneDetect with the call and the sender's address and port. Sends nothing.
//
// Threads. The owner thread sets properties, opens, closes and destroys the receiver. One worker
// thread per open receiver owns the socket. With AsyncHandling false, OnPhoneDetect, OnError and
// OnTrace are delivered on the opening thread through its TMessageQueue, in order (that thread
// must pump its queue); with AsyncHandling true they run on the worker. OnAsyncError always runs
// on the worker. Event handlers may be set from any thread; a handler removed before a queued
// event is delivered is not called. An exception escaping a handler on the worker is reported
// through the error events and the worker goes on; one escaping a handler on the opening thread
// is dropped.
//
// Ending. Close wakes the worker and waits for it at most 2000 ms; from then on the worker
// touches nothing of the receiver, even when it is destroyed at once. Posts still queued are
// released undelivered. A handler already running on the worker is allowed to return first, so
// a handler on the worker must never wait for the thread that closes the receiver.
class TMulticastNumberReceiver : public TStreamedComponent<TMulticastNumberReceiver> {
 public:
  using TPhoneDetectEvent =
      std::function<void(TMulticastNumberReceiver& Sender, const PNumberDisplayData& NumberData,
                         const std::string& FromAddr, uint16_t FromPort)>;
  using TErrorEvent = std::function<void(TMulticastNumberReceiver& Sender, const std::string& Msg)>;

  TMulticastNumberReceiver();
  ~TMulticastNumberReceiver();
  TMulticastNumberReceiver(const TMulticastNumberReceiver&) = delete;
  TMulticastNumberReceiver& operator=(const TMulticastNumberReceiver&) = delete;

  // --- properties (owner thread). Setters raise code 101 for a different value while open. ---
  bool AsyncHandling() const { return FAsyncHandling; }
  void SetAsyncHandling(bool value) { SetWhileClosed(FAsyncHandling, value); }
  bool Active() const { return FActive; }
  // SetActive, BeginLoading and Loaded: see TStreamedComponent.
  const std::string& BindAddr() const { return FBindAddr; }
  void SetBindAddr(const std::string& value) { SetWhileClosed(FBindAddr, value); }
  uint16_t BindPort() const { return FBindPort; }
  void SetBindPort(uint16_t value) { SetWhileClosed(FBindPort, value); }
  const std::string& MCastAddr() const { return FMCastAddr; }
  void SetMCastAddr(const std::string& value) { SetWhileClosed(FMCastAddr, value); }

  // --- events (any thread) ---
  void SetOnPhoneDetect(TPhoneDetectEvent handler) {
    FOnPhoneDetect.SetHandler(std::move(handler));
  }
  void SetOnError(TErrorEvent handler) { FOnError.SetHandler(std::move(handler)); }
  void SetOnTrace(TErrorEvent handler) {
    FOnTrace.SetHandler(std::move(handler));
  }  // this receiver reports no progress
  void SetOnAsyncError(TErrorEvent handler) {
    FOnError.SetAsyncHandler(std::move(handler));
  }  // always on the worker
  void SetOnAsyncTrace(TErrorEvent handler) {
    FOnTrace.SetAsyncHandler(std::move(handler));
  }  // never raised

  // --- operations (owner thread) ---
  void Open();   // codes 103, 104; nothing allocated on failure
  void Close();  // raises no event

  struct TShared;  // state shared with the worker; defined in the source file

 private:
  friend class TStreamedComponent<TMulticastNumberReceiver>;
  friend class TMCastReceiveThread;

  void CheckClosed() const;

  TWSLibrary FLibrary;  // first member: socket start-up pairs with the last clean-up
  bool FAsyncHandling = false;
  bool FActive = false;
  std::string FBindAddr;
  uint16_t FBindPort = 9876;
  std::string FMCastAddr = "226.0.0.1";

  // Each with its asynchronous twin; before the target, which drops their posts when it goes.
  TComponentEvent<TMulticastNumberReceiver&, const PNumberDisplayData&, const std::string&,
                  uint16_t>
      FOnPhoneDetect;
  TComponentEvent<TMulticastNumberReceiver&, const std::string&> FOnError;
  TComponentEvent<TMulticastNumberReceiver&, const std::string&> FOnTrace;

  std::shared_ptr<TShared> Shared;               // the open receiver's state; null while closed
  std::unique_ptr<TMessageTarget> NotifyWindow;  // opening thread's target, AsyncHandling false
};

}  // namespace rv
