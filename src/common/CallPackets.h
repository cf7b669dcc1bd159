#pragma once

// The byte layouts that carry a call between the parts of the system, each defined here once:
// the adapter's 31-byte call packet, the records of the link between a simulator adapter and the
// adapter simulator, and the 40-byte multicast call datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/NumberDisplayData.h"
#include "platform/Clock.h"

namespace rv {

// ---- The adapter's call packet ----
//
// 31 bytes, one per character, of an incoming call or of a memory entry: STX, "mmdd" (month and
// day), the weekday digit ('0' Sunday .. '6' Saturday), "hhnn", the number field (20 bytes,
// left-aligned, blank padded; its first character tells the kind), ETX. Bytes 0 and 30 are not
// checked by the host. An empty memory entry has "999999999" in bytes 1..9 and a blank number.
struct TPhoneNumberPacket {
  char Stx;             // 0x02
  char MonthDigits[2];  // "01".."12"
  char DayDigits[2];    // day of month
  char WeekdayDigit;    // '0' Sunday .. '6' Saturday
  char HourDigits[2];
  char MinuteDigits[2];
  char NumberField[20];  // left-aligned, blank padded; its first character tells the kind
  char Etx;              // 0x03
};

namespace callpacket {
constexpr size_t kSize = 31;
constexpr size_t kMonthOffset = 1;
constexpr size_t kDayOffset = 3;
constexpr size_t kWeekdayOffset = 5;
constexpr size_t kHourOffset = 6;
constexpr size_t kMinuteOffset = 8;
constexpr size_t kNumberOffset = 10;
constexpr size_t kNumberSize = 20;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
// Bytes 1..9 of an empty memory entry.
constexpr std::string_view kEmptyMark = "999999999";
}  // namespace callpacket

static_assert(sizeof(TPhoneNumberPacket) == callpacket::kSize, "the packet is 31 bytes");
static_assert(offsetof(TPhoneNumberPacket, NumberField) == callpacket::kNumberOffset);

using TCallPacket = std::array<uint8_t, callpacket::kSize>;

// 0 = Sunday .. 6 = Saturday, of a civil date (proleptic Gregorian; no range check).
int WeekdayOf(int year, int month, int day);

// All blanks, STX first, ETX last, "mmdd hhnn" of `when` with the weekday digit computed from
// the date, the number text from byte 10 (a longer text is cut at 20 bytes, never inside a
// UTF-8 sequence).
TCallPacket BuildCallPacket(const std::string& number, const TDateTime& when);
// All blanks, STX first, ETX last, the empty mark in bytes 1..9: an entry that holds nothing.
TCallPacket BuildEmptyPacket();
bool IsEmptyPacket(const uint8_t* packet31);
// The number field up to its first zero byte, without the blanks and control characters at
// its end.
std::string PacketNumber(const uint8_t* packet31);

// ---- The simulator link ----
//
// TCP, no greeting, fixed record sizes, little-endian numbers. Requests (adapter to simulator)
// are 21 bytes: 'M' + entry number (int32) + 16 zero bytes, or 'D' + the text's first 20 bytes
// padded with blanks. Responses (simulator to adapter) are 32 bytes: 'M' (memory read answer)
// or '*' (incoming call) + a call packet. A write has no answer; a read answer does not repeat
// the entry, so an adapter keeps at most one read outstanding.
namespace vcomlink {
constexpr size_t kRequestSize = 21;
constexpr size_t kResponseSize = 1 + callpacket::kSize;
constexpr size_t kWriteTextSize = kRequestSize - 1;
constexpr uint8_t kMemoryRead = 'M';
constexpr uint8_t kMemoryWrite = 'D';
constexpr uint8_t kIncomingCall = '*';
}  // namespace vcomlink

using TVComRequest = std::array<uint8_t, vcomlink::kRequestSize>;
using TVComResponse = std::array<uint8_t, vcomlink::kResponseSize>;
TVComRequest BuildMemoryReadRequest(int32_t entry);
TVComRequest BuildMemoryWriteRequest(const std::string& text);
// The entry number of a memory read request.
int32_t RequestEntry(const uint8_t* request);
// The text of a memory write request: bytes 1..20 up to a zero byte, trimmed of blanks.
std::string RequestText(const uint8_t* request);
// `kind` and the packet.
TVComResponse BuildVComResponse(uint8_t kind, const TCallPacket& packet);

// Cuts the simulator's response stream into records. Records are taken as they come while
// their kind byte is known (their marker bytes are not checked). A record of an unknown kind
// means a record was torn and the stream is out of step: from then on bytes are skipped until a
// known kind followed by the packet's STX, with its ETX 31 bytes on, begins a record again.
class TVComResponseAssembler {
 public:
  enum class EResult {
    kIncomplete,  // more bytes are needed
    kRecord,      // Record() holds a record of a known kind
    kUnknown,     // Record() holds a record of an unknown kind; alignment is being regained
  };

  // Where the next received bytes go, and how many fit: at most what completes one record.
  uint8_t* Space() { return bytes_.data() + size_; }
  size_t Wanted() const { return bytes_.size() - size_; }
  // Takes n (<= Wanted()) bytes written to Space().
  EResult Added(size_t n);
  const TVComResponse& Record() const { return record_; }
  // Skipping bytes after a record of an unknown kind.
  bool Searching() const { return searching_; }

 private:
  // Drops bytes from the front, beginning at `from`, until what is left could begin a record.
  void SkipFrom(size_t from);

  TVComResponse bytes_{};
  size_t size_ = 0;
  TVComResponse record_{};
  bool searching_ = false;
};

// ---- The multicast call datagram ----
//
// 40 bytes, integers little-endian: "NUMBER", AdaptorIndex (4), Year (2, low 16 bits), Month,
// Day, DayOfWeek, Hour, Minute, NumType (1 each, low 8 bits, so -1 is 255), Number (21 bytes:
// at most 20 bytes of text, zero-filled; byte 38 is always 0), checksum (sum of bytes 0..38
// modulo 256).
inline constexpr size_t kCallDatagramSize = 40;
inline constexpr size_t kCallDatagramNumberOffset = 18;
inline constexpr size_t kCallDatagramNumberChars = 20;
inline constexpr size_t kCallDatagramChecksumOffset = 39;
using TCallDatagram = std::array<uint8_t, kCallDatagramSize>;

TCallDatagram BuildCallDatagram(const INumberDisplayData& record);
// The sum of bytes 0..38 modulo 256.
uint8_t CallDatagramChecksum(const uint8_t* bytes);
// What receivers accept: exactly 40 bytes, "NUMBER" at the start, a matching checksum.
bool IsCallDatagram(const uint8_t* bytes, size_t length);
// The call of an accepted datagram. Every value is read unsigned: a -1 of the sender arrives
// as 255 (65535 for the year).
PNumberDisplayData DecodeCallDatagram(const uint8_t* bytes);

}  // namespace rv
