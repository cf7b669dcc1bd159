#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rv {

// The serial services the line component needs, in the shape of the classic communications API
// (device-control block, queue sizes, purge, time-outs, an event mask and a wait, modem status,
// RTS control, queue counts, reads and writes). The protocol above this interface never sees a
// file descriptor, so it runs unchanged on a real device and on an emulated adapter in tests.
//
// Failures: an operation that returns false (or TSerialIo::Failed) has stored the system error
// number of the failing call for the calling thread; SerialLastError() returns it.
//
// Threads: one thread opens and closes. Between those, any thread may call the other operations
// at the same time (the watch thread waits while a memory command reads and writes); Close may
// run while another thread is inside an operation, which then fails with EBADF. WaitEvent
// returns at once when SetEventMask is called from another thread.

// Device-control block: the 28-byte line settings record.
struct TSerialDcb {
  uint32_t DCBlength = 0;
  uint32_t BaudRate = 0;
  uint32_t Flags = 0;  // the bit fields below
  uint16_t wReserved = 0;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 0;
  uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  uint16_t wReserved1 = 0;
};
static_assert(sizeof(TSerialDcb) == 28, "the line settings record is 28 bytes");

// Bits of TSerialDcb::Flags.
constexpr uint32_t DCB_fBinary = 0x1;
constexpr uint32_t DCB_fParity = 0x2;
constexpr uint32_t DCB_fOutxCtsFlow = 0x4;
constexpr uint32_t DCB_fOutxDsrFlow = 0x8;
constexpr uint32_t DCB_fDtrControlMask = 0x30;  // 2-bit field at bit 4
constexpr uint32_t DCB_fDsrSensitivity = 0x40;
constexpr uint32_t DCB_fTXContinueOnXoff = 0x80;
constexpr uint32_t DCB_fOutX = 0x100;
constexpr uint32_t DCB_fInX = 0x200;
constexpr uint32_t DCB_fErrorChar = 0x400;
constexpr uint32_t DCB_fNull = 0x800;
constexpr uint32_t DCB_fRtsControlMask = 0x3000;  // 2-bit field at bit 12
constexpr uint32_t DCB_fAbortOnError = 0x4000;
constexpr uint32_t DCB_fDummyBit = 0x8000;
constexpr int DCB_DtrControlShift = 4;
constexpr int DCB_RtsControlShift = 12;

struct TSerialTimeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
};
constexpr uint32_t kSerialMaxTimeout = 0xFFFFFFFFu;

// Purge actions.
constexpr uint32_t PURGE_TXABORT = 0x1;
constexpr uint32_t PURGE_RXABORT = 0x2;
constexpr uint32_t PURGE_TXCLEAR = 0x4;
constexpr uint32_t PURGE_RXCLEAR = 0x8;
constexpr uint32_t PURGE_ALL = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// Line events for SetEventMask / WaitEvent.
constexpr uint32_t EV_CTS = 0x0008;
constexpr uint32_t EV_DSR = 0x0010;
constexpr uint32_t EV_RLSD = 0x0020;
constexpr uint32_t EV_BREAK = 0x0040;
constexpr uint32_t EV_ERR = 0x0080;
constexpr uint32_t EV_RING = 0x0100;

// Line error flags returned by ClearError.
constexpr uint32_t CE_RXOVER = 0x1;
constexpr uint32_t CE_OVERRUN = 0x2;
constexpr uint32_t CE_RXPARITY = 0x4;
constexpr uint32_t CE_FRAME = 0x8;
constexpr uint32_t CE_BREAK = 0x10;

// Modem status bits.
constexpr uint32_t MS_CTS_ON = 0x10;
constexpr uint32_t MS_DSR_ON = 0x20;
constexpr uint32_t MS_RING_ON = 0x40;
constexpr uint32_t MS_RLSD_ON = 0x80;

// Queue status filled in by ClearError.
struct TSerialStatus {
  uint32_t InQue = 0;   // bytes received and not yet read
  uint32_t OutQue = 0;  // bytes written and not yet sent
};

// Outcome of Read and Write. Pending: the call was accepted but has not finished; for a write,
// the bytes are in the driver's transmit queue (watch OutQue); for a read, FinishRead waits.
enum class TSerialIo { Done, Pending, Failed };

// The calling thread's error number of the last failed serial operation.
int SerialLastError();
void SetSerialLastError(int error);

// Whether a failure with this error number means that the device itself is gone (unplugged,
// its driver unbound, the line hung up), as opposed to a failed operation on a device that is
// still there: EIO (also what a hung-up line reports), ENODEV, ENXIO.
bool SerialDeviceGone(int error);

class ISerialDevice {
 public:
  virtual ~ISerialDevice() = default;

  // Opens the port exclusively for reading and writing. A port held by another opener fails.
  virtual bool Open(const std::string& portName) = 0;
  virtual bool IsOpen() const = 0;
  virtual bool Close() = 0;

  virtual bool SetState(const TSerialDcb& dcb) = 0;
  virtual bool SetupQueues(uint32_t inSize, uint32_t outSize) = 0;
  virtual bool Purge(uint32_t actions) = 0;
  virtual bool SetTimeouts(const TSerialTimeouts& timeouts) = 0;
  // A new mask ends a WaitEvent in progress; with mask 0 it returns true with events 0.
  virtual bool SetEventMask(uint32_t mask) = 0;
  // Blocks until an event of the mask occurs (events: the ones that occurred) or the mask is
  // changed (events 0). With the mask 0 it returns at once with events 0. A device that goes
  // away or hangs up during the wait ends it with false and an error of SerialDeviceGone.
  virtual bool WaitEvent(uint32_t& events) = 0;
  // Returns and clears the line errors gathered since the last call; status may be null.
  virtual bool ClearError(uint32_t& errors, TSerialStatus* status) = 0;
  virtual bool GetModemStatus(uint32_t& status) = 0;
  virtual bool SetRts() = 0;
  virtual bool ClearRts() = 0;

  virtual TSerialIo Write(const void* buffer, uint32_t count, uint32_t& written) = 0;
  virtual TSerialIo Read(void* buffer, uint32_t count, uint32_t& read) = 0;
  // Waits for a read that returned Pending; false with the error number when it failed.
  virtual bool FinishRead(uint32_t& read) = 0;

  // For a reader that sleeps on the line beside other things (a worker loop): a descriptor that
  // polls readable while received bytes wait, and reports POLLHUP or POLLERR once the line has
  // hung up. Only for poll(); reads and writes still go through the operations above. Valid
  // from Open to Close; -1 where the device has none.
  virtual int PollHandle() const { return -1; }

  int LastError() const { return SerialLastError(); }
};

// Creates the device a line component opens; the default makes a termios device.
using TSerialDeviceFactory = std::function<std::unique_ptr<ISerialDevice>()>;

}  // namespace rv
