/*
 * Checks that the numbered setters of TDCBObject change the intended DCB field or flag bits and
 * that an out-of-range index changes nothing.
 */
#include "AlohaPC1Comm/DCBObj.h"

#include <gtest/gtest.h>

#include "AlohaPC1Comm/AlohaPC1Comm.h"

namespace rv {
namespace {

TEST(DCBObject, SettersPlaceEachValueInItsField) {
  TDCBObject d;
  d.SetLongValue(1, 9600);
  d.SetFlag(2, true);
  d.SetFlag(11, true);
  d.SetDtrControl(1);
  d.SetRtsControl(3);
  d.SetWordValue(2, 77);
  d.SetByteValue(1, 2);
  d.SetCharValue(1, 0x13);
  EXPECT_EQ(d.Dcb().BaudRate, 9600u);
  // Flag 2 is the CTS flow bit and flag 11 is 0x8000; DTR 1 << 4 gives 0x10 and RTS 3 << 12 gives
  // 0x3000.
  EXPECT_EQ(d.Dcb().Flags, DCB_fOutxCtsFlow | 0x8000u | 0x10u | 0x3000u);
  EXPECT_EQ(d.Dcb().XoffLim, 77);
  EXPECT_EQ(d.Dcb().Parity, 2);
  EXPECT_EQ(d.Dcb().XoffChar, 0x13);
  d.SetFlag(2, false);
  d.SetRtsControl(0);
  d.SetFlag(12, true);   // out of range: nothing
  d.SetLongValue(2, 1);  // out of range: nothing
  EXPECT_EQ(d.Dcb().Flags, 0x8000u | 0x10u);
  EXPECT_EQ(d.Dcb().DCBlength, 0u);
}

}  // namespace
}  // namespace rv
