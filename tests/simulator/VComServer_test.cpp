#include "simulator/VComServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <thread>

#include "common/WSStreamSock.h"
#include "simulator/SimHarness.h"
#include "simulator/SimMemoryModel.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::TSimHarness;

std::string Str(const TCallPacket& p) {
  return std::string(p.begin(), p.end());
}

TEST(SimPackets, CallAndEmptyPacketLayout) {
  struct {
    TDateTime when;
    std::string number;
    std::string packet;
  } rows[] = {
      // 15 March 2026 is a Sunday, 21 March a Saturday.
      {{2026, 3, 15, 9, 5},
       "0312345678",
       "\x02"
       "03150"
       "0905"
       "0312345678          "
       "\x03"},
      {{2026, 3, 21, 23, 59},
       "P",
       "\x02"
       "03216"
       "2359"
       "P                   "
       "\x03"},
      {{2025, 12, 31, 0, 0},
       "0123456789012345678901234",
       "\x02"
       "12313"
       "0000"
       "01234567890123456789"
       "\x03"},
      // Seven three-byte characters: the seventh would cross byte 20 and is left out whole.
      {{2026, 3, 15, 9, 5},
       "あいうえおかき",
       "\x02"
       "03150"
       "0905"
       "あいうえおか  "
       "\x03"},
  };
  for (auto& row : rows)
    EXPECT_EQ(Str(BuildCallPacket(row.number, row.when)), row.packet);
  EXPECT_EQ(Str(BuildEmptyPacket()),
            "\x02"
            "999999999" +
                std::string(20, ' ') + "\x03");
}

// A server's simulator adapter, speaking raw bytes.
class TRawClient {
 public:
  explicit TRawClient(int port) { sock_.Connect("127.0.0.1", static_cast<uint16_t>(port)); }
  void Send(const std::string& bytes) {
    ASSERT_EQ(sock_.Send(bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
  }
  // One 32-byte response, or what came within 5 s.
  std::string Response() {
    std::string got;
    while (got.size() < 32 && sock_.WaitEvent(weRead, 5, 0)) {
      char buf[32];
      int32_t n = sock_.Recv(buf, static_cast<int32_t>(32 - got.size()));
      if (n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True when nothing arrives within a short look (used only where nothing may come).
  bool Quiet() { return !sock_.WaitEvent(weRead, 0, 50000); }
  // Ends the sending side: the server reads what was sent, then the end.
  void ShutdownSend() { shutdown(sock_.Handle(), SHUT_WR); }

 private:
  TWSStreamSock sock_;
};

std::string ReadRequest(int32_t entry) {
  std::string r(21, '\0');
  r[0] = 'M';
  std::memcpy(&r[1], &entry, 4);
  return r;
}

std::string WriteRequest(const std::string& text) {
  std::string r(21, ' ');
  r[0] = 'D';
  std::memcpy(&r[1], text.data(), text.size());
  return r;
}

class VComServerTest : public ::testing::Test {
 protected:
  void WaitForClients(int n) {
    test::WaitUntil(
        [&] { return sim_.Run([](auto&, TVComServer& s) { return s.ClientCount(); }) == n; });
    ASSERT_EQ(sim_.Run([](auto&, TVComServer& s) { return s.ClientCount(); }), n);
  }
  TSimHarness sim_;
};

TEST_F(VComServerTest, CallGoesToAllAndAReadAnswersOnlyTheAsker) {
  EXPECT_GT(sim_.Port(), 0);
  TRawClient a(sim_.Port()), b(sim_.Port()), c(sim_.Port());
  WaitForClients(3);
  auto names = sim_.Run([](auto&, TVComServer& s) { return s.ClientNames(); });
  EXPECT_EQ(names[0].rfind("127.0.0.1(", 0), 0u);

  sim_.Run([](TSimMemoryModel& m, TVComServer& s) {
    TDateTime when{2026, 3, 15, 9, 5};
    PlaceCall(m, s, "0312345678", when);
    return 0;
  });
  const std::string call = "*" + Str(BuildCallPacket("0312345678", {2026, 3, 15, 9, 5}));
  EXPECT_EQ(a.Response(), call);
  EXPECT_EQ(b.Response(), call);
  EXPECT_EQ(c.Response(), call);

  b.Send(ReadRequest(1));
  EXPECT_EQ(b.Response(), "M" + Str(BuildCallPacket("0312345678", {2026, 3, 15, 9, 5})));
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(c.Quiet());
}

TEST_F(VComServerTest, RequestsSplitOrUnknownAndWrites) {
  std::promise<int32_t> read;
  std::promise<std::string> written;
  sim_.Run([&](TSimMemoryModel& m, TVComServer&) {
    m.OnMemoryRead = [&](int32_t entry, const TCallPacket&) { read.set_value(entry); };
    m.OnMemoryWrite = [&](const std::string& t) { written.set_value(t); };
    return 0;
  });
  TRawClient a(sim_.Port());
  // An unknown request is dropped; a read split 5 + 16 is handled once, at its last byte.
  a.Send("X" + std::string(20, ' '));
  std::string r = ReadRequest(31);
  a.Send(r.substr(0, 5));
  EXPECT_TRUE(a.Quiet());
  a.Send(r.substr(5));
  EXPECT_EQ(a.Response(), "M" + Str(BuildEmptyPacket()));
  EXPECT_EQ(read.get_future().get(), 31);

  a.Send(WriteRequest("  0312345678  "));
  EXPECT_EQ(written.get_future().get(), "0312345678");
  EXPECT_EQ(sim_.Run([](TSimMemoryModel& m, TVComServer&) { return m.WrittenText(); }),
            "0312345678");
}

TEST_F(VComServerTest, ClosedConnectionsLeaveTheList) {
  {
    TRawClient a(sim_.Port());
    WaitForClients(1);
  }
  WaitForClients(0);
}

// The threads of a server share the list and the mailbox with it: whatever goes first, a late
// thread only finds its requests dropped.
TEST(VComServerLifetime, ModelAndHandleCanGoWhileConnectionsRun) {
  auto queue = TMessageQueue::Current();
  auto model = std::make_unique<TSimMemoryModel>();
  auto server = std::make_unique<TVComServer>(model->Mailbox());
  server->Start("127.0.0.1", 0);
  TRawClient a(server->LocalPort());
  a.Send(ReadRequest(1));
  test::WaitUntil([&] { return queue->PendingCount() > 0; });
  ASSERT_EQ(queue->PendingCount(), 1u);
  auto clients = server->Clients();
  // The model goes with a read still queued for it, then another read comes in.
  model.reset();
  a.Send(ReadRequest(2));
  queue->Pump();
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(server->Stop());
  EXPECT_EQ(clients->ClientCount(), 0);
  // The list outlives the handle; answering a connection that is gone sends nothing.
  EXPECT_FALSE(clients->SendPacket(1, BuildEmptyPacket()));
  server.reset();
}

// Requests wait in the owner's queue until it pumps; one connection cannot fill it without
// bound, and each handled request makes room again.
TEST(VComServerLifetime, AConnectionQueuesOnlyAFewRequestsAtTheOwner) {
  auto queue = TMessageQueue::Current();
  auto model = std::make_unique<TSimMemoryModel>();
  TVComServer server(model->Mailbox());
  server.Start("127.0.0.1", 0);
  auto waitPending = [&](size_t n) {
    test::WaitUntil([&] { return queue->PendingCount() == n; });
    return queue->PendingCount();
  };
  auto waitNoClients = [&] { return test::WaitUntil([&] { return server.ClientCount() == 0; }); };
  const size_t bound = TVComClientThread::kMaxPendingPosts;
  std::string reads;
  for (size_t i = 0; i < bound; ++i)
    reads += ReadRequest(1);
  {
    TRawClient a(server.LocalPort());
    a.Send(reads);
    ASSERT_EQ(waitPending(bound), bound);
    queue->Pump();
    for (size_t i = 0; i < bound; ++i)
      ASSERT_EQ(a.Response(), "M" + Str(BuildEmptyPacket()));
    a.Send(ReadRequest(2));  // room again
    ASSERT_EQ(waitPending(1), 1u);
    queue->Pump();
    EXPECT_EQ(a.Response(), "M" + Str(BuildEmptyPacket()));
  }
  ASSERT_TRUE(waitNoClients());

  // A flood while the owner does not pump: the connection ends after reading all of it.
  TRawClient b(server.LocalPort());
  for (int i = 0; i < 10; ++i)
    b.Send(reads + WriteRequest("0312345678"));
  b.ShutdownSend();
  ASSERT_EQ(waitPending(bound), bound);
  ASSERT_TRUE(waitNoClients());
  EXPECT_EQ(queue->PendingCount(), bound);
  queue->Pump();
  EXPECT_TRUE(server.Stop());
}

TEST(VComServerLifetime, StopEndsEveryThreadAndTheServerStartsAgain) {
  auto model = std::make_unique<TSimMemoryModel>();
  TVComServer server(model->Mailbox());
  server.Start("127.0.0.1", 0);
  int port = server.LocalPort();
  TRawClient a(port), b(port);
  auto clients = server.Clients();
  ASSERT_TRUE(test::WaitUntil([&] { return clients->ClientCount() == 2; }));
  EXPECT_TRUE(server.Stop());
  EXPECT_FALSE(server.Running());
  EXPECT_EQ(a.Response(), "");  // the connection was closed
  server.Start("127.0.0.1", 0);
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.LocalAddr(), "127.0.0.1");
}

TEST(VComServerStart, BindFailureRaises) {
  TSimMemoryModel model;
  TVComServer first(model.Mailbox()), second(model.Mailbox());
  first.Start("127.0.0.1", 0);
  EXPECT_THROW(second.Start("127.0.0.1", static_cast<uint16_t>(first.LocalPort())), EWSockError);
  EXPECT_FALSE(second.Running());
}

}  // namespace
}  // namespace rv
