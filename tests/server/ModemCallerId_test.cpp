/*
 * Checks how a modem's text becomes calls, using plain strings and tick values, so no port is
 * opened and nothing waits. TModemLineReader turns bytes into events, among them rings and caller
 * ID blocks. TModemRingCycle decides when a ring that brings no block counts as a call, and
 * ModemCallRecord joins a block with the clock's time into the record of the call. The last test
 * covers the splitting of the modem's initialisation commands.
 */
#include "server/ModemCallerId.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rv {
namespace {

using namespace std::string_literals;

// What the reader makes of `bytes` fed in pieces of `piece` bytes, and a flush at the end.
std::vector<TModemEvent> Read(const std::string& bytes, size_t piece = 0) {
  TModemLineReader reader;
  std::vector<TModemEvent> events;
  // 0 means all in one piece. The step must not stay 0, or the loop would never advance; a step
  // larger than the input feeds it once.
  if (piece == 0)
    piece = bytes.size() + 1;
  for (size_t i = 0; i < bytes.size(); i += piece)
    reader.Feed(std::string_view(bytes).substr(i, piece), events);
  // A block has no closing mark of its own, so one that ends the input stays open until the flush.
  reader.Flush(events);
  return events;
}

std::string Kinds(const std::vector<TModemEvent>& events) {
  std::string s;
  for (auto& e : events) {
    // Indexed by the value of the event's kind, so the names must keep the order of that enum, and
    // a new kind needs its name here.
    static const char* const kNames[] = {"ok", "error", "ring", "block", "garbage"};
    s += std::string(s.empty() ? "" : " ") + kNames[static_cast<int>(e.Kind)];
  }
  return s;
}

TEST(ModemLineReader, BlocksInEveryLayoutGiveTheSameFields) {
  TModemCallerId full;
  full.Date = "0321";
  full.Time = "1405";
  full.Number = "0312345678";
  full.Name = "YAMADA TARO";
  // Bytes is a std::string, and the last row uses the s suffix, because that row holds NUL
  // characters at which a C string would end.
  struct TRow {
    const char* Name;
    std::string Bytes;
  } rows[] = {
      {"blanks around =",
       "DATE = 0321\r\nTIME = 1405\r\nNMBR = 0312345678\r\nNAME = YAMADA TARO\r\n"},
      {"no blanks", "DATE=0321\r\nTIME=1405\r\nNMBR=0312345678\r\nNAME=YAMADA TARO\r\n"},
      {"other order, LF only", "NMBR= 0312345678\nNAME =YAMADA TARO\nTIME=1405\nDATE=0321\n"},
      {"blank lines, NULs, lower case keys",
       "\r\n\r\ndate = 0321\r\n\0\0time = 1405\r\n\r\nnmbr = 0312345678\r\nname = YAMADA TARO\r\n"s},
  };
  for (const TRow& row : rows) {
    const std::string& bytes = row.Bytes;
    // Pieces of one and three bytes split keys, values and CR LF pairs between calls of Feed, so
    // the reader has to carry an unfinished line over.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      auto events = Read(bytes, piece);
      ASSERT_EQ(Kinds(events), "block") << row.Name << " piece " << piece;
      EXPECT_EQ(events[0].Block, full) << row.Name << " piece " << piece;
    }
  }
}

TEST(ModemLineReader, ABlockEndsAtARingAResultARepeatedFieldOrTheFlush) {
  // The second RING closes the block with number 1, so that block comes before the ring. The
  // repeated NMBR closes block 2 and opens block 3; MESG is new to block 3 and joins it, and the
  // flush in Read closes it.
  auto events = Read("RING\r\nDATE=0101\r\nNMBR=1\r\nRING\r\nNMBR=2\r\nNMBR=3\r\nMESG=0A1B\r\n");
  ASSERT_EQ(Kinds(events), "ring block ring block block");
  EXPECT_EQ(events[1].Block.Number, "1");
  EXPECT_EQ(events[3].Block.Number, "2");
  EXPECT_EQ(events[4].Block.Number, "3");
  EXPECT_EQ(events[4].Block.Message, "0A1B");

  TModemLineReader reader;
  std::vector<TModemEvent> partial;
  // The NMBR line is complete and opens a block, while NAME=X still lacks its line end. Nothing is
  // reported yet, and the line end fed next completes the name.
  reader.Feed("NMBR=5\r\nNAME=X", partial);
  EXPECT_TRUE(partial.empty());
  EXPECT_TRUE(reader.BlockPending());
  reader.Feed("\r\n", partial);
  ASSERT_TRUE(reader.Flush(partial));
  EXPECT_EQ(partial[0].Block.Name, "X");
  // The first flush handed the block over, so there is nothing left and the result is false.
  EXPECT_FALSE(reader.Flush(partial));
}

TEST(ModemLineReader, ResultsEchoAndNoiseAreToldApartFromGarbage) {
  auto events = Read(
      "AT+VCID=1\r\r\nOK\r\nERROR\r\nNO CARRIER\r\nCONNECT 9600\r\nBUSY\r\nRINGING\r\n"
      "DDN_NMBR=5551234\r\n\x01\x02garbage\r\n" +
      std::string(1000, 'x') + "\r\nOK\r\n");
  // The echoed command, NO CARRIER, CONNECT 9600 and BUSY leave no event. RINGING must not pass
  // for RING and comes as garbage with its text. The line of 1000 characters is cut to
  // kMaxGarbageText, and the OK after it is still recognised.
  ASSERT_EQ(Kinds(events), "ok error garbage garbage garbage ok");
  EXPECT_EQ(events[2].Text, "RINGING");
  EXPECT_EQ(events[4].Text.size(), TModemLineReader::kMaxGarbageText);
}

TEST(ModemRingCycle, RingsWithoutABlockGiveOneCallPerCycle) {
  const uint32_t gap = 6000;  // a ring every six seconds
  TModemRingCycle c;
  // Three rings: the call at the second.
  EXPECT_FALSE(c.Ring(1000));
  // The first ring only opens the cycle and leaves time for a block. The second ring without one
  // gives the call, and the third must not give another.
  EXPECT_TRUE(c.Ring(1000 + gap));
  EXPECT_FALSE(c.Ring(1000 + 2 * gap));
  // The end is exclusive: exactly kCycleEndMs after the last ring the cycle still runs, and one
  // millisecond later it is over. Expire returns false both times because the call was already
  // given at the second ring.
  EXPECT_FALSE(c.Expire(1000 + 2 * gap + TModemRingCycle::kCycleEndMs));
  EXPECT_FALSE(c.Expire(1000 + 2 * gap + TModemRingCycle::kCycleEndMs + 1));
  EXPECT_FALSE(c.Deadline());
  // One ring: the call when the cycle ends.
  const uint32_t t = 100000;
  EXPECT_FALSE(c.Ring(t));
  // The deadline counts from the ring and tells the caller when Expire is due; it is empty once
  // the cycle has ended.
  EXPECT_EQ(c.Deadline(), t + TModemRingCycle::kCycleEndMs);
  EXPECT_TRUE(c.Expire(t + TModemRingCycle::kCycleEndMs + 1));
  // A block after the first ring, or before it: no call of its own.
  EXPECT_FALSE(c.Ring(200000));
  c.Block(201000);
  EXPECT_FALSE(c.Ring(200000 + gap));
  EXPECT_FALSE(c.Expire(300000));
  c.Block(400000);
  EXPECT_FALSE(c.Ring(401000));
  EXPECT_FALSE(c.Ring(401000 + gap));
  EXPECT_FALSE(c.Expire(500000));
  // Across the wrap of the tick.
  EXPECT_FALSE(c.Ring(0xFFFFF000u));
  // 0xFFFFF000 is 4096 below the wrap, so 6000 later the tick reads 1904. The difference has to be
  // taken in unsigned arithmetic to come out as 6000 and keep both rings in one cycle.
  EXPECT_TRUE(c.Ring(0xFFFFF000u + gap));
}

TEST(ModemCallRecord, TheBlockDatesTheCallAndNamesTheKind) {
  const TDateTime now{2026, 12, 16, 7, 5, 9, 0, 3};  // a Wednesday
  // The wanted values in plain fields: with std::string members in this braced table, g++ 12's
  // optimiser takes them for uninitialised.
  struct TWant {
    int32_t AdaptorIndex, Year, Month, Day, DayOfWeek, Hour, Minute;
    NumberType NumType;
    const char* Number;
  };
  struct TRow {
    const char* Name;
    // An empty optional is a line the modem did not send, and "" is one sent without a value.
    // Name_ is the caller's name from the block, while Name labels the row.
    std::optional<std::string> Date, Time, Number, Name_;
    TWant Want;
    const char* LineName;
  } rows[] = {
      {"full",
       "1215",
       "2359",
       "0312345678",
       "YAMADA",
       {0, 2026, 12, 15, 2, 23, 59, ntValidNumber, "0312345678"},
       "YAMADA"},
      {"next year",
       "0321",
       "1405",
       "+15551234567",
       {},
       {0, 2027, 3, 21, 0, 14, 5, ntValidNumber, "+15551234567"},
       ""},
      {"withheld", "1216", "0700", "P", "P", {0, 2026, 12, 16, 3, 7, 0, ntUnnotify, "P"}, ""},
      {"out of area", {}, {}, "O", "O", {0, 2026, 12, 16, 3, 7, 5, ntOutOfRange, "O"}, ""},
      {"empty number", "1216", {}, "", {}, {0, 2026, 12, 16, 3, 7, 5, ntNoNumber, ""}, ""},
      {"no number line",
       {},
       "0001",
       {},
       "SUZUKI",
       {0, 2026, 12, 16, 3, 0, 1, ntNoNumber, ""},
       "SUZUKI"},
      {"date fits no year",
       "0230",
       "12x4",
       "C",
       {},
       {0, -1, 2, 30, 3, 7, 5, ntPublicPhone, "C"},
       ""},
      {"odd date text", "12-15", "1", "abc", {}, {0, 2026, 12, 16, 3, 7, 5, ntError, "abc"}, ""},
      {"long number",
       {},
       {},
       "123456789012345678901234",
       {},
       {0, 2026, 12, 16, 3, 7, 5, ntValidNumber, "12345678901234567890"},
       ""},
  };
  // A block has no year, so the clock's date decides it: on 16 December 2026, 0321 becomes March
  // 2027, 95 days ahead, not March 2026, 270 days back. 0230 exists in no year, so the year is -1
  // while month and day are kept and the weekday is the clock's. A date or time that cannot be
  // read, such as "12-15" or "12x4", gives way to the clock's. A 24-digit number is cut to 20.
  for (const TRow& row : rows) {
    TModemCallerId block;
    block.Date = row.Date;
    block.Time = row.Time;
    block.Number = row.Number;
    block.Name = row.Name_;
    auto record = ModemCallRecord(0, &block, now);
    const TWant& w = row.Want;
    EXPECT_EQ(ValuesOf(*record),
              (TNumberDisplayValues{w.AdaptorIndex, w.Year, w.Month, w.Day, w.DayOfWeek, w.Hour,
                                    w.Minute, w.NumType, w.Number}))
        << row.Name;
    // A name of "P" or "O" gives an empty line name, as it marks a missing name and is not one.
    EXPECT_EQ(record->LineName(), row.LineName) << row.Name;
  }
  // A ring without caller ID: the clock's date and time, and no number.
  auto ring = ModemCallRecord(2, nullptr, now);
  EXPECT_EQ(ValuesOf(*ring), (TNumberDisplayValues{2, 2026, 12, 16, 3, 7, 5, ntNoNumber, ""}));
}

TEST(ModemInitCommands, SplitsAtSemicolonsAndDropsEmptyOnes) {
  // Blanks around a command are trimmed and the order is kept, since the commands are meant to be
  // sent in turn.
  EXPECT_EQ(ModemInitCommands(" ATZ ; AT+VCID=1;;  ;AT&K0 "),
            (std::vector<std::string>{"ATZ", "AT+VCID=1", "AT&K0"}));
  EXPECT_TRUE(ModemInitCommands(" ; ").empty());
}

}  // namespace
}  // namespace rv
