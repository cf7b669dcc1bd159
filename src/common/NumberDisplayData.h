#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace rv {

// Kind of the number of a call. Carried and written as its code; a record received from a peer
// may carry a code outside 0..5 (the enumeration has a fixed one-byte type, so any byte fits).
enum NumberType : uint8_t {
  ntValidNumber = 0,  // a caller number was delivered
  ntUnnotify = 1,     // the caller withheld the number
  ntOutOfRange = 2,   // not available (outside the service area)
  ntPublicPhone = 3,  // call from a public telephone
  ntNoNumber = 4,     // no number
  ntError = 5,        // anything else
};

// One call, immutable once published. Readable from any thread; holders share it through
// PNumberDisplayData and the record is destroyed with its last holder.
class INumberDisplayData {
 public:
  virtual ~INumberDisplayData() = default;
  virtual int32_t AdaptorIndex() const = 0;
  virtual int32_t Year() const = 0;
  virtual int32_t Month() const = 0;
  virtual int32_t Day() const = 0;
  virtual int32_t DayOfWeek() const = 0;
  virtual int32_t Hour() const = 0;
  virtual int32_t Minute() const = 0;
  virtual NumberType NumType() const = 0;
  virtual std::string Number() const = 0;
  // The caller's name as the line gave it (a telephone system or a modem's caller-ID block);
  // empty where the source gives none. Never part of the nine values: the TCP protocol and the
  // multicast datagram do not carry it.
  virtual std::string LineName() const { return {}; }
};

// Shared ownership of a published record (the reference count is the shared_ptr's, atomic).
using PNumberDisplayData = std::shared_ptr<const INumberDisplayData>;

// The nine values of a record, in their fixed order. Producers fill this completely and then
// publish it with MakeNumberDisplayData.
struct TNumberDisplayValues {
  int32_t AdaptorIndex = 0;
  int32_t Year = -1;
  int32_t Month = -1;
  int32_t Day = -1;
  int32_t DayOfWeek = 0;
  int32_t Hour = -1;
  int32_t Minute = -1;
  NumberType NumType = ntError;
  std::string Number;

  bool operator==(const TNumberDisplayValues&) const = default;
};

// A number arrives from outside (an adapter's line, the simulator, a multicast datagram, a
// server's message) and goes into protocol lines, logs and terminals. A record therefore never
// holds a control character (each one ControlCharacterLength of common/TextUtil.h finds: C0,
// DEL, C1, the bidirectional controls) nor a double quote, which the TCP data line puts around
// the number unescaped, so that a receiver could not take the line apart again: each becomes
// kNumberControlReplacement ("?"). Everything else stays as received.
inline constexpr char kNumberControlReplacement = '?';
// `number` with those characters replaced as above; unchanged when it has none.
std::string SafeNumberText(std::string number);

class TNumberDisplayData final : public INumberDisplayData {
 public:
  // The number is made safe (SafeNumberText) here, so no path can build a record without it.
  explicit TNumberDisplayData(TNumberDisplayValues values, std::string lineName = {});

  int32_t AdaptorIndex() const override { return V.AdaptorIndex; }
  int32_t Year() const override { return V.Year; }
  int32_t Month() const override { return V.Month; }
  int32_t Day() const override { return V.Day; }
  int32_t DayOfWeek() const override { return V.DayOfWeek; }
  int32_t Hour() const override { return V.Hour; }
  int32_t Minute() const override { return V.Minute; }
  NumberType NumType() const override { return V.NumType; }
  std::string Number() const override { return V.Number; }
  std::string LineName() const override { return lineName_; }

  const TNumberDisplayValues& Values() const { return V; }

 private:
  const TNumberDisplayValues V;
  const std::string lineName_;
};

PNumberDisplayData MakeNumberDisplayData(TNumberDisplayValues values);
// A record with the caller's name from the line (made safe as the number is, see LineName).
PNumberDisplayData MakeNumberDisplayData(TNumberDisplayValues values, std::string lineName);
PNumberDisplayData MakeNumberDisplayData(int32_t adaptorIndex, int32_t year, int32_t month,
                                         int32_t day, int32_t dayOfWeek, int32_t hour,
                                         int32_t minute, NumberType numType, std::string number);

// The nine values of a record, e.g. to compare two records in one step.
TNumberDisplayValues ValuesOf(const INumberDisplayData& data);

// --- Rules by which an adapter fills a record ---

// The year of a call dated month/day (the adapter reports no year), relative to `today`:
// the date in today's year if it lies within 180 days either way (exactly 180 days counts),
// the previous year if it is more than 180 days ahead, the next year if it is more than 180
// days behind; -1 when month/day is no valid date in today's year (including -1 values and
// 29 February in a year that is not a leap year).
int32_t InferYear(int32_t month, int32_t day, const TDateTime& today);
// The same with today's local date taken from `clock`.
int32_t InferYear(int32_t month, int32_t day, IClock& clock);

// Two decimal characters as an integer, -1 when they are not two digits.
int32_t TwoDigitValue(char tens, char ones);

// Kind of number from the first character of the adapter's number field.
NumberType NumberTypeOf(char firstChar);

// The adapter's number field with trailing blanks removed, nothing else changed.
std::string TrimNumberField(std::string_view field);

}  // namespace rv
