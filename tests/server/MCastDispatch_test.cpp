/*
 * Checks the 40-byte datagram that announces a call, and the dispatcher that sends it to a
 * multicast group. The layout tests compare BuildCallDatagram with bytes written out by hand and
 * feed damaged copies to IsCallDatagram. The dispatcher tests then join a random group on
 * loopback, dispatch calls and read them back, taking BuildCallDatagram or DecodeCallDatagram as
 * the measure, so they rest on the layout tests. The receiver must join before the first call is
 * dispatched, because multicast keeps nothing for a late member.
 */
#include "server/MCastDispatch.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "DispatchTestSupport.h"
#include "common/MulticastSock.h"
#include "support/LogCenter.h"

namespace rv {
namespace {

using test::TRecordingListener;
using test::WaitUntil;

// One row of the layout test. Bytes lists just the offsets the row is about; the others are
// covered through the checksum alone.
struct TDatagramCase {
  const char* Name;
  TNumberDisplayValues Values;
  std::vector<std::pair<size_t, uint8_t>> Bytes;  // offset, expected byte
};

// Built by a function rather than as a nested aggregate: GCC 12 at -O3 takes the string member
// of a nested aggregate in a table for uninitialised.
TNumberDisplayValues Values(int32_t index, int32_t year, int32_t month, int32_t day,
                            int32_t dayOfWeek, int32_t hour, int32_t minute, NumberType type,
                            const char* number) {
  TNumberDisplayValues v;
  v.AdaptorIndex = index;
  v.Year = year;
  v.Month = month;
  v.Day = day;
  v.DayOfWeek = dayOfWeek;
  v.Hour = hour;
  v.Minute = minute;
  v.NumType = type;
  v.Number = number;
  return v;
}

TEST(CallDatagram, Layout) {
  // In the first row all fields are zero, so the checksum is that of the text "NUMBER":
  // 78+85+77+66+69+82 = 457, and 457 mod 256 = 201 = 0xC9. In the second, 2026 is 0x07EA, sent as
  // EA 07. In the fourth, 25 digits are cut to 20, which fill bytes 18 to 37, and byte 38 stays
  // zero.
  const std::vector<TDatagramCase> cases = {
      {"all zero", Values(0, 0, 0, 0, 0, 0, 0, ntValidNumber, ""), {{6, 0}, {38, 0}, {39, 0xC9}}},
      {"little-endian fields",
       Values(0x01020304, 2026, 12, 16, 3, 23, 59, ntPublicPhone, "C"),
       {{6, 4},
        {7, 3},
        {8, 2},
        {9, 1},
        {10, 0xEA},
        {11, 0x07},
        {12, 12},
        {13, 16},
        {14, 3},
        {15, 23},
        {16, 59},
        {17, 3},
        {18, 'C'},
        {19, 0}}},
      {"unreadable values as all bits",
       Values(-1, -1, -1, 5, 1, -1, 0, ntError, ""),
       {{6, 0xFF}, {9, 0xFF}, {10, 0xFF}, {11, 0xFF}, {12, 0xFF}, {13, 5}, {15, 0xFF}}},
      {"number cut to 20 bytes",
       Values(0, 2026, 1, 1, 4, 0, 0, ntValidNumber, "0123456789012345678901234"),
       {{18, '0'}, {37, '9'}, {38, 0}}},
      // 19 ASCII bytes and a three-byte character: only the 19 bytes fit.
      {"number cut between characters",
       Values(0, 2026, 1, 1, 4, 0, 0, ntValidNumber, "0123456789012345678電"),
       {{36, '8'}, {37, 0}, {38, 0}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto record = MakeNumberDisplayData(tc.Values);
    TCallDatagram d = BuildCallDatagram(*record);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()), 6), "NUMBER");
    for (auto [offset, byte] : tc.Bytes)
      EXPECT_EQ(d[offset], byte) << "offset " << offset;
    // Summed here independently of the builder: bytes 0 to 38 are covered, and byte 39 holds the
    // sum modulo 256.
    unsigned sum = 0;
    for (size_t i = 0; i < 39; ++i)
      sum += d[i];
    EXPECT_EQ(d[39], sum % 256);
    EXPECT_TRUE(IsCallDatagram(d.data(), d.size()));
  }
}

TEST(CallDatagram, ReceiversRefuseCorruptedOrMisSizedDatagrams) {
  auto record = MakeNumberDisplayData(0, 2026, 12, 16, 3, 10, 5, ntValidNumber, "0312345678");
  const TCallDatagram good = BuildCallDatagram(*record);
  // Flipping the lowest bit changes a byte by exactly one, so the sum modulo 256 can never stay
  // the same. For the last byte it is the stored sum that stops matching.
  for (size_t i = 0; i < good.size(); ++i) {
    TCallDatagram bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(IsCallDatagram(bad.data(), bad.size())) << "byte " << i;
  }
  EXPECT_FALSE(IsCallDatagram(good.data(), good.size() - 1));
}

// The last part runs from 1 to 254, avoiding 0 and 255. A random group, with a random port from
// 20000 to 49999, makes it unlikely that two test runs on one host hear each other.
std::string RandomGroup() {
  std::random_device rd;
  return "239.255." + std::to_string(rd() % 256) + "." + std::to_string(1 + rd() % 254);
}

// What the dispatcher reports passes the log center's levels, as the program starts with them.
class MCastDispatcher : public test::TLogCenterTest {};

TEST_F(MCastDispatcher, SendsOneDatagramPerCallToTheGroup) {
  std::random_device rd;
  const std::string group = RandomGroup();
  const uint16_t port = static_cast<uint16_t>(20000 + rd() % 30000);
  TMulticastSock receiver(group, 0, true, 0, "127.0.0.1", port);

  TRecordingListener listener;
  TDispMulticastEnv config;
  config.BindAddr = "127.0.0.1";
  config.MCastAddr = group;
  config.MCastPort = port;
  // A TTL of 0 keeps the datagrams on this host.
  config.Ttl = 0;
  auto d = CreateMCastDispatcher(&listener, config);

  std::vector<PNumberDisplayData> calls = {
      MakeNumberDisplayData(0, 2026, 12, 16, 3, 10, 1, ntValidNumber, "0312345678"),
      MakeNumberDisplayData(1, 2026, 12, 16, 3, 10, 2, ntUnnotify, "P")};
  for (auto& c : calls)
    d->Dispatch(c);
  for (auto& c : calls) {
    ASSERT_TRUE(receiver.WaitEvent(weRead, 5, 0));
    // Larger than a datagram, so that one longer than 40 bytes would show in the returned length
    // instead of being cut to fit.
    uint8_t buf[64];
    std::string from;
    uint16_t fromPort = 0;
    int32_t n = receiver.RecvFrom(buf, sizeof buf, from, fromPort);
    TCallDatagram expected = BuildCallDatagram(*c);
    ASSERT_EQ(n, 40);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf));
  }
  // Waited for rather than checked at once: the datagram can be received before the sender has
  // reported it.
  EXPECT_TRUE(WaitUntil([&] { return listener.HasTrace("パケット送信完了"); }));
  EXPECT_TRUE(listener.HasTrace("電話着信あり"));
  d->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return listener.TerminatedOf(d.get()) == 1; }));
  // After the end a call is dropped silently.
  d->Dispatch(calls[0]);
  // That nothing arrives can only be checked for a limited time, so the wait here is short.
  EXPECT_FALSE(receiver.WaitEvent(weRead, 0, 100000));
  EXPECT_TRUE(listener.ErrorsCopy().empty());
}

TEST_F(MCastDispatcher, ACallThatFindsNothingWaitingIsSentAtOnceNotQueued) {
  std::random_device rd;
  const std::string group = RandomGroup();
  const uint16_t port = static_cast<uint16_t>(20000 + rd() % 30000);
  TMulticastSock receiver(group, 0, true, 0, "127.0.0.1", port);

  TRecordingListener listener;
  TDispMulticastEnv config;
  config.BindAddr = "127.0.0.1";
  config.MCastAddr = group;
  config.MCastPort = port;
  config.Ttl = 0;
  // A backlog of one: calls handed to the dispatcher's thread back to back would overflow it.
  config.Backlog = 1;
  auto d = CreateMCastDispatcher(&listener, config);

  // The minute serves as a sequence number, so the count must stay below 60 to keep the times
  // valid.
  constexpr int kCalls = 20;
  for (int minute = 0; minute < kCalls; ++minute)
    d->Dispatch(MakeNumberDisplayData(0, 2026, 12, 16, 3, 10, minute, ntValidNumber, "03"));
  // Reading starts after all calls are dispatched, so the calls come back to back for the
  // dispatcher and the datagrams wait in the receiver's socket.
  for (int minute = 0; minute < kCalls; ++minute) {
    ASSERT_TRUE(receiver.WaitEvent(weRead, 5, 0));
    uint8_t buf[64];
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_EQ(receiver.RecvFrom(buf, sizeof buf, from, fromPort), 40);
    EXPECT_EQ(DecodeCallDatagram(buf)->Minute(), minute);  // in order
  }
  EXPECT_TRUE(listener.ErrorsCopy().empty());  // no "バックログのオーバーフロー"
  d->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return listener.TerminatedOf(d.get()) == 1; }));
}

}  // namespace
}  // namespace rv
