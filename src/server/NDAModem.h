#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/SerialDevice.h"
#include "server/NumberDisplayAdaptor.h"

namespace rv {

// Errors of the modem adapter; the codes follow the serial adapter's open errors.
namespace modem {
constexpr int32_t ErrOpen = 0x0101;      // the device cannot be opened or set up
constexpr int32_t ErrNoAnswer = 0x0102;  // the modem did not answer a command in time
constexpr int32_t ErrRefused = 0x0103;   // the modem answered a command with ERROR
constexpr int32_t ErrNoMemory = 0x0130;  // a modem keeps no call history to read or write
}  // namespace modem

class EModemError : public EError {
 public:
  EModemError(const std::string& message, int32_t errorCode, uint32_t win32ErrCode = 0)
      : EError(message, errorCode), win32ErrCode_(win32ErrCode) {}
  uint32_t Win32ErrCode() const { return win32ErrCode_; }

 private:
  uint32_t win32ErrCode_;
};

struct TNDAModemLink;

// A caller-ID modem (a voice modem that prints "NMBR = ..." between rings) on a serial device as
// a call source. Its port name is the device ("/dev/ttyACM0", "/dev/serial/by-id/...", or a name
// under /dev).
//
// Open opens the device, switches formatted caller ID on (the init sequence, each command
// awaiting "OK") and raises EModemError when the device cannot be opened or the modem does not
// answer "OK". While open, the modem's worker thread reads the line: every caller-ID block is a
// call, and a line that rings without one gets one call without a number per ring cycle
// (TModemRingCycle). A line the modem should not print (what a modem prints when it has reset,
// or garbage) makes the thread send the init sequence again; a modem that then fails to answer,
// and a device that hangs up or goes away, make the adapter lost: closed, reported once to the
// lost handler, opened again by the manager at its retry interval.
//
// The modem has no call-history memory: HasMemory is false (the hub answers reads from the call
// log), and ReadMemory and WriteMemory raise ErrNoMemory for a caller that asks anyway.
//
// Threads: Open, Close and the setters from the manager; IsOpen and GetPortName from any thread.
// While open, one worker thread (launched, freeing itself) owns the device and reports calls,
// errors and traces to the listener on its own thread; it reaches the adapter only through the
// link's gate, which Close and the destructor cut (waiting for a call in progress), so a thread
// that ends late never touches a freed adapter. Open waits for the worker's first init; CancelOpen
// ends that wait. The adapter must not be destroyed from within its own listener call.
class TNDAModem : public TNumberDisplayAdaptor {
 public:
  // How long the modem has to answer one command.
  static constexpr uint32_t kCommandTimeoutMs = 3000;
  // The quiet time after a field that ends a caller-ID block (the modem prints a block at once).
  static constexpr uint32_t kBlockQuietMs = 500;
  // How long Close waits for the worker thread to let the device go.
  static constexpr uint32_t kThreadEndWaitMs = 5000;

  TNDAModem(int32_t index, INDAEventListener* listener, IClock& clock = SystemClock());
  ~TNDAModem() override;

  bool IsOpen() override;                              // any thread
  std::string GetPortName() override;                  // any thread
  void SetPortName(const std::string& name) override;  // any state; used by the next Open
  void Open() override;
  void Close() override;  // any thread
  void ReadMemory(int32_t entry, PNumberDisplayData& data) override;
  void WriteMemory(const std::string& text) override;
  bool HasMemory() const override { return false; }
  // Ends an init in progress (the Open raises); later Opens fail at once.
  void CancelOpen() override;

  // The `modemInit` setting: commands separated by ";"; empty = the default sequence. Used by
  // the next Open (and its re-inits).
  void SetInitSequence(const std::string& setting);
  // Where the device comes from; before Open. Default: a termios device.
  void SetDeviceFactory(TSerialDeviceFactory factory);

  // One step of the init: its commands are alternatives, tried in order while the modem answers
  // ERROR; the first "OK" ends the step.
  using TInitStep = std::vector<std::string>;
  // The steps a setting gives (each command a step of its own; the default for an empty one).
  static std::vector<TInitStep> InitSteps(const std::string& setting);

  // Called by the worker thread (under the link's gate).
  void ReportCall(PNumberDisplayData data);
  void ReportError(const std::string& text);
  bool WantsTrace() const;
  void ReportTrace(const std::string& text, uint32_t code = 0);
  void ReportConnectionLost() { ReportLost(); }

 private:
  std::shared_ptr<TNDAModemLink> CurrentLink();
  static void Detach(TNDAModemLink& link);

  std::mutex stateMutex_;  // guards the fields below
  std::string portName_;
  std::string initSetting_;
  TSerialDeviceFactory deviceFactory_;
  std::shared_ptr<TNDAModemLink> link_;    // the last worker; open while its link is active
  std::shared_ptr<TNDAModemLink> closed_;  // the worker of the last Close, until the next Open
  std::atomic<bool> openCancelled_{false};
};

}  // namespace rv
