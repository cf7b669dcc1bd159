#pragma once

// What a caller-ID modem says on its serial line, taken apart without any I/O: the lines of its
// output, the caller-ID block it prints between rings ("DATE = 0321", "TIME = 1405",
// "NMBR = 0312345678", "NAME = ...", "MESG = ..."), its result codes, and the rule that turns
// rings without a block into one call per ring cycle. Everything here is total over any bytes:
// lines are bounded, a line that is too long or not understood is reported, never kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/NumberDisplayData.h"
#include "platform/Clock.h"

namespace rv {

// The fields of one caller-ID block as the modem printed them (blanks around the value removed).
struct TModemCallerId {
  std::optional<std::string> Date;  // "MMDD"
  std::optional<std::string> Time;  // "HHMM"
  std::optional<std::string> Number;
  std::optional<std::string> Name;
  std::optional<std::string> Message;

  bool operator==(const TModemCallerId&) const = default;
};

// One thing the modem said.
struct TModemEvent {
  enum class EKind {
    Ok,       // "OK"
    Error,    // "ERROR"
    Ring,     // "RING"
    Block,    // a caller-ID block is complete (Block holds it)
    Garbage,  // a line of text that is none of the above (Text holds its first bytes)
  };
  EKind Kind = EKind::Garbage;
  TModemCallerId Block;
  std::string Text;
};

// Splits the modem's output into lines (CR, LF or both end a line) and gathers caller-ID fields
// into blocks. A block ends at the first line that is not a field (a RING, a result code,
// garbage), when a field repeats one the block already has (the next block has begun), or when
// the owner says the line went quiet (Flush). Ignored: empty lines, NUL bytes, the modem's echo
// of a command (a line beginning with "AT"), and the result codes of a call being dialled or
// answered (CONNECT, NO CARRIER, BUSY, NO DIALTONE, NO ANSWER), which say nothing about callers.
//
// Owner thread only (no locks).
class TModemLineReader {
 public:
  // Longest line kept; the rest of a longer one is dropped and the line counts as garbage.
  static constexpr size_t kMaxLine = 256;
  // Longest text of a garbage event.
  static constexpr size_t kMaxGarbageText = 40;

  // Appends what the bytes complete to `events`.
  void Feed(std::string_view bytes, std::vector<TModemEvent>& events);
  // The line has been quiet: a block in progress is complete. True when one was appended.
  bool Flush(std::vector<TModemEvent>& events);
  // Fields wait for the end of their block.
  bool BlockPending() const { return blockFields_ != 0; }
  // Forgets a partial line and a partial block (the device was opened again).
  void Reset();

 private:
  void EndLine(std::vector<TModemEvent>& events);
  void EndBlock(std::vector<TModemEvent>& events);

  std::string line_;
  bool overlong_ = false;
  TModemCallerId block_;
  unsigned blockFields_ = 0;  // bit per field present in block_
};

// Rings and blocks in time, for a line that rings without caller ID: the first RING of a cycle
// opens it, and a cycle ends once the line has been quiet (no RING, no block) for longer than the
// pause between two rings. A cycle in which no block arrived gets one call without a number: at
// its second RING (a block comes before the first ring or between the first two, so by then none
// is coming), or at its end if it rang once.
//
// Ticks are those of the owner's clock. Owner thread only.
class TModemRingCycle {
 public:
  // Longer than the longest pause between two rings of the cadences in use (four seconds).
  static constexpr uint32_t kCycleEndMs = 8000;

  // A RING at `tick`; true when the call without a number is due now.
  bool Ring(uint32_t tick);
  // A block arrived at `tick`: this cycle (one that opens now, for a block before the first ring)
  // has its call.
  void Block(uint32_t tick);
  // The tick at which the open cycle ends; none while no cycle is open.
  std::optional<uint32_t> Deadline() const;
  // Ends the cycle if its deadline has passed at `tick`; true when the call without a number is
  // due now.
  bool Expire(uint32_t tick);
  void Reset() { *this = TModemRingCycle(); }

 private:
  bool open_ = false;
  uint32_t last_ = 0;
  int rings_ = 0;
  bool called_ = false;  // the cycle has its call (a block, or the one without a number)
};

// The number kind of the modem's NMBR value: empty = no number, "P" = withheld, "O" = out of area,
// a number (digits, an optional leading "+") = a number, the rest by the first character as the
// Japanese adapter's number field (so "C" a public phone).
NumberType ModemNumberType(std::string_view number);

// The call record of a block (null: a ring without caller ID) reported by adapter
// `adaptorIndex` at `now` (the clock's local time). The date and time come from the block where
// it has them as digits ("MMDD", "HHMM"), the year by InferYear; otherwise from `now`. The number
// is cut to 20 bytes; the block's NAME becomes the record's line name unless it only says that
// the name is withheld or unavailable ("P", "O").
PNumberDisplayData ModemCallRecord(int32_t adaptorIndex, const TModemCallerId* block,
                                   const TDateTime& now);

// The commands of a `modemInit` setting: split at ";", blanks around each removed, empty ones
// dropped.
std::vector<std::string> ModemInitCommands(std::string_view setting);

}  // namespace rv
