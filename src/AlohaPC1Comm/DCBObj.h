#pragma once

#include <cstdint>

#include "platform/SerialDevice.h"

namespace rv {

// One device-control block (line settings), zero-filled at creation, filled through setters by
// index. An index outside a setter's range changes nothing.
class TDCBObject {
 public:
  TDCBObject() = default;

  void SetLongValue(int index, uint32_t value);  // 0 DCBlength, 1 BaudRate
  // 0 fBinary, 1 fParity, 2 fOutxCtsFlow, 3 fOutxDsrFlow, 4 fDsrSensitivity,
  // 5 fTXContinueOnXoff, 6 fOutX, 7 fInX, 8 fErrorChar, 9 fNull, 10 fAbortOnError, 11 bit 0x8000
  void SetFlag(int index, bool on);
  void SetDtrControl(uint32_t value);            // 2-bit field, bits 4-5
  void SetRtsControl(uint32_t value);            // 2-bit field, bits 12-13
  void SetWordValue(int index, uint16_t value);  // 0 wReserved, 1 XonLim, 2 XoffLim, 3 wReserved1
  void SetByteValue(int index, uint8_t value);   // 0 ByteSize, 1 Parity, 2 StopBits
  void SetCharValue(int index,
                    char value);  // 0 XonChar, 1 XoffChar, 2 ErrorChar, 3 EofChar, 4 EvtChar

  const TSerialDcb& Dcb() const { return dcb_; }

 private:
  TSerialDcb dcb_{};
};

}  // namespace rv
