// vanerelay without windows between the real server (vanesvc, with the simulator in the test
// process as the peer of its "DEMO:" adapter) and raw TCP clients of the relay, all on 127.0.0.1
// in the test program's own network namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/WSStreamSock.h"
#include "desktop/support/XSession.h"
#include "platform/TextCodec.h"
#include "relay/RelayClient.h"
#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
bool InOwnNetworkNamespace();

namespace {

using test::kWaitMs;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Peer(const test::TRelayClient& c) {
  return "[127.0.0.1 (" + std::to_string(c.LocalPort()) + ")] ";
}

class RelayE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"vanesvc", "vanerelay"})
      dir_.AddProgram(p);
    serverPort_ = FreeTcpPort();
    relayPort_ = FreeTcpPort();
  }

  void StartServer() {
    dir_.WriteSettings(
        "[Settings]\r\nlogDirName=logs\r\nlogLevel=4\r\nlogFileForcedWrites=false\r\n"
        "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval=1\r\n"
        "[NumberDisplayAdaptor.0]\r\ncommPortName=" +
        sim_.AdaptorPortName() +
        "\r\n[Dispatch.TCP]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\nbindPort=" +
        std::to_string(serverPort_) + "\r\nkeepAliveTimeout=" + std::to_string(keepAliveTimeout_) +
        "\r\nmaxClients=20\r\nclientFilter=\r\nadminFilter=\r\n"
        "[Dispatch.Multicast]\r\nenabled=false\r\n");
    server_ = std::make_unique<TChild>(dir_.Path() + "vanesvc", std::vector<std::string>{},
                                       dir_.Path() + "vanesvc");
    ASSERT_TRUE(WaitListening(serverPort_, kWaitMs, server_.get())) << server_->Stderr();
    ASSERT_TRUE(sim_.WaitConnections(1, kWaitMs, server_.get())) << server_->Stderr();
  }

  // The relay without windows, once it has announced both ends and the server has taken it
  // among its clients.
  void StartRelay() {
    relay_ = std::make_unique<TChild>(
        dir_.Path() + "vanerelay",
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(relayPort_), "--server",
                                 "127.0.0.1:" + std::to_string(serverPort_)},
        dir_.Path() + "vanerelay");
    const std::string ready = "Ringvane サーバ 127.0.0.1 (" + std::to_string(serverPort_) + ")";
    ASSERT_TRUE(test::WaitUntil([&] {
      return Contains(relay_->Stdout(), ready) || !relay_->Running();
    })) << relay_->Stderr();
    ASSERT_TRUE(Contains(relay_->Stdout(), "中継サーバ 127.0.0.1 (" + std::to_string(relayPort_) +
                                               ")\n" + ready + "\n"))
        << relay_->Stdout() << relay_->Stderr();
    ASSERT_TRUE(WaitRelayAmongServerClients());
  }

  // The server counts the relay among its clients once its client list holds it and the
  // asking client.
  bool WaitRelayAmongServerClients() {
    return test::WaitUntil([&] {
      TProtocolClient admin;
      if (!admin.Connect(serverPort_, kWaitMs))
        return false;
      admin.SendLine("CLLIST");
      auto list = admin.Response(kWaitMs);
      return list && list->Data.size() >= 2;
    });
  }

  // A client of the relay, once the relay has logged its connection.
  std::unique_ptr<test::TRelayClient> Connect() {
    auto c = std::make_unique<test::TRelayClient>();
    EXPECT_TRUE(c->Connect(relayPort_));
    EXPECT_TRUE(WaitLogged(Peer(*c) + "クライアント接続開始"));
    return c;
  }

  bool WaitLogged(const std::string& line) {
    return test::WaitUntil([&] { return Contains(relay_->Stdout(), line + "\n"); });
  }

  TSimulatorPeer sim_;
  TProgramDir dir_;
  uint16_t serverPort_ = 0;
  uint16_t relayPort_ = 0;
  int keepAliveTimeout_ = 90;  // seconds
  std::unique_ptr<TChild> server_;
  std::unique_ptr<TChild> relay_;
};

// The document the relay makes of a call of adapter 0 with `escaped` in its number element,
// without the date and time the simulator gives it.
void ExpectDocument(const std::string& message, int numType, const std::string& escaped) {
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message.back(), '\0');
  const std::string bytes = message.substr(0, message.size() - 1);
  EXPECT_FALSE(Contains(bytes, std::string(1, '\0')));
  const std::string xml = Cp932ToUtf8(bytes);
  EXPECT_FALSE(Contains(xml, "\xEF\xBF\xBD")) << "not Shift_JIS: " << xml;
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><number-display-data>"
                      "<adaptor-index>0</adaptor-index><year>",
                      0),
            0u)
      << xml;
  const std::string tail = "</minute><numtype>" + std::to_string(numType) + "</numtype><number>" +
                           escaped + "</number></number-display-data>";
  EXPECT_TRUE(xml.size() > tail.size() && xml.substr(xml.size() - tail.size()) == tail) << xml;
}

TEST_F(RelayE2e, EveryCallReachesEveryClientAsOneShiftJisDocumentInCallOrder) {
  StartServer();
  StartRelay();
  auto a = Connect();
  auto b = Connect();
  auto silent = Connect();                                    // connected, never reads
  ASSERT_TRUE(b->Send(std::string("anything\0at all", 15)));  // read and discarded

  struct TCall {
    std::string Number;
    int NumType;
    std::string Escaped;
  };
  const std::vector<TCall> calls = {
      {"0312345678", 0, "0312345678"},
      {"12&3<4>5", 0, "12&amp;3&lt;4&gt;5"},
      {"P", 1, "P"},
      {"東京03", 5, "東京03"},
      // The server's data line cannot carry a double quote: the call comes with '?'.
      {"03\"12", 0, "03?12"},
  };
  for (const auto& call : calls) {
    sim_.SendCall(call.Number);
    const std::string logged =
        call.Number.find('"') == std::string::npos ? call.Number : call.Escaped;
    ASSERT_TRUE(WaitLogged("電話着信 [" + logged + "]")) << relay_->Stdout();
  }
  for (auto* c : {a.get(), b.get()}) {
    auto messages = c->Read(calls.size(), kWaitMs);
    ASSERT_EQ(messages.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].Number);
      ExpectDocument(messages[i], calls[i].NumType, calls[i].Escaped);
    }
    // The Shift_JIS bytes themselves: "東京".
    EXPECT_TRUE(Contains(messages[3],
                         "<number>\x93\x8C\x8B\x9E"
                         "03</number>"));
  }

  // A client that comes after those calls gets only the ones after it.
  auto late = Connect();
  sim_.SendCall("0120");
  for (auto* c : {a.get(), b.get(), late.get()}) {
    auto messages = c->Read(1, kWaitMs);
    ASSERT_EQ(messages.size(), 1u);
    ExpectDocument(messages[0], 0, "0120");
    EXPECT_EQ(c->Pending(), "");
  }
  // The silent client holds all six, unread, and is still connected.
  auto held = silent->Read(6, kWaitMs);
  EXPECT_EQ(held.size(), 6u);

  relay_->Signal(SIGTERM);
  EXPECT_EQ(relay_->WaitExit(kWaitMs), 0);
  EXPECT_TRUE(a->WaitClosed(kWaitMs));
}

TEST_F(RelayE2e, TheServerGoingAwayIsLoggedAndTheRelayComesBackWhenTheServerDoes) {
  StartServer();
  StartRelay();
  auto before = Connect();

  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->WaitExit(kWaitMs), 0);
  ASSERT_TRUE(WaitLogged("Ringvane サーバから接続切断されました。")) << relay_->Stdout();

  // Still accepting, and the earlier client's connection is open (nothing to read, no end).
  auto after = Connect();
  EXPECT_TRUE(relay_->Running());
  EXPECT_TRUE(before->Read(1, 0).empty());
  EXPECT_FALSE(before->WaitClosed(0));

  // The server starts again on its port: the relay connects again and relays the next call to
  // both clients.
  StartServer();
  ASSERT_TRUE(WaitLogged("Ringvane サーバに再接続しました。")) << relay_->Stdout();
  ASSERT_TRUE(WaitRelayAmongServerClients());
  sim_.SendCall("0312345678");
  for (auto* c : {before.get(), after.get()}) {
    auto messages = c->Read(1, kWaitMs);
    ASSERT_EQ(messages.size(), 1u) << relay_->Stdout();
    ExpectDocument(messages[0], 0, "0312345678");
  }

  relay_->Signal(SIGINT);
  EXPECT_EQ(relay_->WaitExit(kWaitMs), 0);
  EXPECT_TRUE(before->WaitClosed(kWaitMs));
  EXPECT_TRUE(after->WaitClosed(kWaitMs));
}

// A keep-alive time-out shorter than the receivers' NOP interval makes the server drop the
// relay as a silent client; the relay comes back each time.
TEST_F(RelayE2e, ARelayTheServerDropsForItsSilenceComesBack) {
  keepAliveTimeout_ = 2;
  StartServer();
  StartRelay();
  ASSERT_TRUE(WaitLogged("Ringvane サーバから接続切断されました。")) << relay_->Stdout();
  ASSERT_TRUE(WaitLogged("Ringvane サーバに再接続しました。")) << relay_->Stdout();
  EXPECT_TRUE(relay_->Running());
  relay_->Signal(SIGTERM);
  EXPECT_EQ(relay_->WaitExit(kWaitMs), 0);
}

// The window program on an X display of the test's own: the dialog's defaults (127.0.0.1:9877
// for the relay, 127.0.0.1:9876 for the server) taken with Return, then a call relayed while the
// main window shows it. With RV_SCREENSHOT_DIR set, the main window is saved there as
// vanerelay.png (the picture in the README).
TEST_F(RelayE2e, TheWindowProgramStartsWithTheDialogsDefaultsAndRelays) {
  if (!InOwnNetworkNamespace())
    GTEST_SKIP() << "the default ports are free only in a network namespace of the test's own";
  serverPort_ = 9876;
  relayPort_ = 9877;
  StartServer();
  xtest::TXvfb x(800, 600);
  relay_ = std::make_unique<TChild>(dir_.Path() + "vanerelay", std::vector<std::string>{},
                                    dir_.Path() + "vanerelay", x.Environment());

  std::vector<std::string> dialog;
  ASSERT_TRUE(test::WaitUntil([&] {
    dialog = x.WindowsOf(relay_->Pid(), true, "設定");
    return !dialog.empty();
  })) << relay_->Stderr();
  EXPECT_EQ(xtest::RunTool(x.Display(), {"xdotool", "windowfocus", "--sync", dialog[0]}).Status, 0);
  EXPECT_EQ(xtest::RunTool(x.Display(), {"xdotool", "key", "Return"}).Status, 0);

  test::TRelayClient client;
  ASSERT_TRUE(test::WaitUntil([&] { return client.Connect(relayPort_) || !relay_->Running(); }))
      << relay_->Stderr();
  ASSERT_TRUE(client.Fd() >= 0) << relay_->Stderr();
  std::vector<std::string> main;
  ASSERT_TRUE(test::WaitUntil([&] {
    main = x.WindowsOf(relay_->Pid(), true, "FlashMX");
    return main.size() == 1 && main != dialog;
  }));
  ASSERT_TRUE(WaitRelayAmongServerClients());
  sim_.SendCall("0312345678");
  auto messages = client.Read(1, kWaitMs);
  ASSERT_EQ(messages.size(), 1u);
  ExpectDocument(messages[0], 0, "0312345678");

  if (const char* shots = std::getenv("RV_SCREENSHOT_DIR")) {
    EXPECT_TRUE(x.Screenshot(std::string(shots) + "/vanerelay.png", main[0]));
  }
  relay_.reset();  // before its display goes
}

// Start-up failures and command line checks need no server.
struct TStartCase {
  const char* Name;
  std::vector<std::string> Args;  // "RELAY" and "BUSY" stand for ports of the test
  int Status;
  std::string Stderr;
};

class RelayStart : public ::testing::TestWithParam<TStartCase> {};

TEST_P(RelayStart, FailsWithTheTextOfItsCheck) {
  const auto& c = GetParam();
  if (std::string(c.Name) == "RelayHostUnknown" && !InOwnNetworkNamespace())
    GTEST_SKIP() << "a host lookup must not leave the machine";
  TProgramDir dir;
  dir.AddProgram("vanerelay");
  TWSStreamSock busy("127.0.0.1", 0);  // a port in use
  busy.Listen();
  std::vector<std::string> args;
  for (std::string a : c.Args) {
    for (auto [word, port] : {std::pair<std::string, int>{"RELAY", FreeTcpPort()},
                              std::pair<std::string, int>{"BUSY", busy.LocalPort()},
                              std::pair<std::string, int>{"CLOSED", FreeTcpPort()}}) {
      if (auto at = a.find(word); at != std::string::npos)
        a.replace(at, word.size(), std::to_string(port));
    }
    args.push_back(a);
  }
  // No display for any of them, whatever the test runs under.
  TChild relay(dir.Path() + "vanerelay", args, dir.Path() + "vanerelay",
               {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
  EXPECT_EQ(relay.WaitExit(kWaitMs), c.Status);
  EXPECT_TRUE(Contains(relay.Stderr(), c.Stderr)) << relay.Stderr();
  EXPECT_EQ(relay.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayStart,
    ::testing::Values(
        TStartCase{"ServerNotListening",
                   {"--listen", "127.0.0.1:RELAY", "--server", "127.0.0.1:CLOSED"},
                   1,
                   "vanerelay: Ringvane サーバに接続できません。（"},
        TStartCase{"RelayPortInUse",
                   {"--listen", "127.0.0.1:BUSY", "--server", "127.0.0.1:CLOSED"},
                   1,
                   "vanerelay: 中継サーバを構築できません。（"},
        TStartCase{"RelayHostUnknown",
                   {"--listen", "no-such-host.invalid:RELAY", "--server", "127.0.0.1:CLOSED"},
                   1,
                   "vanerelay: 中継サーバの IP アドレス（またはホスト名）が不正です。\n"},
        TStartCase{"RelayPortTooLarge",
                   {"--listen", "127.0.0.1:70000", "--server", "127.0.0.1:CLOSED"},
                   1,
                   "vanerelay: 中継サーバのポート番号が不正です。\n"},
        TStartCase{"ServerPortMissing",
                   {"--server", "127.0.0.1"},
                   1,
                   "vanerelay: Ringvane サーバのポート番号が不正です。\n"},
        TStartCase{"ServerAddressEmpty",
                   {"--server", " :9876"},
                   1,
                   "vanerelay: Ringvane サーバの IP アドレスを入力して下さい。\n"},
        TStartCase{"UnknownOption", {"--listen", "127.0.0.1:RELAY", "--bogus"}, 2, "--bogus"},
        TStartCase{"WindowWithoutDisplay", {}, 1, "vanerelay: no display for the window"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace rv::e2e
