#include "common/CallPackets.h"

#include <cstring>

#include "common/TextUtil.h"
#include "platform/TextCodec.h"

namespace rv {
namespace {

constexpr char kDatagramMagic[] = "NUMBER";
constexpr size_t kDatagramMagicSize = 6;

void PutTwoDigits(uint8_t* at, int value) {
  // Brings any value into 0 to 99 so that both characters are digits: 2024 gives "24" and -5 gives
  // "95".
  value = ((value % 100) + 100) % 100;
  at[0] = static_cast<uint8_t>('0' + value / 10);
  at[1] = static_cast<uint8_t>('0' + value % 10);
}

// Lowest byte first: 0x1234 in two bytes is stored as 34 12. Higher bytes that do not fit are
// dropped.
void PutLe(uint8_t* at, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i)
    at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe(const uint8_t* at, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i)
    value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

// The length of a field up to its first zero byte.
size_t FieldLength(const uint8_t* field, size_t size) {
  size_t len = 0;
  // The size is tested before the byte is read, so a completely filled field without a zero is not
  // overrun.
  while (len < size && field[len] != 0)
    ++len;
  return len;
}

TCallPacket BlankPacket() {
  TCallPacket p;
  p.fill(' ');
  p.front() = callpacket::kStx;
  p.back() = callpacket::kEtx;
  return p;
}

}  // namespace

// 0 = Sunday .. 6 = Saturday, from the civil date.
int WeekdayOf(int y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  // 2024-03-01 gives era 5, yoe 24 and doy 0, so days is 19783 and the result is 5, a Friday.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy =
      (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;  // from 1970-01-01
  long long w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// ---- call packet ----

TCallPacket BuildCallPacket(const std::string& number, const TDateTime& when) {
  using namespace callpacket;
  TCallPacket p = BlankPacket();
  PutTwoDigits(&p[kMonthOffset], when.Month);
  PutTwoDigits(&p[kDayOffset], when.Day);
  p[kWeekdayOffset] = static_cast<uint8_t>('0' + WeekdayOf(when.Year, when.Month, when.Day));
  PutTwoDigits(&p[kHourOffset], when.Hour);
  PutTwoDigits(&p[kMinuteOffset], when.Minute);
  // A shorter number leaves the blanks behind it in place, and PacketNumber strips them again.
  std::memcpy(&p[kNumberOffset], number.data(), Utf8CutLength(number, kNumberSize));
  return p;
}

TCallPacket BuildEmptyPacket() {
  TCallPacket p = BlankPacket();
  std::memcpy(&p[1], callpacket::kEmptyMark.data(), callpacket::kEmptyMark.size());
  return p;
}

// Compares only the mark behind the first byte; the framing bytes are not examined.
bool IsEmptyPacket(const uint8_t* packet31) {
  return std::memcmp(packet31 + 1, callpacket::kEmptyMark.data(), callpacket::kEmptyMark.size()) ==
         0;
}

std::string PacketNumber(const uint8_t* packet31) {
  const uint8_t* field = packet31 + callpacket::kNumberOffset;
  size_t len = FieldLength(field, callpacket::kNumberSize);
  // Trailing blanks and control characters go.
  while (len > 0 && field[len - 1] <= ' ')
    --len;
  return std::string(reinterpret_cast<const char*>(field), len);
}

// ---- simulator link ----

TVComRequest BuildMemoryReadRequest(int32_t entry) {
  TVComRequest r{};
  r[0] = vcomlink::kMemoryRead;
  // The cast keeps the bit pattern, so a negative entry comes back unchanged from RequestEntry.
  PutLe(&r[1], static_cast<uint32_t>(entry), 4);
  return r;
}

TVComRequest BuildMemoryWriteRequest(const std::string& text) {
  TVComRequest r;
  r.fill(' ');
  r[0] = vcomlink::kMemoryWrite;
  // A longer text is cut at 20 bytes, but never inside a UTF-8 sequence.
  std::memcpy(&r[1], text.data(), Utf8CutLength(text, vcomlink::kWriteTextSize));
  return r;
}

int32_t RequestEntry(const uint8_t* request) {
  return static_cast<int32_t>(GetLe(request + 1, 4));
}

std::string RequestText(const uint8_t* request) {
  const uint8_t* text = request + 1;
  return Trim(std::string_view(reinterpret_cast<const char*>(text),
                               FieldLength(text, vcomlink::kWriteTextSize)));
}

TVComResponse BuildVComResponse(uint8_t kind, const TCallPacket& packet) {
  TVComResponse r;
  r[0] = kind;
  std::memcpy(&r[1], packet.data(), packet.size());
  return r;
}

namespace {

bool IsResponseKind(uint8_t kind) {
  return kind == vcomlink::kMemoryRead || kind == vcomlink::kIncomingCall;
}

// The `have` bytes at r could be the start of a record: a known kind, STX after it, ETX last.
bool CouldBeginResponse(const uint8_t* r, size_t have) {
  // Bytes that have not arrived are not tested, so a lone kind byte at the end of the buffer is
  // kept as a possible start.
  return (have < 1 || IsResponseKind(r[0])) && (have < 2 || r[1] == callpacket::kStx) &&
         (have < vcomlink::kResponseSize || r[vcomlink::kResponseSize - 1] == callpacket::kEtx);
}

}  // namespace

// Accounts for n newly received bytes and reports whether they complete a record. While searching,
// garbage at the front is dropped first, so a full buffer then already has valid framing.
TVComResponseAssembler::EResult TVComResponseAssembler::Added(size_t n) {
  size_ += n < Wanted() ? n : Wanted();
  if (searching_)
    SkipFrom(0);
  if (size_ < bytes_.size())
    return EResult::kIncomplete;
  // The copy leaves bytes_ free to collect the next record while the caller uses this one.
  record_ = bytes_;
  size_ = 0;
  // For an aligned record the kind byte alone decides; STX and ETX are tested only while
  // searching.
  if (IsResponseKind(record_[0])) {
    searching_ = false;
    return EResult::kRecord;
  }
  // Only an aligned record gets here: while searching, a whole record is one that could begin.
  searching_ = true;
  // The rejected bytes are put back and searched from index 1, since a real record may begin
  // inside them. What remains counts towards the next record.
  size_ = bytes_.size();
  SkipFrom(1);
  return EResult::kUnknown;
}

// Moves the first possible record start at or after `from` to the front. With two garbage bytes
// before a kind and STX, start becomes 2; if nothing fits, the buffer ends up empty.
void TVComResponseAssembler::SkipFrom(size_t from) {
  size_t start = from;
  while (start < size_ && !CouldBeginResponse(bytes_.data() + start, size_ - start))
    ++start;
  std::memmove(bytes_.data(), bytes_.data() + start, size_ - start);
  size_ -= start;
}

// ---- call datagram ----

uint8_t CallDatagramChecksum(const uint8_t* bytes) {
  unsigned sum = 0;
  for (size_t i = 0; i < kCallDatagramChecksumOffset; ++i)
    sum += bytes[i];
  // Only the low byte is kept: a sum of 300 gives 44.
  return static_cast<uint8_t>(sum & 0xFF);
}

TCallDatagram BuildCallDatagram(const INumberDisplayData& record) {
  TCallDatagram d{};
  std::memcpy(d.data(), kDatagramMagic, kDatagramMagicSize);
  PutLe(&d[6], static_cast<uint32_t>(record.AdaptorIndex()), 4);
  PutLe(&d[10], static_cast<uint16_t>(record.Year()), 2);
  d[12] = static_cast<uint8_t>(record.Month());
  d[13] = static_cast<uint8_t>(record.Day());
  d[14] = static_cast<uint8_t>(record.DayOfWeek());
  d[15] = static_cast<uint8_t>(record.Hour());
  d[16] = static_cast<uint8_t>(record.Minute());
  d[17] = static_cast<uint8_t>(record.NumType());
  // The field is zero already; at most 20 bytes of the text go in, so byte 38 stays 0. A
  // longer text is cut between characters, so receivers never get half a UTF-8 sequence.
  std::string number = record.Number();
  size_t n = Utf8CutLength(number, kCallDatagramNumberChars);
  std::memcpy(d.data() + kCallDatagramNumberOffset, number.data(), n);
  // Has to come last, because it covers every byte before it.
  d[kCallDatagramChecksumOffset] = CallDatagramChecksum(d.data());
  return d;
}

bool IsCallDatagram(const uint8_t* bytes, size_t length) {
  // The exact size is required before any byte is read, which keeps the fixed offsets below in
  // bounds.
  if (bytes == nullptr || length != kCallDatagramSize)
    return false;
  if (std::memcmp(bytes, kDatagramMagic, kDatagramMagicSize) != 0)
    return false;
  return CallDatagramChecksum(bytes) == bytes[kCallDatagramChecksumOffset];
}

// Checks nothing itself: `bytes` must hold a full datagram, as confirmed by IsCallDatagram.
PNumberDisplayData DecodeCallDatagram(const uint8_t* bytes) {
  TNumberDisplayValues v;
  v.AdaptorIndex = static_cast<int32_t>(GetLe(bytes + 6, 4));
  v.Year = static_cast<int32_t>(GetLe(bytes + 10, 2));
  v.Month = bytes[12];
  v.Day = bytes[13];
  v.DayOfWeek = bytes[14];
  v.Hour = bytes[15];
  v.Minute = bytes[16];
  v.NumType = static_cast<NumberType>(bytes[17]);
  const uint8_t* number = bytes + kCallDatagramNumberOffset;
  v.Number.assign(reinterpret_cast<const char*>(number),
                  FieldLength(number, kCallDatagramChecksumOffset - kCallDatagramNumberOffset));
  return MakeNumberDisplayData(std::move(v));
}

}  // namespace rv
