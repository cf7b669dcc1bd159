#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/NumberDisplayData.h"
#include "platform/Clock.h"

namespace rv {

struct TPhoneNumberPacket;  // the 31-byte adapter packet (AlohaPC1Comm)
class TNumberDisplayAdaptor;

// What an adapter reports to the server. Calls arrive on the adapter's own thread (the serial
// watch thread or the simulator connection thread) and, for traces of memory commands, on the
// caller's thread: an implementation accepts calls from several threads at once. The listener
// is not owned by the adapters and must outlive them (the hub owns the manager that owns them).
class INDAEventListener {
 public:
  virtual ~INDAEventListener() = default;
  // An incoming call was received.
  virtual void AdaptorPhoneDetect(TNumberDisplayAdaptor& adaptor, PNumberDisplayData data) = 0;
  // The serial driver reported line errors (the CE_ bits).
  virtual void AdaptorCommError(TNumberDisplayAdaptor& adaptor, uint32_t errorMask) = 0;
  // An error text: an exception on the adapter's thread or a simulator connection problem.
  virtual void AdaptorError(TNumberDisplayAdaptor& adaptor, const std::string& message) = 0;
  // Progress or diagnostics; a non-zero code is the error number of a failed system call.
  virtual void AdaptorTrace(TNumberDisplayAdaptor& adaptor, const std::string& message,
                            uint32_t win32ErrCode) = 0;
  // Whether progress traces (code 0) would be kept at all; an adapter asks before it builds the
  // text of a trace that costs work (per packet). Any thread.
  virtual bool WantsAdaptorTrace() const { return true; }
  // The manager opened the adapter, or the adapter's connection or device went away (then on
  // the adapter's thread, with IsOpen false). Must not block.
  virtual void AdaptorStateChanged(TNumberDisplayAdaptor& /*adaptor*/) {}
};

// One caller-ID source as the server sees it. Created closed; the manager sets the port name,
// opens it and frees it when the server stops.
//
// Threads: Open, Close and SetPortName come from the manager (hub thread or retry thread, never
// at once); ReadMemory and WriteMemory from any thread (TCP client threads), serialised by the
// access lock; IsOpen and GetPortName from any thread.
class TNumberDisplayAdaptor {
 public:
  // `listener` may be null (events are then dropped). `clock` gives today's date for the year
  // of a call and the time for the adapter's own time-outs; it must outlive the adapter.
  TNumberDisplayAdaptor(int32_t index, INDAEventListener* listener, IClock& clock = SystemClock());
  virtual ~TNumberDisplayAdaptor();
  TNumberDisplayAdaptor(const TNumberDisplayAdaptor&) = delete;
  TNumberDisplayAdaptor& operator=(const TNumberDisplayAdaptor&) = delete;

  virtual bool IsOpen() = 0;
  virtual std::string GetPortName() = 0;
  virtual void SetPortName(const std::string& name) = 0;
  // Raises the adapter's own exception on failure.
  virtual void Open() = 0;
  virtual void Close() = 0;
  // Reads one call-history entry as a call record; raises on failure.
  virtual void ReadMemory(int32_t entry, PNumberDisplayData& data) = 0;
  // Writes a text (a telephone number) to the adapter's memory; raises on failure.
  virtual void WriteMemory(const std::string& text) = 0;
  // Any thread. Makes an Open in progress, and every later one, give up at once: for an owner
  // that is about to free the adapter while another thread may be opening it. An adapter whose
  // Open cannot block for long does nothing.
  virtual void CancelOpen() {}
  // Any thread. Whether the source keeps a call-history memory of its own that ReadMemory and
  // WriteMemory reach. A source without one (a telephone system, a router, a modem) says false:
  // the hub then answers a memory read from the call log and refuses a write, and never calls
  // the adapter's ReadMemory or WriteMemory.
  virtual bool HasMemory() const { return true; }

  // Who hears that the adapter's connection or device is gone by itself (the simulator closed
  // the connection, the serial device was unplugged or hung up): called once per loss on the
  // adapter's own thread, after the adapter's own report of it, with the adapter closed (IsOpen
  // false) by then; only an Open brings it back. A Close or the destructor never calls it. Set
  // by the owner before the first Open; the handler must not free the adapter.
  using TLostHandler = std::function<void(TNumberDisplayAdaptor& adaptor)>;
  void SetOnLost(TLostHandler handler) { onLost_ = std::move(handler); }

  // Enter and leave the access lock that serialises Open and the memory commands.
  void Lock() { accessLock_.lock(); }
  void Unlock() { accessLock_.unlock(); }

  int32_t Index() const { return index_; }
  INDAEventListener* Listener() const { return listener_; }
  IClock& Clock() const { return clock_; }

  // The call record of a 31-byte packet from this adapter: its index, the year inferred from
  // today's date on the adapter's clock.
  PNumberDisplayData PacketToRecord(const TPhoneNumberPacket& packet) const;
  PNumberDisplayData PacketToRecord(const uint8_t* packet31) const;

 protected:
  std::mutex& AccessMutex() { return accessLock_; }
  // For the concrete adapters: their connection or device is gone (see SetOnLost).
  void ReportLost() {
    if (onLost_)
      onLost_(*this);
  }

 private:
  const int32_t index_;
  INDAEventListener* const listener_;
  IClock& clock_;
  std::mutex accessLock_;
  TLostHandler onLost_;
};

// The conversion shared by every adapter: months, days, hours and minutes from their two
// characters (-1 when not a number), the weekday digit minus '0', the kind from the first
// character of the number field, the number field up to a zero byte without trailing blanks and
// control characters, and the year inferred from `today`. Bytes 0 and 30 are not looked at.
PNumberDisplayData PacketToRecord(int32_t adaptorIndex, const uint8_t* packet31,
                                  const TDateTime& today);
PNumberDisplayData PacketToRecord(int32_t adaptorIndex, const TPhoneNumberPacket& packet,
                                  const TDateTime& today);

}  // namespace rv
