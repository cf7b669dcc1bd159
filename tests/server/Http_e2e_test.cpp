// The real service host with [Dispatch.HTTP] enabled, the simulator as the peer of its "DEMO:"
// adapter, and clients of the web API and the event stream on 127.0.0.1.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "HttpTestSupport.h"
#include "common/PasswordHash.h"
#include "e2e/NetworkNamespace.h"
#include "server/HttpAuth.h"
#include "support/E2eSupport.h"

namespace rv::e2e {
namespace {

using nlohmann::json;
using test::THttpTestClient;

constexpr int kWaitMs = test::kWaitMs;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Fixture for the tests below. SetUp fills settings_, a test may still change it, and StartServer
// then writes it out and launches the host, so a change made after StartServer does not reach the
// running server. The server is a local of the test body and so is destroyed before the simulator
// and the directory it uses.
class HttpE2e : public ::testing::Test {
 protected:
  // Both ports are picked before the server starts, because the tests must know them to wait on
  // them and connect. Multicast is off, so the HTTP tests send nothing to a group.
  void SetUp() override {
    dir_.AddProgram("vanesvc");
    settings_.LogDir = dir_.Path() + "logs";
    settings_.Adaptors = {sim_.AdaptorPortName()};
    settings_.TcpPort = FreeTcpPort();
    settings_.Multicast = false;
    httpPort_ = FreeTcpPort();
    WriteFile(dir_.Path() + "index.html", "<!doctype html><title>Ringvane</title>\n");
  }

  // The section with `more` key lines ("key=value\r\n").
  std::string Http(const std::string& more = {}) const {
    // `more` lands inside [Dispatch.HTTP], so it must hold keys of that section. Another section
    // is appended after the returned text, as the call log tests do.
    return "[Dispatch.HTTP]\r\nenabled=true\r\nbindPort=" + std::to_string(httpPort_) +
           "\r\nwebRoot=" + dir_.Path() + "\r\n" + more;
  }

  // `peer`: the simulator of the server's adapter (the fixture's when null).
  std::unique_ptr<TChild> StartServer(const std::string& sections, bool httpListens = true,
                                      TSimulatorPeer* peer = nullptr) {
    // The settings are written anew at each start, in the same directory. A second start in one
    // test therefore finds the same ports and whatever files the first server left there.
    dir_.WriteSettings(settings_.Text() + sections);
    auto server = std::make_unique<TChild>(dir_.Path() + "vanesvc", std::vector<std::string>{},
                                           dir_.Path() + "vanesvc");
    // EXPECT rather than ASSERT, here and below: ASSERT returns without a value, which a function
    // returning a pointer does not allow. After a failed wait the test still gets its server and
    // goes on.
    EXPECT_TRUE(WaitListening(settings_.TcpPort, kWaitMs, server.get())) << Failure(*server);
    // A test that wants the HTTP dispatcher refused passes false, since waiting for its port would
    // then run to the time-out and fail.
    if (httpListens) {
      EXPECT_TRUE(WaitListening(httpPort_, kWaitMs, server.get())) << Failure(*server);
    }
    // The adapter's connection comes on its own time, apart from the listening ports. Without this
    // wait a call sent right after the start could find no adapter connected.
    EXPECT_TRUE((peer ? *peer : sim_).WaitConnections(1, kWaitMs, server.get()))
        << Failure(*server);
    return server;
  }

  // Costs nothing in a passing test: GoogleTest evaluates what is streamed into an assertion only
  // when the assertion fails.
  std::string Failure(TChild& server) {
    return "server " + std::string(server.Running() ? "runs" : "ended") +
           "\nstderr: " + server.Stderr() + "\nlog: " + DatedLog();
  }
  // Reads the file afresh on each call, so it can be polled until a line appears.
  std::string DatedLog() const { return ReadFile(settings_.LogDir + "/" + TodayLogName()); }

  // A stream whose first event (the reconnection delay) has come: calls from now on reach it.
  std::unique_ptr<THttpTestClient> OpenStream(const std::string& extra = {}) {
    auto c = std::make_unique<THttpTestClient>(httpPort_);
    // Sent raw instead of through Get: a stream has no length, so Get would keep reading for the
    // close and swallow the events into a body. ReadHeader stops at the blank line and leaves the
    // events that follow in the client's buffer.
    EXPECT_TRUE(c->Send("GET /api/events HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n"));
    const auto header = c->ReadHeader();
    EXPECT_TRUE(header && header->Status == 200);
    EXPECT_TRUE(c->NextEvent());
    return c;
  }

  // Uses a new connection for each request. With no answer it returns a null json, on which
  // ["calls"].size() gives 0. A bad status is recorded as a failure even inside a WaitUntil poll,
  // so a later good answer does not rescue the test.
  json GetJson(const std::string& target) {
    THttpTestClient c(httpPort_);
    const auto a = c.Get(target);
    EXPECT_TRUE(a && a->Status == 200) << target;
    return a ? json::parse(a->Body) : json{};
  }

  TSimulatorPeer sim_;
  TProgramDir dir_;
  TServerSettings settings_;
  uint16_t httpPort_ = 0;
};

TEST_F(HttpE2e, ASimulatedCallReachesTheStreamAndTheApiAndAReconnectionMissesNothing) {
  // The phone book writes the number with hyphens and the simulator sends it without, so finding
  // the name also shows that the two forms match.
  WriteFile(dir_.Path() + "phonebook.csv", "03-1234-5678,山田太郎\n");
  auto server = StartServer(Http() + "[Phonebook]\r\nfileName=phonebook.csv\r\n");

  const json adaptors = GetJson("/api/adapters");
  ASSERT_EQ(adaptors["adapters"].size(), 1u);
  EXPECT_EQ(adaptors["adapters"][0]["kind"], "simulator");
  EXPECT_EQ(adaptors["adapters"][0]["state"], "open");
  // Five characters are the "DEMO:" prefix; the API reports the port without it.
  EXPECT_EQ(adaptors["adapters"][0]["port"], sim_.AdaptorPortName().substr(5));

  auto stream = OpenStream();
  sim_.SendCall("0312345678");
  const auto e = stream->NextEventNamed("call");
  ASSERT_TRUE(e) << Failure(*server);
  const json call = json::parse(e->Data);
  EXPECT_EQ(call["number"], "0312345678");
  EXPECT_EQ(call["name"], "山田太郎");
  EXPECT_EQ(call["adapter"], 0);
  // The event's id and the id in its data must agree, since the page hands the event's id back as
  // Last-Event-ID to resume.
  EXPECT_EQ(std::to_string(call["id"].get<int64_t>()), e->Id);
  EXPECT_EQ(GetJson("/api/calls")["calls"][0]["id"], call["id"]);

  // The page loses its stream; a call comes meanwhile; the stream it opens again with the last
  // id it saw gets that call first.
  stream.reset();
  sim_.SendCall("P");
  // The second call must be recorded before the stream is opened again. Otherwise it could arrive
  // live and the test would pass without the replay.
  ASSERT_TRUE(test::WaitUntil([&] { return GetJson("/api/calls")["calls"].size() == 2; }));
  auto resumed = OpenStream("Last-Event-ID: " + e->Id + "\r\n");
  const auto missed = resumed->NextEventNamed("call");
  ASSERT_TRUE(missed);
  EXPECT_EQ(json::parse(missed->Data)["kind"], 1);
  EXPECT_EQ(json::parse(missed->Data)["number"], "P");

  const std::string metrics = [&] {
    THttpTestClient c(httpPort_);
    const auto a = c.Get("/metrics");
    return a ? a->Body : std::string();
  }();
  EXPECT_TRUE(Contains(metrics, "ringvane_calls_total{adapter=\"0\",kind=\"number\"} 1"))
      << metrics;
  EXPECT_TRUE(Contains(metrics, "ringvane_calls_total{adapter=\"0\",kind=\"withheld\"} 1"));
  // One stream, not two: the first was closed by the reset and must have left the count.
  EXPECT_TRUE(Contains(metrics, "ringvane_http_event_streams 1")) << metrics;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0) << Failure(*server);
  // Checked after the exit, with `resumed` still held open on this side, so the end of the stream
  // comes from the server.
  EXPECT_TRUE(resumed->WaitClosed());
  EXPECT_TRUE(Contains(DatedLog(), "(HTTP) ＨＴＴＰ転送を有効にします。")) << DatedLog();
}

TEST_F(HttpE2e, AnAdapterThatGoesAwayIsToldToTheStreamsAndTheMetrics) {
  // A peer of its own rather than sim_, so that the test can destroy it while the server runs.
  auto peer = std::make_unique<TSimulatorPeer>();
  settings_.Adaptors = {peer->AdaptorPortName()};
  auto server = StartServer(Http(), true, peer.get());
  auto stream = OpenStream();
  // The stream is already open here, so the loss must arrive as an event and not as part of the
  // state at connection.
  peer.reset();
  const auto e = stream->NextEventNamed("adapters");
  ASSERT_TRUE(e) << Failure(*server);
  EXPECT_EQ(json::parse(e->Data)["adapters"][0]["state"], "lost");
  EXPECT_EQ(GetJson("/api/adapters")["adapters"][0]["state"], "lost");
  THttpTestClient c(httpPort_);
  const auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  // The newline in the wanted text makes 0 the whole value of the sample.
  EXPECT_TRUE(Contains(metrics->Body, "kind=\"simulator\",state=\"lost\"} 0\n")) << metrics->Body;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0) << Failure(*server);
}

TEST_F(HttpE2e, WithTheCallLogTheIdsAreItsOwnAndAStreamResumesAcrossARestart) {
  const std::string sections =
      Http() + "[CallLog]\r\nenabled=true\r\nfileName=calls.sqlite\r\nkeepDays=0\r\nmaxCalls=0\r\n";
  // Outlives the block below. The first server has to be gone before the second starts, as both
  // use the same ports and the same log file.
  std::string lastId;
  {
    auto server = StartServer(sections);
    auto stream = OpenStream();
    sim_.SendCall("0312345678");
    const auto e = stream->NextEventNamed("call");
    ASSERT_TRUE(e) << Failure(*server);
    lastId = e->Id;
    EXPECT_EQ(GetJson("/api/calls/" + lastId)["number"], "0312345678");
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(kWaitMs), 0) << Failure(*server);
  }
  // A new server, the same log: a call it takes before the page is back reaches the page's
  // stream when it resumes, after the last id it saw.
  auto server = StartServer(sections);
  sim_.SendCall("0399998888");
  // Two calls: one from before the restart and one taken now, so the new server has read the old
  // log.
  ASSERT_TRUE(test::WaitUntil([&] { return GetJson("/api/calls")["calls"].size() == 2; }))
      << Failure(*server);
  auto resumed = OpenStream("Last-Event-ID: " + lastId + "\r\n");
  const auto e = resumed->NextEventNamed("call");
  ASSERT_TRUE(e);
  // Compared as numbers, because as text "10" sorts before "9".
  EXPECT_GT(std::stoll(e->Id), std::stoll(lastId));
  EXPECT_EQ(json::parse(e->Data)["number"], "0399998888");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0) << Failure(*server);
}

TEST_F(HttpE2e, TheLogIsReadableAsSoonAsThePageListensAndALogThatCannotOpenLeavesThePageLive) {
  {
    // The first request, as soon as the port listens, finds the log's tables.
    auto server = StartServer(Http() +
                              "[CallLog]\r\nenabled=true\r\nfileName=calls.sqlite\r\nkeepDays=0\r\n"
                              "maxCalls=0\r\n");
    THttpTestClient c(httpPort_);
    const auto a = c.Get("/api/calls");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200) << a->Body;
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(kWaitMs), 0) << Failure(*server);
  }
  // A log whose file cannot be made: the page still gets every call as it comes.
  auto server = StartServer(Http() +
                            "[CallLog]\r\nenabled=true\r\nfileName=/proc/nowhere/calls.sqlite\r\n"
                            "keepDays=0\r\nmaxCalls=0\r\n");
  auto stream = OpenStream();
  sim_.SendCall("0312345678");
  const auto e = stream->NextEventNamed("call");
  ASSERT_TRUE(e) << Failure(*server);
  EXPECT_EQ(json::parse(e->Data)["number"], "0312345678");
  // The list still has the call although no log file could be made, so it does not depend on the
  // log.
  EXPECT_EQ(GetJson("/api/calls")["calls"][0]["number"], "0312345678");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0) << Failure(*server);
}

TEST_F(HttpE2e, OffLoopbackEveryRequestNeedsAUserAndTheCredentialsNeedTls) {
  if (!InOwnNetworkNamespace())
    GTEST_SKIP() << "binds every interface only inside a network namespace of its own";
  // Without TLS the dispatcher does not start, and says why; the server serves on.
  {
    auto server = StartServer(Http("bindAddr=0.0.0.0\r\n"), false);
    // Polled, because StartServer was told not to wait for the HTTP port and so says nothing about
    // when the refusal is logged.
    ASSERT_TRUE(test::WaitUntil([&] {
      return Contains(DatedLog(), "ＨＴＴＰ転送を有効にできません");
    })) << Failure(*server);
    EXPECT_TRUE(Contains(DatedLog(), "TLS")) << DatedLog();
    EXPECT_FALSE(THttpTestClient(httpPort_).Connected());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(kWaitMs), 0) << Failure(*server);
  }
  // With TLS, a request without the user's name and password is refused.
  ASSERT_TRUE(test::MakeCertificate(dir_.Path() + "cert.pem", dir_.Path() + "key.pem"));
  // The settings hold the hash of the password, while the client below sends the password itself
  // in the Basic header.
  auto server =
      StartServer(Http("bindAddr=0.0.0.0\r\ncertFile=cert.pem\r\nkeyFile=key.pem\r\n"
                       "users=vane:" +
                       HashPassword("e2e-Pa55word") + "\r\n"));
  // Ends after a header line, without the blank line, so that each use can add its own fields and
  // then close the header. "Connection: close" is needed because Exchange reads until the server
  // ends the connection.
  const std::string request = "GET /api/adapters HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  {
    test::TTlsClient anonymous(httpPort_);
    ASSERT_TRUE(anonymous.Connected());
    const std::string answer = anonymous.Exchange(request + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
    EXPECT_TRUE(Contains(answer, "WWW-Authenticate: Basic realm=")) << answer;
  }
  test::TTlsClient user(httpPort_);
  ASSERT_TRUE(user.Connected());
  const std::string answer = user.Exchange(request + "Authorization: Basic " +
                                           EncodeBase64("vane:e2e-Pa55word") + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kWaitMs), 0) << Failure(*server);
}

}  // namespace
}  // namespace rv::e2e
