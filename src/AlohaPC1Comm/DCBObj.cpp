/*
 * Fills one serial line settings block piece by piece: the caller picks a field by index and the
 * value is stored as given, with no range check on it. The setters do not depend on one another,
 * so they may run in any order, and a later call for the same field replaces the earlier value.
 * The flags and the DTR and RTS controls share the Flags word, so their setters change their own
 * bits and keep the rest.
 */
#include "AlohaPC1Comm/DCBObj.h"

#include <iterator>

namespace rv {
namespace {

// SetFlag's index order, as the settings are listed in the line settings record.
constexpr uint32_t kFlagBits[] = {
    DCB_fBinary,           DCB_fParity,   DCB_fOutxCtsFlow, DCB_fOutxDsrFlow, DCB_fDsrSensitivity,
    DCB_fTXContinueOnXoff, DCB_fOutX,     DCB_fInX,         DCB_fErrorChar,   DCB_fNull,
    DCB_fAbortOnError,     DCB_fDummyBit,
};

}  // namespace

void TDCBObject::SetLongValue(int index, uint32_t value) {
  switch (index) {
    case 0:
      dcb_.DCBlength = value;
      break;
    case 1:
      dcb_.BaudRate = value;
      break;
    default:
      break;
  }
}

// The index picks a mask from kFlagBits, so the table's order is part of the contract: index 6
// sets or clears DCB_fOutX. The two control fields are wider than one bit and have setters of
// their own.
void TDCBObject::SetFlag(int index, bool on) {
  if (index < 0 || index >= static_cast<int>(std::size(kFlagBits)))
    return;
  if (on) {
    dcb_.Flags |= kFlagBits[index];
  } else {
    dcb_.Flags &= ~kFlagBits[index];
  }
}

// Clears the old field before putting in the new one, as a plain OR would mix them. Bits beyond
// the field are masked off: 2 becomes 0x20, while 5 becomes 0x50 and is cut to 0x10, the same as
// 1.
void TDCBObject::SetDtrControl(uint32_t value) {
  dcb_.Flags =
      (dcb_.Flags & ~DCB_fDtrControlMask) | ((value << DCB_DtrControlShift) & DCB_fDtrControlMask);
}

void TDCBObject::SetRtsControl(uint32_t value) {
  dcb_.Flags =
      (dcb_.Flags & ~DCB_fRtsControlMask) | ((value << DCB_RtsControlShift) & DCB_fRtsControlMask);
}

void TDCBObject::SetWordValue(int index, uint16_t value) {
  switch (index) {
    case 0:
      dcb_.wReserved = value;
      break;
    case 1:
      dcb_.XonLim = value;
      break;
    case 2:
      dcb_.XoffLim = value;
      break;
    case 3:
      dcb_.wReserved1 = value;
      break;
    default:
      break;
  }
}

void TDCBObject::SetByteValue(int index, uint8_t value) {
  switch (index) {
    case 0:
      dcb_.ByteSize = value;
      break;
    case 1:
      dcb_.Parity = value;
      break;
    case 2:
      dcb_.StopBits = value;
      break;
    default:
      break;
  }
}

void TDCBObject::SetCharValue(int index, char value) {
  switch (index) {
    case 0:
      dcb_.XonChar = value;
      break;
    case 1:
      dcb_.XoffChar = value;
      break;
    case 2:
      dcb_.ErrorChar = value;
      break;
    case 3:
      dcb_.EofChar = value;
      break;
    case 4:
      dcb_.EvtChar = value;
      break;
    default:
      break;
  }
}

}  // namespace rv
