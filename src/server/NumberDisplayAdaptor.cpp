/*
 * Turns the 31 bytes of an adapter's packet into a call record. The member overloads add the
 * adapter's index and its clock's current time, and every overload ends in the one free function
 * that reads the fields by offset. A field that does not parse becomes -1 and the conversion
 * carries on.
 */
#include "server/NumberDisplayAdaptor.h"

#include <string_view>

#include "AlohaPC1Comm/AlohaPC1Comm.h"

namespace rv {
namespace {

// A two-character field taken as text on its own (a zero byte ends it early), then as a
// decimal integer: leading blanks and one sign allowed, nothing after the digits.
int32_t FieldValue(const uint8_t* field, size_t size) {
  size_t len = 0;
  while (len < size && field[len] != 0)
    ++len;
  size_t i = 0;
  while (i < len && field[i] == ' ')
    ++i;
  bool negative = false;
  if (i < len && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  // Empty, all blanks or a lone sign: no digits to read. " 7" gives 7, but "7 " fails in the loop
  // below.
  if (i == len)
    return -1;
  int32_t value = 0;
  for (; i < len; ++i) {
    if (field[i] < '0' || field[i] > '9')
      return -1;
    value = value * 10 + (field[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

TNumberDisplayAdaptor::TNumberDisplayAdaptor(int32_t index, INDAEventListener* listener,
                                             IClock& clock)
    : index_(index), listener_(listener), clock_(clock) {}

TNumberDisplayAdaptor::~TNumberDisplayAdaptor() = default;

PNumberDisplayData TNumberDisplayAdaptor::PacketToRecord(const uint8_t* packet31) const {
  // The rv:: is needed: inside the class the member overloads hide the free functions of the same
  // name.
  return rv::PacketToRecord(index_, packet31, clock_.Now());
}

PNumberDisplayData TNumberDisplayAdaptor::PacketToRecord(const TPhoneNumberPacket& packet) const {
  return PacketToRecord(reinterpret_cast<const uint8_t*>(&packet));
}

PNumberDisplayData PacketToRecord(int32_t adaptorIndex, const TPhoneNumberPacket& packet,
                                  const TDateTime& today) {
  return PacketToRecord(adaptorIndex, reinterpret_cast<const uint8_t*>(&packet), today);
}

PNumberDisplayData PacketToRecord(int32_t adaptorIndex, const uint8_t* p, const TDateTime& today) {
  TNumberDisplayValues v;
  v.AdaptorIndex = adaptorIndex;
  using namespace callpacket;
  v.Month = FieldValue(p + kMonthOffset, 2);
  v.Day = FieldValue(p + kDayOffset, 2);
  // Not checked as a digit: '3' gives 3, a blank (32) gives -16.
  v.DayOfWeek = static_cast<int32_t>(p[kWeekdayOffset]) - '0';
  v.Hour = FieldValue(p + kHourOffset, 2);
  v.Minute = FieldValue(p + kMinuteOffset, 2);
  v.NumType = NumberTypeOf(static_cast<char>(p[kNumberOffset]));
  v.Number = PacketNumber(p);
  // Needs Month and Day set above; either may be -1 here.
  v.Year = InferYear(v.Month, v.Day, today);
  return MakeNumberDisplayData(std::move(v));
}

}  // namespace rv
