#pragma once

#include <memory>
#include <string>

#include "platform/SerialDevice.h"

namespace rv {

// The device path of a port name: "COMn" is "/dev/ttyS<n-1>" (so that old settings keep
// working), a name with a "/" is a path as it is, anything else is "/dev/" + name.
std::string SerialDevicePath(const std::string& portName);

// A serial device over termios and the tty ioctls. Open takes the device exclusively (TIOCEXCL
// and a non-blocking exclusive flock), so a port that another opener holds fails (EBUSY or
// EWOULDBLOCK); the kernel's console fails with EBUSY without being opened. Reads and writes never
// block: a read returns what the receive queue holds, a write that leaves bytes in the transmit
// queue reports Pending.
//
// Line events are found by polling the modem lines and the interrupt counters (TIOCMGET,
// TIOCGICOUNT) every 20 ms inside WaitEvent, which sleeps on a wake-up descriptor between
// looks, so SetEventMask and Close end a wait at once. Where the driver has neither ioctl (a
// pseudo-terminal) the wait only sleeps until it is woken. A line that hangs up (a USB adapter
// unplugged, the far end of a pseudo-terminal closed) ends a wait with EIO.
class TTermiosSerialDevice final : public ISerialDevice {
 public:
  TTermiosSerialDevice();
  ~TTermiosSerialDevice() override;

  bool Open(const std::string& portName) override;
  bool IsOpen() const override;
  bool Close() override;

  bool SetState(const TSerialDcb& dcb) override;
  bool SetupQueues(uint32_t inSize, uint32_t outSize) override;
  bool Purge(uint32_t actions) override;
  bool SetTimeouts(const TSerialTimeouts& timeouts) override;
  bool SetEventMask(uint32_t mask) override;
  bool WaitEvent(uint32_t& events) override;
  bool ClearError(uint32_t& errors, TSerialStatus* status) override;
  bool GetModemStatus(uint32_t& status) override;
  bool SetRts() override;
  bool ClearRts() override;

  TSerialIo Write(const void* buffer, uint32_t count, uint32_t& written) override;
  TSerialIo Read(void* buffer, uint32_t count, uint32_t& read) override;
  bool FinishRead(uint32_t& read) override;
  int PollHandle() const override;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

std::unique_ptr<ISerialDevice> CreateTermiosSerialDevice();

}  // namespace rv
