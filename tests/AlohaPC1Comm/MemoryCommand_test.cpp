/*
 * Runs ReadMemory and WriteMemory against an emulated adapter and checks both ends of the
 * exchange: the frames the adapter received, and the packet, error code or trace lines the caller
 * got back. The usual path is to set the adapter's answer, open the line, issue the command, then
 * compare. OpenLine clears the log after opening, so a test that calls it sees traces from the
 * command onward. The watch thread writes to the same log, which matters when the line changes
 * state in the middle of a command.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "AlohaPC1Comm/LineFixture.h"

namespace rv {
namespace {

using TAnswer = TEmulatedAlohaPC1::TAnswer;
using Bytes = std::vector<uint8_t>;

// A read frame is 02, 4D, two ASCII digits and 03. Entry 1 is the one stored here, so it alone
// returns the stored packet.
TEST_F(LineTest, ReadMemorySendsTheEntryAsTwoDigitsAndReturnsTheAnswer) {
  const auto stored = TEmulatedAlohaPC1::MakePacket("123041530", "P");
  adapter->SetEntry(1, stored);
  OpenLine();
  struct TRow {
    int entry;
    Bytes command;
  };
  // The digits are the last two decimal ones of the 8-bit entry: 123 goes out as "23" (32 33), and
  // 256 becomes 0 in the cast below and goes out as "00" (30 30).
  const TRow rows[] = {
      {1, {0x02, 0x4D, 0x30, 0x31, 0x03}},
      {30, {0x02, 0x4D, 0x33, 0x30, 0x03}},
      {123, {0x02, 0x4D, 0x32, 0x33, 0x03}},
      {256, {0x02, 0x4D, 0x30, 0x30, 0x03}},  // cut to its low 8 bits
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    TPhoneNumberPacket got{};
    comm->ReadMemory(static_cast<uint8_t>(row.entry), got);
    EXPECT_EQ(adapter->Frames().back(), row.command);
    // For an entry that was never set, the emulated adapter answers with a packet of nines and an
    // empty number.
    const auto expected = row.entry == 1 ? stored : TEmulatedAlohaPC1::MakePacket("999999999", "");
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);
  }
  EXPECT_TRUE(adapter->Rts());  // asserted again while idle
}

TEST_F(LineTest, ReadMemoryTracesEachStepInOrder) {
  OpenLine();
  TPhoneNumberPacket got{};
  comm->ReadMemory(1, got);
  // The whole log is compared, so an added, missing or reordered trace fails. RTS is traced off
  // before the command is sent and on again before the answer is read.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "trace:***アロハPC1メモリ読み出し開始***",
                             "trace:RTSをOFFにします。",
                             "trace:メモリ読み出しコマンド送信",
                             "trace:RTSをONにします。",
                             "trace:受信キューから電話番号パケットの読み込み",
                             "trace:***アロハPC1メモリ読み出し終了***",
                         }));
}

// The text field is always 20 bytes: longer text is cut, shorter text is padded with spaces, and
// empty text becomes 20 spaces.
TEST_F(LineTest, WriteMemorySendsTwentyBytesOfTextAndWaitsForAck) {
  OpenLine();
  struct TRow {
    std::string text;
    std::string sent;
  };
  const TRow rows[] = {
      {"0123456789012345678901234", "01234567890123456789"},
      {"", std::string(20, ' ')},
      {"0312345678", "0312345678          "},
      // 18 digits and a three-byte character end at byte 21: the character is left out whole.
      {"012345678901234567あ", "012345678901234567  "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    comm->WriteMemory(row.text);
    // The literal is split after \x02 because a hex escape takes in every hex digit that follows:
    // "\x02D" would be the single byte 2D.
    const std::string frame =
        "\x02"
        "D" +
        row.sent + "\x03";
    const Bytes expected(frame.begin(), frame.end());
    EXPECT_EQ(adapter->Frames().back(), expected);
    EXPECT_EQ(adapter->LastWrittenText(), row.sent);
  }
  // The adapter's one-byte answers have been consumed, so none is left to be taken for the start
  // of a later packet.
  EXPECT_EQ(adapter->HostQueueCount(), 0u);
  EXPECT_TRUE(log.Has("trace:受信キューからACK/NAKの読み込み"));
  EXPECT_EQ(log.Lines().back(), "trace:***アロハPC1メモリ書き出し終了***");
}

// Each failing exchange: its code, the trace line just before the closing line, and the state
// of the line afterwards.
TEST_F(LineTest, MemoryCommandFailuresRaiseTheirCodes) {
  struct TRow {
    const char* name;
    bool write;
    std::function<void(TEmulatedAlohaPC1&)> setup;  // before Open
    int32_t code;
    std::string lastTrace;
  };
  // The queue sizes in the traces follow from the frames. A stuck read leaves 5 bytes unsent (02,
  // 4D, two digits, 03) and a stuck write leaves 23 (02, 44, 20 bytes of text, 03). Reads fail
  // with 0x03xx and writes with 0x04xx, while both share 0x0901 for CTS being off.
  const TRow rows[] = {
      {"read, no answer", false, [](auto& a) { a.SetAnswer(TAnswer::None); }, 0x0302,
       "受信タイムアウトまたは受信データ異常発生（InQueSize=0）"},
      {"read, short answer", false, [](auto& a) { a.SetAnswer(TAnswer::Short); }, 0x0302,
       "受信タイムアウトまたは受信データ異常発生（InQueSize=20）"},
      {"read, transmit stuck", false, [](auto& a) { a.SetTransmitStuck(true); }, 0x0301,
       "送信タイムアウト発生（OutQueSize=5）"},
      {"read, CTS off", false, [](auto&) {}, 0x0901, "CTSがOFFのためメモリ読み出しできません。"},
      {"write, no answer", true, [](auto& a) { a.SetAnswer(TAnswer::None); }, 0x0402,
       "受信タイムアウトまたは受信データ異常発生（InQueSize=0）"},
      {"write, refused", true, [](auto& a) { a.SetAnswer(TAnswer::Refuse); }, 0x0403,
       "受信キューからACK/NAKの読み込み"},
      {"write, transmit stuck", true, [](auto& a) { a.SetTransmitStuck(true); }, 0x0401,
       "送信タイムアウト発生（OutQueSize=23）"},
      {"write, CTS off", true, [](auto&) {}, 0x0901, "CTSがOFFのためメモリ書き出しできません。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new line for each row keeps a stuck transmitter or a changed answer from carrying over
    // into the next case.
    TRowLine fresh;
    auto& line = fresh.line;
    auto& rowLog = fresh.log;
    auto& c = fresh.comm;
    // The expected code also selects the CTS state, which is why the two "CTS off" rows have an
    // empty setup.
    line->SetCts(row.code != 0x0901);
    row.setup(*line);
    c.Open();
    // Both counts are taken after Open, so what opening does to the line is not credited to the
    // command.
    const int purges = line->PurgeCount();
    const size_t frames = line->Frames().size();
    TPhoneNumberPacket got{};
    int32_t code = CodeOf([&] { row.write ? c.WriteMemory("0312345678") : c.ReadMemory(1, got); });
    EXPECT_EQ(code, row.code);
    auto traces = rowLog.Of("trace:");
    // Stops the test here when there are too few traces, since size() - 2 is unsigned and would
    // wrap to a huge index.
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces[traces.size() - 2], row.lastTrace);
    EXPECT_EQ(traces.back(), row.write ? "***アロハPC1メモリ書き出し終了***"
                                       : "***アロハPC1メモリ読み出し終了***");
    EXPECT_GT(line->PurgeCount(), purges);  // purged at the start of every command
    if (row.code == 0x0901) {
      EXPECT_EQ(line->Frames().size(), frames);  // nothing sent
    }
    if (row.code == 0x0403) {
      EXPECT_EQ(line->HostQueueCount(), 0u);  // the refusal was read
    }
    // A failed command gives up its busy state but leaves the port open, so the caller can try
    // again without reopening.
    EXPECT_FALSE(c.Busy());
    EXPECT_TRUE(c.Active());
  }
}

// Without OpenLine the component is still closed. Both commands must fail before they touch the
// device or trace anything, and the system error stays 0 because no system call failed.
TEST_F(LineTest, MemoryCommandsOnAClosedLineLeaveThePortAlone) {
  TPhoneNumberPacket got{};
  try {
    comm->ReadMemory(1, got);
    FAIL() << "no exception";
  } catch (const EAlohaPC1CommError& e) {
    EXPECT_EQ(e.ErrorCode(), 0x0120);
    EXPECT_STREQ(e.what(), "ポートはオープンしていません。");
    EXPECT_EQ(e.Win32ErrCode(), 0u);
  }
  EXPECT_EQ(CodeOf([&] { comm->WriteMemory("1"); }), 0x0120);
  EXPECT_EQ(adapter->OpenCount(), 0);
  EXPECT_TRUE(adapter->Frames().empty());
  EXPECT_TRUE(log.Lines().empty());
}

// CTS changes in the middle of the read, so the watch thread logs between the command's own
// traces. Where its lines land is not fixed, so the command's six known lines are filtered out and
// the rest is judged alone.
TEST_F(LineTest, CtsChangesDuringAMemoryReadAreOnlyTraced) {
  OpenLine();
  adapter->SetAnswer(TAnswer::CtsGlitch);
  TPhoneNumberPacket got{};
  comm->ReadMemory(1, got);
  const std::vector<std::string> own = {"***アロハPC1メモリ読み出し開始***",
                                        "RTSをOFFにします。",
                                        "メモリ読み出しコマンド送信",
                                        "RTSをONにします。",
                                        "受信キューから電話番号パケットの読み込み",
                                        "***アロハPC1メモリ読み出し終了***"};
  std::vector<std::string> watch;
  for (const auto& t : log.Of("trace:")) {
    if (std::find(own.begin(), own.end(), t) == own.end())
      watch.push_back(t);
  }
  // One or two passes of the watch thread (the two changes may come as one event).
  ASSERT_FALSE(watch.empty());
  // A pass of the watch thread leaves a pair of lines, the change and then the note that a memory
  // command is running, so the count must be even.
  ASSERT_EQ(watch.size() % 2, 0u);
  for (size_t i = 0; i < watch.size(); i += 2) {
    EXPECT_TRUE(watch[i] == "***ＣＴＳオン***" || watch[i] == "***ＣＴＳオフ***") << watch[i];
    EXPECT_EQ(watch[i + 1], "メモリ読み出し、またはメモリ書き出し実行中");
  }
  EXPECT_TRUE(log.Of("detect:").empty());
}

}  // namespace
}  // namespace rv
