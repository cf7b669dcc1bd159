/*
 * Round trips of the byte layouts that carry a call: a record goes through a build function and
 * back through the matching decode or read function, and the result is compared with what was
 * sent. The datagram test works on whole records, the packet test on the call time and the number,
 * and the last one on link requests and the framed response. Values too wide for a field are
 * expected back in their narrowed form, not as they were given.
 */
#include "common/CallPackets.h"

#include <gtest/gtest.h>

#include <string>

namespace rv {
namespace {

// The two ends of each layout are written by different programs; these round trips tie them.

TEST(CallPackets, DatagramCarriesTheRecordUnsigned) {
  struct TCase {
    const char* Name;
    PNumberDisplayData Sent;
    const char* Received;  // "index,year,month,day,weekday,hour,minute,type,number"
  };
  // A value of -1 comes back as the largest unsigned value of its field: 65535 for the year, 255
  // for weekday, hour and minute.
  const TCase cases[] = {
      {"call", MakeNumberDisplayData(2, 2026, 12, 16, 3, 7, 5, ntValidNumber, "0312345678"),
       "2,2026,12,16,3,7,5,0,0312345678"},
      {"unknown values", MakeNumberDisplayData(0, -1, 1, 2, -1, -1, -1, ntNoNumber, ""),
       "0,65535,1,2,255,255,255,4,"},
      {"number cut at 20 bytes",
       MakeNumberDisplayData(0, 2026, 1, 1, 4, 0, 0, ntValidNumber, "012345678901234567890123"),
       "0,2026,1,1,4,0,0,0,01234567890123456789"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TCallDatagram d = BuildCallDatagram(*tc.Sent);
    ASSERT_TRUE(IsCallDatagram(d.data(), d.size()));
    EXPECT_EQ(d[38], 0);
    PNumberDisplayData r = DecodeCallDatagram(d.data());
    const std::string got = std::to_string(r->AdaptorIndex()) + "," + std::to_string(r->Year()) +
                            "," + std::to_string(r->Month()) + "," + std::to_string(r->Day()) +
                            "," + std::to_string(r->DayOfWeek()) + "," + std::to_string(r->Hour()) +
                            "," + std::to_string(r->Minute()) + "," +
                            std::to_string(static_cast<int>(r->NumType())) + "," + r->Number();
    EXPECT_EQ(got, tc.Received);
    // One flipped bit must be enough for the check to reject a datagram it accepted before.
    d[20] ^= 1;
    EXPECT_FALSE(IsCallDatagram(d.data(), d.size()));
  }
}

TEST(CallPackets, PacketNumberAndEmptyEntry) {
  const TDateTime when{2026, 12, 16, 7, 5, 0, 0, 3};
  TCallPacket call = BuildCallPacket("0312345678", when);
  // The ten bytes are the start byte, month 12, day 16, weekday 3 and the time 0705. The literals
  // stay apart because \x would take the digits after it into the same escape.
  EXPECT_EQ(std::string(call.begin(), call.begin() + 10),
            "\x02"
            "12163"
            "0705");
  EXPECT_EQ(PacketNumber(call.data()), "0312345678");
  EXPECT_FALSE(IsEmptyPacket(call.data()));
  TCallPacket empty = BuildEmptyPacket();
  EXPECT_TRUE(IsEmptyPacket(empty.data()));
  EXPECT_EQ(PacketNumber(empty.data()), "");
  call[callpacket::kNumberOffset + 3] = 0;  // a zero byte ends the field
  EXPECT_EQ(PacketNumber(call.data()), "031");
}

TEST(CallPackets, LinkRequestsReadBackAsWritten) {
  EXPECT_EQ(RequestEntry(BuildMemoryReadRequest(30).data()), 30);
  EXPECT_EQ(RequestEntry(BuildMemoryReadRequest(-1).data()), -1);
  // The leading blank does not come back.
  EXPECT_EQ(RequestText(BuildMemoryWriteRequest(" 0120333444").data()), "0120333444");
  EXPECT_EQ(RequestText(BuildMemoryWriteRequest("非通知非通知非通知非通知").data()),
            "非通知非通知");  // 20 bytes hold six characters of three bytes
  TVComResponse r = BuildVComResponse(vcomlink::kIncomingCall, BuildEmptyPacket());
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r[0], '*');
  EXPECT_EQ(r[1], callpacket::kStx);
  EXPECT_EQ(r[31], callpacket::kEtx);
}

}  // namespace
}  // namespace rv
