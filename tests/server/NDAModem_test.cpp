// The modem adapter against an emulated modem on a pseudo-terminal, through the real termios
// device.
#include "server/NDAModem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "server/AdaptorTestSupport.h"
#include "server/ModemCallerId.h"
#include "support/EmulatedModem.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv {
namespace {

using namespace std::string_literals;
using test::TEmulatedModem;
using test::TRecordingAdaptorListener;

class NDAModemTest : public ::testing::Test {
 protected:
  NDAModemTest() { adaptor_.SetPortName(modem_.Path()); }

  std::vector<PNumberDisplayData> Calls() {
    std::vector<PNumberDisplayData> calls;
    for (auto& e : listener_.OfKind("call"))
      calls.push_back(e.Data);
    return calls;
  }
  // A ring, once the adapter has read it (so that a later move of the clock comes after it).
  void Ring() {
    modem_.Ring();
    ASSERT_TRUE(listener_.WaitFor("trace", "RING", ++rings_));
  }
  // The test clock moves past a deadline; a blank line wakes the adapter to notice.
  void Pass(uint32_t ms) {
    clock_.Advance(ms + 1);
    modem_.Send("\r\n");
  }
  // Open on a thread of its own (it waits for the modem), the test moving the clock meanwhile;
  // the error it raised, if any.
  struct TOpenResult {
    bool Raised = false;
    std::string Text;
    int32_t Code = 0;
  };
  TOpenResult OpenWhile(const std::function<void()>& meanwhile) {
    TOpenResult r;
    std::thread opener([&] {
      try {
        adaptor_.Open();
      } catch (const EModemError& e) {
        r = {true, e.what(), e.ErrorCode()};
      }
    });
    meanwhile();
    opener.join();
    return r;
  }

  test::TTempDir dir_{"ringvane-modem"};
  TEmulatedModem modem_{dir_.File("modem")};
  test::TShiftedClock clock_;
  TRecordingAdaptorListener listener_;
  TNDAModem adaptor_{3, &listener_, clock_};
  size_t rings_ = 0;
};

TEST_F(NDAModemTest, CallerIdBlocksInEveryFormBecomeCallsAndNoiseChangesNothing) {
  adaptor_.Open();
  ASSERT_TRUE(adaptor_.IsOpen());
  EXPECT_TRUE(modem_.CallerIdOn());
  // Split across writes, with the echo of nothing, results and line noise between blocks.
  modem_.Send("\r\nRING\r\n\r\nDATE = 03");
  modem_.Send("21\r\nTIME = 1405\r\nNM");
  modem_.Send("BR = 0312345678\r\nNAME = YAMADA TARO\r\n\r\n");
  modem_.Send("RING\r\n\r\n\0\0\r\nNO CARRIER\r\nOK\r\n"s);
  modem_.Send("NMBR=P\nDATE=1216\nTIME=0700\n");
  modem_.Send("RING\r\n");
  modem_.Send("TIME=0930\r\nNMBR=O\r\n");
  // The last block ends when the line has been quiet for a while.
  ASSERT_TRUE(listener_.WaitForKind("call", 3));
  auto calls = Calls();
  EXPECT_EQ(ValuesOf(*calls[0]),
            (TNumberDisplayValues{3, 2027, 3, 21, 0, 14, 5, ntValidNumber, "0312345678"}));
  EXPECT_EQ(calls[0]->LineName(), "YAMADA TARO");
  EXPECT_EQ(ValuesOf(*calls[1]), (TNumberDisplayValues{3, 2026, 12, 16, 3, 7, 0, ntUnnotify, "P"}));
  EXPECT_EQ(calls[2]->NumType(), ntOutOfRange);
  EXPECT_EQ(calls[2]->Hour(), 9);
  // Only one init: nothing above was taken for a reset.
  EXPECT_EQ(modem_.Received("AT+VCID=1"), 1);
  EXPECT_EQ(listener_.CountOf(listener_.Events(), "trace", "モデムを初期化し直します。"), 0u);
}

TEST_F(NDAModemTest, RingsWithoutCallerIdGiveOneCallPerCycle) {
  adaptor_.Open();
  // Three rings: one call, at the second.
  Ring();
  Ring();
  Ring();
  ASSERT_TRUE(listener_.WaitForKind("call", 1));
  // A single ring: its call when the cycle ends.
  Pass(TModemRingCycle::kCycleEndMs);
  Ring();
  Pass(TModemRingCycle::kCycleEndMs);
  ASSERT_TRUE(listener_.WaitForKind("call", 2));
  // A block in the cycle is its call; the rings add none. The block behind them shows that
  // every ring before it has been read.
  modem_.Send("NMBR=0120333444\r\n");
  Ring();
  Ring();
  Ring();
  Pass(TModemRingCycle::kCycleEndMs);
  modem_.Send("NMBR=999\r\n");
  ASSERT_TRUE(listener_.WaitForKind("call", 4));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(ValuesOf(*calls[i]),
              (TNumberDisplayValues{3, 2026, 12, 16, 3, 7, 5, ntNoNumber, ""}));
  }
  EXPECT_EQ(calls[2]->Number(), "0120333444");
  EXPECT_EQ(calls[3]->Number(), "999");
}

TEST_F(NDAModemTest, AModemThatDoesNotAnswerOkFailsToOpen) {
  struct TRow {
    const char* Name;
    TEmulatedModem::TMode Mode;
    std::string Setting;
    int32_t Code;
    std::vector<std::string> Sent;  // each once
  } rows[] = {
      {"silent", TEmulatedModem::TMode::Mute, "", modem::ErrNoAnswer, {"AT+VCID=1"}},
      {"refuses every caller-ID command",
       TEmulatedModem::TMode::RefuseAll,
       "",
       modem::ErrRefused,
       {"AT+VCID=1", "AT#CID=1", "AT%CCID=1"}},
      {"refuses the first of its own",
       TEmulatedModem::TMode::RefuseAll,
       "ATZ;AT+VCID=1",
       modem::ErrRefused,
       {"ATZ"}},
  };
  for (const TRow& row : rows) {
    modem_.SetMode(row.Mode);
    adaptor_.SetInitSequence(row.Setting);
    std::vector<int> before;
    for (auto& command : row.Sent)
      before.push_back(modem_.Received(command));
    auto r = OpenWhile([&] {
      if (row.Mode == TEmulatedModem::TMode::Mute) {
        ASSERT_TRUE(modem_.WaitReceived(row.Sent[0], before[0] + 1));
        Pass(TNDAModem::kCommandTimeoutMs);
      }
    });
    EXPECT_TRUE(r.Raised) << row.Name;
    EXPECT_EQ(r.Code, row.Code) << row.Name;
    EXPECT_NE(r.Text.find(modem_.Path() + "ポートのモデム"), std::string::npos) << r.Text;
    EXPECT_NE(r.Text.find(row.Sent.back()), std::string::npos) << r.Text;
    EXPECT_FALSE(adaptor_.IsOpen()) << row.Name;
    for (size_t i = 0; i < row.Sent.size(); ++i)
      EXPECT_EQ(modem_.Received(row.Sent[i]), before[i] + 1) << row.Name << " " << row.Sent[i];
  }
  // The failure also went to the listener, and the device is free again: the next open works.
  EXPECT_TRUE(listener_.WaitUntil([&](auto& ev) {
    return std::any_of(ev.begin(), ev.end(),
                       [](auto& e) { return e.Kind == "trace" && e.Code == ETIMEDOUT; });
  }));
  modem_.SetMode(TEmulatedModem::TMode::Answer);
  adaptor_.SetInitSequence("ATZ ; AT+VCID=1");
  adaptor_.Open();
  EXPECT_TRUE(adaptor_.IsOpen());
  EXPECT_TRUE(modem_.CallerIdOn());
  EXPECT_EQ(modem_.Received("ATZ"), 2);
}

TEST_F(NDAModemTest, AMissingDeviceFailsToOpenWithTheSerialPortText) {
  adaptor_.SetPortName(dir_.File("none"));
  try {
    adaptor_.Open();
    FAIL() << "opened";
  } catch (const EModemError& e) {
    EXPECT_EQ(e.ErrorCode(), modem::ErrOpen);
    EXPECT_EQ(e.what(), dir_.File("none") + "ポートをオープンできません。");
    EXPECT_EQ(e.Win32ErrCode(), static_cast<uint32_t>(ENOENT));
  }
}

TEST_F(NDAModemTest, AResetOrGarbageInitialisesTheModemAgain) {
  adaptor_.Open();
  modem_.Reset();
  ASSERT_TRUE(modem_.WaitReceived("AT+VCID=1", 2));
  ASSERT_TRUE(listener_.WaitFor("trace", "モデムを初期化しました。"));
  EXPECT_TRUE(modem_.CallerIdOn());
  modem_.Send("#$%&!garbage@@\r\n");
  ASSERT_TRUE(modem_.WaitReceived("AT+VCID=1", 3));
  modem_.Send("NMBR=0312345678\r\nRING\r\n");
  ASSERT_TRUE(listener_.WaitForKind("call", 1));
  EXPECT_TRUE(adaptor_.IsOpen());
  // A modem that stays silent after its reset is lost.
  std::atomic<int> lost{0};
  adaptor_.SetOnLost([&](TNumberDisplayAdaptor&) { ++lost; });
  modem_.SetMode(TEmulatedModem::TMode::Mute);
  modem_.Reset();
  ASSERT_TRUE(modem_.WaitReceived("AT+VCID=1", 4));
  Pass(TNDAModem::kCommandTimeoutMs);
  ASSERT_TRUE(test::WaitUntil([&] { return lost == 1; }));
  EXPECT_FALSE(adaptor_.IsOpen());
  EXPECT_EQ(listener_.OfKind("error").size(), 1u);
}

TEST_F(NDAModemTest, AHangUpIsOneLossAndTheModemOpensAgainWhenBack) {
  std::atomic<int> lost{0};
  adaptor_.SetOnLost([&](TNumberDisplayAdaptor& a) {
    EXPECT_FALSE(a.IsOpen());
    ++lost;
  });
  adaptor_.Open();
  modem_.HangUp();
  ASSERT_TRUE(test::WaitUntil([&] { return lost == 1; }));
  EXPECT_FALSE(adaptor_.IsOpen());
  EXPECT_THROW(adaptor_.Open(), EModemError);  // nothing behind the link while hung up
  modem_.Back();
  adaptor_.Open();
  EXPECT_TRUE(adaptor_.IsOpen());
  modem_.Send("NMBR=0312345678\r\nRING\r\n");
  ASSERT_TRUE(listener_.WaitForKind("call", 1));
  adaptor_.Close();
  EXPECT_FALSE(adaptor_.IsOpen());
  EXPECT_EQ(lost, 1);  // a Close is no loss
}

TEST_F(NDAModemTest, TheModemHasNoMemoryAndRefusesMemoryCommands) {
  EXPECT_FALSE(adaptor_.HasMemory());
  adaptor_.Open();
  PNumberDisplayData data;
  for (bool read : {true, false}) {
    try {
      if (read)
        adaptor_.ReadMemory(1, data);
      else
        adaptor_.WriteMemory("0312345678");
      FAIL() << "accepted";
    } catch (const EModemError& e) {
      EXPECT_EQ(e.ErrorCode(), modem::ErrNoMemory);
    }
  }
  EXPECT_TRUE(adaptor_.IsOpen());
}

TEST_F(NDAModemTest, CloseFromTheListenerOnTheAdaptersThreadEndsCleanly) {
  listener_.onCall = [&] { adaptor_.Close(); };
  adaptor_.Open();
  modem_.Send("NMBR=1\r\nRING\r\n");
  ASSERT_TRUE(listener_.WaitForKind("call", 1));
  EXPECT_FALSE(adaptor_.IsOpen());
  listener_.onCall = nullptr;
  adaptor_.Open();
  EXPECT_TRUE(adaptor_.IsOpen());
}

}  // namespace
}  // namespace rv
