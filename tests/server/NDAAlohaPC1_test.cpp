/*
 * Runs the serial-line adapter from two sides: a table feeds packets straight into PacketToRecord,
 * and a fixture drives TNDAAlohaPC1 against an emulated device. The fixture installs the
 * emulator's factory and clock as process-wide defaults before Make builds an adapter, and takes
 * them away again afterwards. Calls then travel from DeliverCall to the recording listener, while
 * memory commands go the other way and are checked on the device.
 */
#include "server/NDAAlohaPC1.h"

#include <gtest/gtest.h>

#include <cstring>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "server/AdaptorTestSupport.h"
#include "support/EmulatedAlohaPC1.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::TRecordingAdaptorListener;

TPhoneNumberPacket Packet(const std::string& digits9, const std::string& number) {
  return TEmulatedAlohaPC1::MakePacket(digits9, number);
}

TEST(PacketToRecord, ConvertsEveryField) {
  // Packets carry month and day but no year, so the year is worked out from this date. Seen from
  // 15 June 2026, 0315 belongs to 2026, while 1231 would lie ahead and becomes 2025.
  const TDateTime today{2026, 6, 15, 10, 0, 0, 0, 1};
  TPhoneNumberPacket withZero = Packet("031531200", "0312");
  withZero.NumberField[2] = 0;  // a zero byte ends the number
  TPhoneNumberPacket oneDigit = Packet("0 153 200", "C");
  // Month "0" reads as 0, which is no month, so the expected year is -1 while day 15 and hour 2
  // (from " 2") are still read.
  oneDigit.MonthDigits[1] = 0;  // "0" alone
  TPhoneNumberPacket control = Packet("031531200", "0312345678");
  control.NumberField[10] = '\r';
  struct {
    const char* name;
    TPhoneNumberPacket packet;
    TNumberDisplayValues want;
  } rows[] = {
      {"call",
       Packet("031531200", "0312345678"),
       {7, 2026, 3, 15, 3, 12, 0, ntValidNumber, "0312345678"}},
      {"empty entry", Packet("999999999", ""), {7, -1, 99, 99, 9, 99, 99, ntNoNumber, ""}},
      {"withheld", Packet("123131159", "P"), {7, 2025, 12, 31, 3, 11, 59, ntUnnotify, "P"}},
      {"out of area S", Packet("010130000", "S"), {7, 2026, 1, 1, 3, 0, 0, ntOutOfRange, "S"}},
      {"not digits", Packet("ab1531x00", "x1"), {7, -1, -1, 15, 3, -1, 0, ntError, "x1"}},
      {"zero byte", withZero, {7, 2026, 3, 15, 3, 12, 0, ntValidNumber, "03"}},
      {"short field", oneDigit, {7, -1, 0, 15, 3, 2, 0, ntPublicPhone, "C"}},
      {"control chars", control, {7, 2026, 3, 15, 3, 12, 0, ntValidNumber, "0312345678"}},
  };
  for (auto& row : rows) {
    auto data = PacketToRecord(7, row.packet, today);
    EXPECT_EQ(ValuesOf(*data), row.want) << row.name;
  }
}

// A device adapter on an emulated AlohaPC1.
class NDAAlohaPC1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    TAlohaPC1Comm::SetDefaultDeviceFactory(device_->Factory());
    TAlohaPC1Comm::SetDefaultClock(&lineClock_);
    device_->SetCts(true);
  }
  void TearDown() override {
    // The adapter goes first, while its device and clock still exist. The defaults are cleared
    // next because the clock pointer refers to a member that dies with the fixture.
    adaptor_.reset();
    TAlohaPC1Comm::SetDefaultDeviceFactory(nullptr);
    TAlohaPC1Comm::SetDefaultClock(nullptr);
  }
  void Make(INDAEventListener* listener) {
    adaptor_ = std::make_unique<TNDAAlohaPC1>(1, listener, clock_);
  }

  test::TScaledClock lineClock_{5};
  // A fixed date, so the year expected for a call does not depend on the day the test runs.
  test::TFakeClock clock_{TDateTime{2026, 6, 15, 10, 0, 0, 0, 1}};
  // Declared after lineClock_, which its initialiser uses.
  std::shared_ptr<TEmulatedAlohaPC1> device_ = TEmulatedAlohaPC1::Create(lineClock_);
  TRecordingAdaptorListener listener_;
  std::unique_ptr<TNDAAlohaPC1> adaptor_;
};

TEST_F(NDAAlohaPC1Test, CallsAndMemoryPassThroughTheLine) {
  Make(&listener_);
  EXPECT_EQ(adaptor_->GetPortName(), "COM1");
  adaptor_->SetPortName("ttyS0");
  adaptor_->Open();
  EXPECT_TRUE(adaptor_->IsOpen());
  device_->DeliverCall(Packet("031531200", "0312345678"));
  ASSERT_TRUE(listener_.WaitForKind("call"));
  auto call = listener_.OfKind("call")[0].Data;
  EXPECT_EQ(call->AdaptorIndex(), 1);
  EXPECT_EQ(call->Year(), 2026);
  EXPECT_EQ(call->Number(), "0312345678");
  EXPECT_GT(listener_.OfKind("trace").size(), 0u);

  // Entry 257 is cut to entry 1.
  device_->SetEntry(1, Packet("123041530", "P"));
  PNumberDisplayData data;
  adaptor_->ReadMemory(257, data);
  EXPECT_EQ(data->NumType(), ntUnnotify);
  EXPECT_EQ(data->Month(), 12);
  EXPECT_EQ(data->AdaptorIndex(), 1);
  adaptor_->WriteMemory("0312345678");
  // Ten characters are padded with ten spaces to fill the 20-byte field.
  EXPECT_EQ(device_->LastWrittenText(), "0312345678          ");

  adaptor_->Close();
  EXPECT_FALSE(adaptor_->IsOpen());
}

TEST_F(NDAAlohaPC1Test, PortNameIsRefusedWhileOpen) {
  Make(&listener_);
  adaptor_->SetPortName("ttyS0");
  adaptor_->Open();
  try {
    adaptor_->SetPortName("ttyS1");
    // FAIL returns from the test, so the checks below run just when the name was refused.
    FAIL() << "no exception";
  } catch (const EAlohaPC1CommError& e) {
    EXPECT_EQ(e.ErrorCode(), 0x0110);
  }
  EXPECT_TRUE(adaptor_->IsOpen());
  EXPECT_EQ(adaptor_->GetPortName(), "ttyS0");
}

TEST_F(NDAAlohaPC1Test, WithoutListenerACallIsAcknowledgedAndDropped) {
  Make(nullptr);
  adaptor_->Open();
  device_->DeliverCall(Packet("031531200", "0312345678"));
  // The acknowledgement is the one visible sign that the call was taken, since no listener records
  // it.
  ASSERT_TRUE(test::WaitUntil([&] { return device_->AckCount() > 0; }));
  EXPECT_EQ(device_->AckCount(), 1);
  EXPECT_TRUE(adaptor_->IsOpen());
}

TEST_F(NDAAlohaPC1Test, MemoryCommandsOnAClosedLineRaise) {
  Make(&listener_);
  PNumberDisplayData data;
  EXPECT_THROW(adaptor_->ReadMemory(1, data), EAlohaPC1CommError);
  EXPECT_THROW(adaptor_->WriteMemory("1"), EAlohaPC1CommError);
}

}  // namespace
}  // namespace rv
