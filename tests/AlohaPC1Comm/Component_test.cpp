/*
 * Drives a TAlohaPC1Comm through opening, closing, changes of settings and destruction over an
 * emulated adapter. The fixture supplies the component, the adapter, a clock and a log in which
 * events appear as prefixed text. Reports that come from the watch thread are awaited with
 * WaitUntil before the test asserts on them, while the effects of Open and Close are checked as
 * soon as the call returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "AlohaPC1Comm/LineFixture.h"

namespace rv {
namespace {

TEST_F(LineTest, OpenConfiguresTheLineAndAssertsRts) {
  comm->Open();
  EXPECT_TRUE(comm->Active());
  const TSerialDcb dcb = adapter->LastDcb();
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, 2);
  EXPECT_EQ(dcb.StopBits, 0);
  // 0x10 and 0x1000 are the DTR and RTS control fields, each holding the value 1: 1 << 4 and 1 <<
  // 12.
  EXPECT_EQ(dcb.Flags,
            DCB_fBinary | DCB_fParity | DCB_fOutxCtsFlow | 0x10u | 0x1000u | DCB_fAbortOnError);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
  EXPECT_TRUE(adapter->Rts());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"trace:***回線オープン***"});
  comm->Close();
  EXPECT_FALSE(comm->Active());
  EXPECT_FALSE(adapter->IsOpen());
  EXPECT_EQ(log.Lines().back(), "trace:***回線クローズ***");
}

TEST_F(LineTest, ADeviceThatGoesAwayIsToldOnceAndALineErrorIsNot) {
  std::atomic<int> gone{0};
  std::atomic<uint32_t> goneCode{0};
  comm->SetOnLineGone([&](TAlohaPC1Comm*, uint32_t code) {
    goneCode = code;
    log.Add("gone");
    ++gone;
  });
  OpenLine();
  adapter->InjectLineError(CE_OVERRUN);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("commerror:2"); }));
  EXPECT_FALSE(comm->LineGone());
  adapter->Unplug(ENODEV);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("gone"); }));
  // The handler stores the code before it adds the log entry, so the code can be read once "gone"
  // shows. The count rises after that entry and is therefore compared only at the end, which also
  // covers the reopen.
  EXPECT_EQ(goneCode.load(), static_cast<uint32_t>(ENODEV));
  EXPECT_TRUE(comm->LineGone());
  EXPECT_TRUE(comm->Active());  // until the owner closes it
  // The failed wait is traced once, before the report; the watch thread has stopped.
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "trace:WaitCommEvent");
  EXPECT_EQ(log.Count("trace:WaitCommEvent"), 1u);
  comm->Close();
  adapter->Replug();
  comm->Open();
  EXPECT_FALSE(comm->LineGone());
  comm->Close();
  EXPECT_EQ(gone.load(), 1);
}

TEST_F(LineTest, HeldPortFailsToOpenAndCanBeOpenedLater) {
  comm->Open();
  TAlohaPC1Comm second;
  second.SetClock(clock);
  // The shared factory leads both components to the one emulated port, which comm still holds
  // open, so the second open fails with EBUSY.
  second.SetDeviceFactory(adapter->Factory());
  second.SetPortName("ttyUSB3");
  try {
    second.Open();
    FAIL() << "no exception";
  } catch (const EAlohaPC1CommError& e) {
    EXPECT_EQ(e.ErrorCode(), 0x0101);
    EXPECT_STREQ(e.what(), "ttyUSB3ポートをオープンできません。");
    EXPECT_EQ(e.Win32ErrCode(), static_cast<uint32_t>(EBUSY));
  }
  EXPECT_FALSE(second.Active());
  comm->Close();
  second.Open();
  EXPECT_TRUE(second.Active());
}

TEST_F(LineTest, PortNameChangesOnlyWhileClosed) {
  comm->SetPortName("ttyUSB0");
  comm->Open();
  comm->SetPortName("ttyUSB0");  // the same text: nothing
  try {
    comm->SetPortName("ttyUSB1");
    FAIL() << "no exception";
  } catch (const EAlohaPC1CommError& e) {
    EXPECT_EQ(e.ErrorCode(), 0x0110);
    EXPECT_STREQ(e.what(), "回線をクローズしてから設定して下さい。");
  }
  EXPECT_EQ(comm->PortName(), "ttyUSB0");
  comm->Close();
  comm->SetPortName("ttyUSB1");
  EXPECT_EQ(comm->PortName(), "ttyUSB1");
}

TEST_F(LineTest, ActiveWaitsForLoadingAndOnlyFlipsAtDesignTime) {
  comm->BeginLoading();
  comm->SetActive(true);
  EXPECT_FALSE(comm->Active());
  EXPECT_EQ(adapter->OpenCount(), 0);
  comm->Loaded();
  EXPECT_TRUE(comm->Active());
  EXPECT_EQ(adapter->OpenCount(), 1);
  comm->SetActive(false);
  EXPECT_FALSE(adapter->IsOpen());

  // From here Active is only a stored flag: it reads true while the open count stays at the 1 left
  // by Loaded.
  comm->SetDesigning(true);
  comm->SetActive(true);
  EXPECT_TRUE(comm->Active());
  EXPECT_EQ(adapter->OpenCount(), 1);
  comm->SetPortName("COM2");  // no open check at design time
  comm->SetActive(false);
  EXPECT_FALSE(comm->Active());
}

TEST_F(LineTest, DestroyingAnOpenComponentClosesSilently) {
  comm->Open();
  // Dropping the trace of the open means that an entry found below can only come from the
  // destruction.
  log.Clear();
  comm.reset();
  EXPECT_FALSE(adapter->IsOpen());
  EXPECT_TRUE(log.Lines().empty());
}

// The loading and designing states only decide what Active does; an open line is closed on
// destruction in either, or its watch thread would outlive the component.
TEST_F(LineTest, DestructionClosesTheLineWhileLoadingOrDesigning) {
  for (const bool designing : {false, true}) {
    SCOPED_TRACE(designing ? "designing" : "loading");
    comm = std::make_unique<TAlohaPC1Comm>();
    comm->SetClock(clock);
    comm->SetDeviceFactory(adapter->Factory());
    comm->Open();
    // The state is entered after Open, so there is a really open line for the destructor to close.
    if (designing) {
      comm->SetDesigning(true);
    } else {
      comm->BeginLoading();
    }
    comm.reset();
    EXPECT_FALSE(adapter->IsOpen());
  }
}

}  // namespace
}  // namespace rv
