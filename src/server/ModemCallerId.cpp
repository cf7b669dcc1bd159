/*
 * Turns a modem's raw output into events and call records. TModemLineReader builds lines, gathers
 * fields into a block and appends events to the caller's vector. TModemRingCycle works on ticks
 * alone and decides when rings without a block amount to a call. ModemCallRecord makes the record
 * from a block, or from the clock when there is none. These pieces do not call one another: the
 * owner carries events from the reader to the other two and supplies the time.
 */
#include "server/ModemCallerId.h"

#include <array>

#include "common/CallPackets.h"
#include "common/TextUtil.h"
#include "platform/TextCodec.h"

namespace rv {
namespace {

// The number field of a record holds at most 20 bytes, as the adapters deliver it.
constexpr size_t kMaxNumber = 20;
// A name from the line longer than this is cut (modems print at most 15 characters).
constexpr size_t kMaxName = 64;

// Powers of two, so that blockFields_ can hold any set of fields in one number.
enum : unsigned { kDate = 1, kTime = 2, kNumber = 4, kName = 8, kMessage = 16 };

// The member pointer lets a single loop in EndLine store whichever field the key names.
struct TFieldKey {
  std::string_view Key;
  unsigned Bit;
  std::optional<std::string> TModemCallerId::*Field;
};

constexpr std::array<TFieldKey, 5> kFields{{
    {"DATE", kDate, &TModemCallerId::Date},
    {"TIME", kTime, &TModemCallerId::Time},
    {"NMBR", kNumber, &TModemCallerId::Number},
    {"NAME", kName, &TModemCallerId::Name},
    {"MESG", kMessage, &TModemCallerId::Message},
}};

// Result codes of dialling and answering: nothing about a caller, and nothing wrong either.
constexpr std::array<std::string_view, 5> kCallResults{"CONNECT", "NO CARRIER", "BUSY",
                                                       "NO DIALTONE", "NO ANSWER"};

// The word must be the whole line or be followed by a blank: "CONNECT 9600" matches CONNECT,
// "CONNECTED" does not.
bool IsWord(std::string_view line, std::string_view word) {
  return StartsWithNoCase(line, word) && (line.size() == word.size() || IsBlank(line[word.size()]));
}

// Empty text is not a number, so a lone "+" fails in ModemNumberType.
bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return !text.empty();
}

}  // namespace

// The partial line lives in line_ between calls, so "RI" and then "NG\r" make one RING. With CR LF
// the LF ends an empty line, which EndLine ignores.
void TModemLineReader::Feed(std::string_view bytes, std::vector<TModemEvent>& events) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      EndLine(events);
    } else if (c == '\0') {
      // line noise between the modem's lines; never part of one
    } else if (line_.size() < kMaxLine) {
      line_.push_back(c);
    } else {
      // Reached from the 257th byte of a line on; the flag turns the whole line into garbage, even
      // if its start looks like a field.
      overlong_ = true;
    }
  }
}

void TModemLineReader::EndLine(std::vector<TModemEvent>& events) {
  // The line and its flag are taken over and cleared before any return below, so each way out
  // leaves the reader ready for the next line.
  const std::string raw = std::move(line_);
  line_.clear();
  const bool overlong = overlong_;
  overlong_ = false;
  const std::string_view line = TrimView(raw);
  if (line.empty() && !overlong)
    return;

  TModemEvent event;
  if (!overlong) {
    // A field: its key, blanks or none, "=", the value.
    const size_t eq = line.find('=');
    // Only the first "=" splits, so later ones stay in the value. A line with an unknown key, such
    // as "AT+VCID=1", falls through to the checks below.
    if (eq != std::string_view::npos) {
      const std::string_view key = TrimView(line.substr(0, eq));
      // The number the caller dialled (a line with several numbers): not the caller's.
      if (EqualsNoCase(key, "DDN_NMBR"))
        return;
      for (const TFieldKey& f : kFields) {
        if (!EqualsNoCase(key, f.Key))
          continue;
        // EndBlock empties block_ and blockFields_, so the repeated field is stored as the first
        // of the new block.
        if (blockFields_ & f.Bit)
          EndBlock(events);  // the same field again: a new block
        block_.*f.Field = std::string(TrimView(line.substr(eq + 1)));
        blockFields_ |= f.Bit;
        return;
      }
    }
    if (StartsWithNoCase(line, "AT"))
      return;  // the modem's echo of a command
    for (std::string_view result : kCallResults) {
      if (IsWord(line, result))
        return;
    }
    if (EqualsNoCase(line, "OK")) {
      event.Kind = TModemEvent::EKind::Ok;
    } else if (EqualsNoCase(line, "ERROR")) {
      event.Kind = TModemEvent::EKind::Error;
    } else if (IsWord(line, "RING")) {
      event.Kind = TModemEvent::EKind::Ring;
    }
  }
  // Garbage is the event's default kind, so an overlong line and one that matched nothing both
  // arrive here.
  if (event.Kind == TModemEvent::EKind::Garbage)
    event.Text = std::string(line.substr(0, Utf8CutLength(line, kMaxGarbageText)));
  // The block goes first, so the events keep the order in which the modem spoke.
  EndBlock(events);
  events.push_back(std::move(event));
}

void TModemLineReader::EndBlock(std::vector<TModemEvent>& events) {
  if (blockFields_ == 0)
    return;
  TModemEvent event;
  event.Kind = TModemEvent::EKind::Block;
  event.Block = std::move(block_);
  // A moved-from optional still counts as set; without a fresh block, old fields would appear in
  // the next one.
  block_ = TModemCallerId();
  blockFields_ = 0;
  events.push_back(std::move(event));
}

// Completes the block only; a partly received line stays and goes on with the next Feed.
bool TModemLineReader::Flush(std::vector<TModemEvent>& events) {
  if (blockFields_ == 0)
    return false;
  EndBlock(events);
  return true;
}

void TModemLineReader::Reset() {
  line_.clear();
  overlong_ = false;
  block_ = TModemCallerId();
  blockFields_ = 0;
}

// --- TModemRingCycle ---

bool TModemRingCycle::Ring(uint32_t tick) {
  // The result is dropped here, so the owner must call Expire itself when Deadline comes, or the
  // call due for a single ring is not reported.
  Expire(tick);  // a ring after a long silence begins a new cycle
  if (!open_) {
    open_ = true;
    rings_ = 0;
    called_ = false;
  }
  last_ = tick;
  ++rings_;
  // Rings at ticks 0, 3000 and 6000 return false, true, false: called_ limits a cycle to one call.
  if (rings_ >= 2 && !called_) {
    called_ = true;
    return true;
  }
  return false;
}

void TModemRingCycle::Block(uint32_t tick) {
  Expire(tick);
  if (!open_) {
    open_ = true;
    rings_ = 0;
  }
  // Also when the block opens the cycle, so the rings that follow do not report a second call.
  called_ = true;
  last_ = tick;
}

std::optional<uint32_t> TModemRingCycle::Deadline() const {
  if (!open_)
    return std::nullopt;
  return last_ + kCycleEndMs;
}

// The limit itself still belongs to the cycle: with last_ at 1000 it stands at tick 9000 and ends
// at 9001.
bool TModemRingCycle::Expire(uint32_t tick) {
  if (!open_ || TickDiff(tick, last_) <= kCycleEndMs)
    return false;
  open_ = false;
  // Two rings already got their call from Ring, so this is true only for a cycle that rang once
  // without a block.
  return rings_ >= 1 && !called_;
}

// --- the record ---

NumberType ModemNumberType(std::string_view number) {
  // Must come first, because front() below needs at least one character.
  if (number.empty())
    return ntNoNumber;
  if (number == "P" || number == "p")
    return ntUnnotify;
  if (number == "O" || number == "o")
    return ntOutOfRange;
  if (AllDigits(number.front() == '+' ? number.substr(1) : number))
    return ntValidNumber;
  return NumberTypeOf(number.front());
}

PNumberDisplayData ModemCallRecord(int32_t adaptorIndex, const TModemCallerId* block,
                                   const TDateTime& now) {
  // Filled from the clock first; the block then replaces only what it holds in usable form.
  TNumberDisplayValues v;
  v.AdaptorIndex = adaptorIndex;
  v.Year = now.Year;
  v.Month = now.Month;
  v.Day = now.Day;
  v.DayOfWeek = now.DayOfWeek;
  v.Hour = now.Hour;
  v.Minute = now.Minute;
  v.NumType = ntNoNumber;
  std::string lineName;
  if (block) {
    // "0321" gives month 3 and day 21; "321" or "03/21" leaves the clock's date. The time below is
    // judged separately, so a record may mix the block's date with the clock's time.
    if (block->Date && block->Date->size() == 4 && AllDigits(*block->Date)) {
      const std::string& d = *block->Date;
      v.Month = TwoDigitValue(d[0], d[1]);
      v.Day = TwoDigitValue(d[2], d[3]);
      v.Year = InferYear(v.Month, v.Day, now);
      // A date that fits no year keeps today's weekday: the record has no better one.
      if (v.Year != -1)
        v.DayOfWeek = WeekdayOf(v.Year, v.Month, v.Day);
    }
    if (block->Time && block->Time->size() == 4 && AllDigits(*block->Time)) {
      const std::string& t = *block->Time;
      v.Hour = TwoDigitValue(t[0], t[1]);
      v.Minute = TwoDigitValue(t[2], t[3]);
    }
    if (block->Number) {
      const std::string& n = *block->Number;
      v.Number = n.substr(0, Utf8CutLength(n, kMaxNumber));
      // An empty NMBR value ends as ntNoNumber, the same as a missing one.
      v.NumType = ModemNumberType(v.Number);
    }
    if (block->Name && *block->Name != "P" && *block->Name != "O")
      lineName = block->Name->substr(0, Utf8CutLength(*block->Name, kMaxName));
  }
  return MakeNumberDisplayData(std::move(v), std::move(lineName));
}

// "ATZ; ;AT+VCID=1" gives "ATZ" and "AT+VCID=1". After a trailing ";" start equals the length,
// where substr still works and yields an empty part, which is dropped.
std::vector<std::string> ModemInitCommands(std::string_view setting) {
  std::vector<std::string> commands;
  size_t start = 0;
  for (;;) {
    size_t end = setting.find(';', start);
    std::string_view part =
        TrimView(setting.substr(start, end == std::string_view::npos ? end : end - start));
    if (!part.empty())
      commands.emplace_back(part);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return commands;
}

}  // namespace rv
