#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AlohaPC1Comm/DCBObj.h"
#include "common/CallPackets.h"
#include "platform/Clock.h"
#include "platform/ComponentEvent.h"
#include "platform/Error.h"
#include "platform/SerialDevice.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace rv {

class TMessageTarget;
class TEventWatchThread;

// Control bytes and command letters of the adapter's line protocol.
namespace alohapc1 {
constexpr uint8_t STX = callpacket::kStx;
constexpr uint8_t ETX = callpacket::kEtx;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t CmdReadMemory = 'M';
constexpr uint8_t CmdWriteMemory = 'D';
constexpr size_t PacketSize = callpacket::kSize;
constexpr size_t ReadCommandSize = 5;
constexpr size_t WriteCommandSize = 23;
constexpr size_t WriteTextSize = 20;
}  // namespace alohapc1

// The command bytes: entry cut to 8 bits, two decimal digits of (n div 10) mod 10 and n mod 10;
// the first 20 bytes of the text, blank padded.
std::vector<uint8_t> BuildReadMemoryCommand(uint8_t entry);
std::vector<uint8_t> BuildWriteMemoryCommand(const std::string& text);

// Error codes of the line component; the high byte groups them.
namespace alohapc1 {
constexpr int32_t ErrOpen = 0x0101;
constexpr int32_t ErrNotClosed = 0x0110;
constexpr int32_t ErrNotOpen = 0x0120;
constexpr int32_t ErrShortWrite = 0x0201;
constexpr int32_t ErrWrite = 0x0202;
constexpr int32_t ErrShortRead = 0x0211;
constexpr int32_t ErrRead = 0x0212;
constexpr int32_t ErrSendTimeout = 0x0301;
constexpr int32_t ErrReadAnswer = 0x0302;
constexpr int32_t ErrWriteSendTimeout = 0x0401;
constexpr int32_t ErrWriteAnswer = 0x0402;
constexpr int32_t ErrNotAck = 0x0403;
constexpr int32_t ErrResentPacket = 0x0501;
constexpr int32_t ErrCtsOff = 0x0901;
}  // namespace alohapc1

class EAlohaPC1CommError : public EError {
 public:
  EAlohaPC1CommError(const std::string& message, int32_t errorCode, uint32_t win32ErrCode = 0)
      : EError(message, errorCode), win32ErrCode_(win32ErrCode) {}
  uint32_t Win32ErrCode() const { return win32ErrCode_; }

 private:
  uint32_t win32ErrCode_;
};

class TAlohaPC1Comm;

using TPhoneDetectEvent =
    std::function<void(TAlohaPC1Comm* Sender, const TPhoneNumberPacket& Packet)>;
using TCommErrorEvent = std::function<void(TAlohaPC1Comm* Sender, uint32_t dwError)>;
using TErrorEvent = std::function<void(TAlohaPC1Comm* Sender, const std::string& Msg)>;
using TTraceEvent =
    std::function<void(TAlohaPC1Comm* Sender, const std::string& Msg, uint32_t Win32ErrCode)>;
using TLineGoneEvent = std::function<void(TAlohaPC1Comm* Sender, uint32_t Win32ErrCode)>;

// The line settings of the adapter: 9600 baud, 7 data bits, even parity, one stop bit,
// transmission held while CTS is off, no software flow control, stop on a line error.
TDCBObject BuildAdaptorDcb();

// One serial port with an AlohaPC1 caller-ID adapter on it.
//
// Threads: the owner thread creates, opens, closes and destroys the component and sets its
// properties. Open starts the watch thread, which waits for CTS changes and line errors, runs
// the incoming-call handling and raises the events; Close wakes it and waits until it has ended,
// so the component may be destroyed right after Close. ReadMemory and WriteMemory may be called
// from any thread while the line is open; LineLock serialises them with the incoming-call
// handling. Handlers may be set from any thread; each event uses the handler set at the moment it
// is raised (or, when posted, at the moment it is delivered).
//
// Events: each goes first to its asynchronous twin (on the raising thread), then to the main
// event. With AsyncHandling true the main event is called on the raising thread; with it false
// the event is posted to the message queue of the thread that called Open and runs there, in
// order, when that thread pumps. A main event without handler posts nothing. Posts of one open
// period are still delivered after Close (up to the closing trace), also when the same thread
// opens the line again before it pumps; destroying the component drops the ones not yet
// delivered. A main handler that raises on the opening thread becomes an
// error event (an error handler's own failure is dropped).
//
// Close from a handler running on the watch thread is allowed: the watch thread then ends right
// after the handler returns and frees itself; the component must not be destroyed inside such a
// handler.
class TAlohaPC1Comm {
 public:
  TAlohaPC1Comm();
  virtual ~TAlohaPC1Comm();
  TAlohaPC1Comm(const TAlohaPC1Comm&) = delete;
  TAlohaPC1Comm& operator=(const TAlohaPC1Comm&) = delete;

  // Published properties. Owner thread.
  bool Active() const { return active_.load(); }
  void SetActive(bool value);
  bool AsyncHandling() const { return asyncHandling_.load(); }
  void SetAsyncHandling(bool value) { asyncHandling_.store(value); }
  std::string PortName() const;
  void SetPortName(const std::string& value);  // $0110 while open
  bool Check2ndPacket() const { return check2ndPacket_.load(); }
  void SetCheck2ndPacket(bool value) { check2ndPacket_.store(value); }

  // Handlers; any thread.
  void SetOnPhoneDetect(TPhoneDetectEvent handler);
  void SetOnCommError(TCommErrorEvent handler);
  void SetOnError(TErrorEvent handler);
  void SetOnTrace(TTraceEvent handler);
  void SetOnAsyncCommError(TCommErrorEvent handler);
  void SetOnAsyncError(TErrorEvent handler);
  void SetOnAsyncTrace(TTraceEvent handler);
  // Raised once per open period, always on the watch thread (whatever AsyncHandling says), when
  // the device is gone: a wait for line events failed with an error of SerialDeviceGone (after
  // its "WaitCommEvent" trace). The watch thread then stops watching; the line stays Active
  // until Close, and its operations fail with the device's errors. Line errors of a device that
  // is still there (OnCommError) and other failed waits change nothing.
  void SetOnLineGone(TLineGoneEvent handler);
  // The watch thread found the device gone in this open period.
  bool LineGone() const { return lineGone_.load(); }

  // Component states of a streamed (form) component. While loading, Active only stores the
  // value, and Loaded applies it; while designing, Active only flips the flag and the open and
  // closed checks do not raise.
  void BeginLoading();
  void Loaded();
  bool Loading() const { return loading_.load(); }
  void SetDesigning(bool value) { designing_ = value; }
  bool Designing() const { return designing_.load(); }

  // Where the device and the time come from; before Open. Defaults: the process-wide defaults
  // below (a termios device, the system clock).
  void SetDeviceFactory(TSerialDeviceFactory factory);
  void SetClock(IClock& clock);
  IClock& Clock() const { return *clock_; }
  // Process-wide defaults taken by components created afterwards (tests of the layers above
  // install an emulated adapter here). An empty factory or null clock restores the real ones.
  static void SetDefaultDeviceFactory(TSerialDeviceFactory factory);
  static void SetDefaultClock(IClock* clock);

  // Owner thread.
  void Open();
  void Close();

  // The adapter's exchanges. ReadMemory and WriteMemory: any thread, line open.
  void ReadMemory(uint8_t entry, TPhoneNumberPacket& packet);
  void WriteMemory(const std::string& text);
  // Watch thread: the incoming-call handling after a CTS change; true when a packet was taken.
  bool HandleCtsChange(bool ctsOn, TPhoneNumberPacket& packet);

  // The raw means of the protocol; any thread, line open. System-call failures are traced.
  uint32_t InQueueCount();
  uint32_t OutQueueCount();
  void SetRts();
  void ClearRts();
  bool CtsOn();
  bool WriteBytes(const void* buffer, uint32_t count);  // false: still being sent
  void ReadBytes(void* buffer, uint32_t count);         // exactly count bytes or raises
  void Purge();                                         // all four purge actions
  void Lock();
  void Unlock();
  bool Busy() const { return busy_.load(); }

  void CheckClosed();
  void CheckOpen();
  void Trace(const std::string& text, uint32_t win32Code = 0);
  void CheckApi(bool succeeded, const std::string& apiName);

  void DoPhoneDetect(const TPhoneNumberPacket& packet);
  void DoCommError(uint32_t mask);
  void DoError(const std::string& text);
  void DoTrace(const std::string& text, uint32_t code);

 private:
  friend class TEventWatchThread;
  void HandleEvents(uint32_t mask);
  std::shared_ptr<ISerialDevice> Device() const;
  std::shared_ptr<TMessageTarget> NotifyWindow() const;
  // The host's framed transmission: RTS pulse and pause, write, wait for the transmit queue.
  void Transmit(const std::vector<uint8_t>& bytes, uint32_t pauseMs, uint32_t limitMs,
                int32_t errorCode, const char* sendText);

  mutable std::mutex stateMutex_;  // guards portName_, device_ and notifyWindow_
  std::string portName_ = "COM1";
  std::shared_ptr<ISerialDevice> device_;  // null while closed
  TSerialDeviceFactory deviceFactory_;
  IClock* clock_;

  std::atomic<bool> active_{false};
  bool streamedActive_ = false;
  std::atomic<bool> asyncHandling_{false};
  std::atomic<bool> check2ndPacket_{false};
  std::atomic<bool> loading_{false};
  std::atomic<bool> designing_{false};
  std::atomic<bool> destroying_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> lineGone_{false};

  // A main handler that raises on the opening thread becomes an error event.
  void PostedHandlerFailed(std::exception_ptr failure);

  // Before the target, which drops the posts that still name them when it goes.
  TComponentEvent<TAlohaPC1Comm*, const TPhoneNumberPacket&> phoneDetect_{
      [this](std::exception_ptr e) { PostedHandlerFailed(e); }};
  TComponentEvent<TAlohaPC1Comm*, uint32_t> commError_{
      [this](std::exception_ptr e) { PostedHandlerFailed(e); }};
  TComponentEvent<TAlohaPC1Comm*, const std::string&> error_;  // its own failure is dropped
  TComponentEvent<TAlohaPC1Comm*, const std::string&, uint32_t> trace_{
      [this](std::exception_ptr e) { PostedHandlerFailed(e); }};

  std::recursive_mutex lineLock_;
  std::shared_ptr<TEventWatchThread> watchThread_;  // launched: it holds a reference too
  std::shared_ptr<TMessageTarget> notifyWindow_;    // events of AsyncHandling false
  TLineGoneEvent onLineGone_;                       // guarded by stateMutex_
};

// The watch thread of one open line: waits for the line events of the mask set at Open and
// hands them to the component. Owned by the component, which ends it in Close (or, when Close
// runs on this very thread, lets it free itself). Every exception of a pass becomes one DoError.
class TEventWatchThread : public TThread {
 public:
  TEventWatchThread(TAlohaPC1Comm* comm, std::shared_ptr<ISerialDevice> device);
  TAlohaPC1Comm* Comm() const { return comm_; }

 protected:
  void Execute() override;
  void TerminateRequested() override;

 private:
  TAlohaPC1Comm* comm_;
  std::shared_ptr<ISerialDevice> device_;
  std::unique_ptr<TWakeEvent> stop_;  // ends the pause after a failed wait
};

// Port discovery: which of the serial ports (platform/SerialPorts.h) have an adapter behind them.
// Opens the port in comm, reads memory entry 1 and closes; false on any failure.
bool ProbePort(TAlohaPC1Comm& comm, const std::string& portName);

// What FindAdaptorPorts lists and how it probes; the adapter manager's tests replace both.
struct TPortDiscovery {
  std::function<void(std::vector<std::string>&)> ListPorts;
  std::function<bool(const std::string& portName)> Probe;
};
// GetSerialPortNames, and ProbePort on one temporary component with default settings.
TPortDiscovery DefaultPortDiscovery();
// Process-wide discovery used by FindAdaptorPorts(list); an empty member takes the default one.
void SetPortDiscovery(TPortDiscovery discovery);

// Appends the ports on which an adapter answers, in the order they are listed.
void FindAdaptorPorts(std::vector<std::string>& list);
void FindAdaptorPorts(std::vector<std::string>& list, const TPortDiscovery& discovery);

}  // namespace rv
