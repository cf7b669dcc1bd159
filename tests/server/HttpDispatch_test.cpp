// The HTTP dispatcher in the test process on 127.0.0.1: requests as a browser and as a hostile
// client send them, event streams, TLS with a certificate the test makes.

#include "server/HttpDispatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DispatchTestSupport.h"
#include "HttpTestSupport.h"
#include "common/PasswordHash.h"
#include "platform/Error.h"
#include "server/AdaptorStatus.h"
#include "server/CallRing.h"
#include "server/HttpAuth.h"
#include "support/TempDir.h"

namespace rv {
namespace {

using nlohmann::json;
using test::THttpTestClient;
using test::TRecordingListener;
using test::TTempDir;
using test::WaitUntil;

// The date is the same for all calls made here, so tests tell them apart by number, adaptor and
// the id the dispatcher gives them.
PNumberDisplayData Call(const std::string& number, int32_t adaptor = 0,
                        NumberType kind = ntValidNumber) {
  return MakeNumberDisplayData(adaptor, 2027, 1, 1, 5, 21, 34, kind, number);
}

// SetUp() prepares settings and context but does not start the dispatcher: a test first changes
// settings_ or context_ as it needs, then calls Start(). A change made after Start() comes too
// late for the dispatcher's creation.
class HttpDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(web_.File("index.html"), "<!doctype html><title>Ringvane</title>\n");
    settings_.Enabled = true;
    settings_.BindAddr = "127.0.0.1";
    settings_.BindPort = 0;  // the system's choice
    settings_.Backlog = 16;
    settings_.MaxClients = 16;
    context_.WebRoot = web_.Path();
    // Calls kept in memory are numbered from here, so the first call of a test is 100, the next
    // 101 and so on.
    context_.FirstRingId = 100;
    board_->Reset({{0, "127.0.0.1:9875", "simulator", TAdaptorState::Open},
                   {1, "/dev/ttyUSB0", "serial", TAdaptorState::Closed}});
    context_.Adaptors = board_;
  }
  // Runs also when a failed ASSERT has left the test early, so the dispatcher does not outlive the
  // listener and the web directory.
  void TearDown() override { Stop(); }

  // The port is asked for after creation because the settings hold 0; the clients of the tests
  // connect to the number the system chose.
  void Start() {
    dispatcher_ = CreateHttpDispatcher(&listener_, settings_, context_);
    port_ = dispatcher_->LocalPort();
  }
  // Terminate() comes first, as WaitFor() waits for the end it asks for, and the listener's count
  // is read after that wait, when it must be exactly 1. The pointer is reset last since it is the
  // key for the count. A second call finds no dispatcher and returns, so a test may stop it before
  // TearDown() does.
  void Stop() {
    if (!dispatcher_)
      return;
    dispatcher_->Terminate();
    dispatcher_->WaitFor();
    EXPECT_EQ(listener_.TerminatedOf(dispatcher_.get()), 1);
    dispatcher_.reset();
  }

  // An event stream whose header has been read.
  std::unique_ptr<THttpTestClient> OpenStream(const std::string& target = "/api/events",
                                              const std::string& extra = {}) {
    auto c = std::make_unique<THttpTestClient>(port_);
    EXPECT_TRUE(c->Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n"));
    const auto header = c->ReadHeader();
    // ASSERT macros need a function that returns void. This one returns the client, so a failure
    // is recorded and the helper goes on, with the header read only if there is one.
    EXPECT_TRUE(header && header->Status == 200);
    if (header) {
      EXPECT_EQ(header->Header("content-type"), "text/event-stream; charset=utf-8");
    }
    // The stream's first event (the reconnection delay) comes once the dispatcher fans calls
    // out to it.
    const auto first = c->NextEvent();
    // Waiting here keeps tests from dispatching a call before the stream can receive it. The event
    // has neither a name nor an id, so it is not taken for a call.
    EXPECT_TRUE(first && first->Event.empty() && first->Id.empty());
    return c;
  }

  // Opens a new connection for each request and expects JSON that must not be cached, for error
  // answers as well. Without an answer the failure is recorded and an empty value returned.
  json GetJson(const std::string& target, int status = 200) {
    THttpTestClient c(port_);
    const auto a = c.Get(target);
    EXPECT_TRUE(a);
    if (!a)
      return {};
    EXPECT_EQ(a->Status, status) << target << ": " << a->Body;
    EXPECT_EQ(a->Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(a->Header("cache-control"), "no-store");
    return json::parse(a->Body);
  }

  TTempDir web_{"ringvane-web"};
  TDispHttpEnv settings_;
  THttpDispatcherContext context_;
  std::shared_ptr<TAdaptorStatusBoard> board_ = std::make_shared<TAdaptorStatusBoard>();
  // The dispatcher holds a plain pointer to this listener, so it has to be stopped before the
  // fixture is destroyed.
  TRecordingListener listener_;
  std::shared_ptr<THttpDispatcher> dispatcher_;
  uint16_t port_ = 0;
};

TEST_F(HttpDispatcher, EveryStreamGetsEachCallAndTheApiListsIt) {
  context_.HeaderTimeoutMs = 60000;
  Start();
  auto first = OpenStream();
  auto second = OpenStream();
  // A number that would be markup, and a name from the line: both travel as JSON text.
  dispatcher_->Dispatch(MakeNumberDisplayData(
      {0, 2027, 1, 1, 5, 21, 34, ntValidNumber, "<script>alert(1)</script>"}, "山田太郎"));
  // Both streams must deliver the call under the same id; reading it from one does not use it up
  // for the other.
  for (auto* stream : {first.get(), second.get()}) {
    const auto e = stream->NextEventNamed("call");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Id, "100");
    const json call = json::parse(e->Data);
    EXPECT_EQ(call["id"], 100);
    EXPECT_EQ(call["number"], "<script>alert(1)</script>");
    EXPECT_EQ(call["name"], "山田太郎");
    EXPECT_EQ(call["port"], "127.0.0.1:9875");
    EXPECT_EQ(call["kind"], 0);
    EXPECT_EQ(call["record"], json::parse(R"({"year":2027,"month":1,"day":1,"dayOfWeek":5,
                                               "hour":21,"minute":34})"));
    // The time of receipt differs from run to run, so just its UTC suffix is checked.
    EXPECT_TRUE(call["received"].get<std::string>().ends_with("Z"));
  }
  dispatcher_->Dispatch(Call("P", 1, ntUnnotify));
  // Reading the second call from the stream shows that the dispatcher has handled it; without this
  // wait the list below might still hold one call.
  ASSERT_TRUE(first->NextEventNamed("call"));

  const json page = GetJson("/api/calls");
  ASSERT_EQ(page["calls"].size(), 2u);
  EXPECT_EQ(page["calls"][0]["id"], 101);  // newest first
  EXPECT_EQ(page["calls"][0]["kind"], 1);
  EXPECT_EQ(page["next"], nullptr);
  EXPECT_EQ(GetJson("/api/calls/100")["number"], "<script>alert(1)</script>");
  EXPECT_EQ(GetJson("/api/calls/99", 404)["error"], "no such call");
  EXPECT_EQ(GetJson("/api/calls?q=%E5%B1%B1%E7%94%B0")["calls"].size(), 1u);  // 山田

  const json adaptors = GetJson("/api/adapters");
  EXPECT_EQ(adaptors, json::parse(R"({"adapters":[
      {"index":0,"port":"127.0.0.1:9875","kind":"simulator","state":"open"},
      {"index":1,"port":"/dev/ttyUSB0","kind":"serial","state":"closed"}]})"));
}

// The five calls get the ids 100 to 104. A limit of 2 gives 104 and 103 with next 103; before=103
// leaves that call out and gives 102 and 101 with next 101; before=101 gives 100 alone, and next
// is null because nothing older is left.
TEST_F(HttpDispatcher, PagesOfCallsAreBoundedAndLinked) {
  Start();
  auto stream = OpenStream();
  for (int i = 0; i < 5; ++i)
    dispatcher_->Dispatch(Call("030000000" + std::to_string(i)));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(stream->NextEventNamed("call"));
  json page = GetJson("/api/calls?limit=2");
  ASSERT_EQ(page["calls"].size(), 2u);
  EXPECT_EQ(page["calls"][1]["id"], 103);
  EXPECT_EQ(page["next"], 103);
  page = GetJson("/api/calls?limit=2&before=103");
  EXPECT_EQ(page["calls"][0]["id"], 102);
  EXPECT_EQ(page["next"], 101);
  page = GetJson("/api/calls?limit=2&before=101");
  EXPECT_EQ(page["calls"].size(), 1u);
  EXPECT_EQ(page["next"], nullptr);
  // Hyphens and blanks of the search text do not count for the number.
  EXPECT_EQ(GetJson("/api/calls?q=0000-0003")["calls"][0]["id"], 103);
  // The plus signs decode to blanks and are dropped, leaving 000003, which occurs in 0300000003
  // and in none of the other four numbers.
  EXPECT_EQ(GetJson("/api/calls?q=00+00+03")["calls"].size(), 1u);
  // Values outside the range and values that are not plain whole numbers get a 400 with an error
  // text; 1e3 is not read as 1000.
  for (const char* bad : {"limit=0", "limit=501", "limit=x", "before=-1", "before=1e3"})
    EXPECT_EQ(GetJson(std::string("/api/calls?") + bad, 400)["error"].is_string(), true) << bad;
  EXPECT_EQ(GetJson("/api/calls?q=" + std::string(201, 'a'), 400)["error"].is_string(), true);
}

TEST_F(HttpDispatcher, AStreamResumesAfterTheLastEventItSaw) {
  Start();
  auto watcher = OpenStream();
  for (const char* n : {"0311111111", "0322222222", "0333333333"})
    dispatcher_->Dispatch(Call(n));
  // All three calls must have reached the history before a client resumes, or the replay below
  // could come up short.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(watcher->NextEventNamed("call"));
  // By the header, as a reconnecting browser sends it, or by the query.
  for (const auto& [target, extra] : std::vector<std::pair<std::string, std::string>>{
           {"/api/events", "Last-Event-ID: 100\r\n"}, {"/api/events?lastEventId=100", ""}}) {
    // The client claims to have seen 100, so the replay starts at 101 and goes on with 102, oldest
    // first, the reverse of the order in the call list.
    auto resumed = OpenStream(target, extra);
    auto e = resumed->NextEventNamed("call");
    ASSERT_TRUE(e) << target;
    EXPECT_EQ(e->Id, "101");
    e = resumed->NextEventNamed("call");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Id, "102");
    // Then live, each call once.
    dispatcher_->Dispatch(Call("0344444444"));
    e = resumed->NextEventNamed("call");
    ASSERT_TRUE(e);
    EXPECT_EQ(json::parse(e->Data)["number"], "0344444444");
    ASSERT_TRUE(watcher->NextEventNamed("call"));
  }
}

TEST_F(HttpDispatcher, AdapterChangesAndKeepAlivesReachTheStreams) {
  // A short interval, so that the loop below meets a keep-alive soon.
  context_.KeepAliveMs = 50;
  Start();
  auto stream = OpenStream();
  // The test changes just the board and tells the dispatcher nothing: it has to notice the change
  // and send the new list by itself.
  board_->Update(0, TAdaptorState::Lost, "127.0.0.1:9875");
  const auto e = stream->NextEventNamed("adapters");
  ASSERT_TRUE(e);
  EXPECT_EQ(json::parse(e->Data)["adapters"][0]["state"], "lost");
  // A keep-alive is a comment in the stream, not a named event, so events are read one by one
  // until it turns up. If the stream yields nothing more, the ASSERT ends the loop.
  for (;;) {
    const auto next = stream->NextEvent();
    ASSERT_TRUE(next);
    if (next->Comment == "keep-alive")
      break;
  }
}

TEST_F(HttpDispatcher, ACallLogFeedsTheStreamsWithItsOwnIds) {
  // Starting at 5000 keeps the ids of the log apart from the dispatcher's own, which start at 100,
  // so the id of an event tells where its call came from.
  auto log = std::make_shared<TCallRing>(5000);
  context_.History = log;
  Start();
  auto stream = OpenStream();
  dispatcher_->Dispatch(Call("0399999999"));  // the log brings calls: this one is not taken
  TLoggedCall logged;
  logged.Values = ValuesOf(*Call("0312345678"));
  logged.Name = "電話帳の名前";
  log->Add(logged);
  // Had the dispatched call been taken, it would arrive here first and the list below would hold
  // two calls.
  const auto e = stream->NextEventNamed("call");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Id, "5000");
  EXPECT_EQ(json::parse(e->Data)["name"], "電話帳の名前");
  EXPECT_EQ(GetJson("/api/calls")["calls"].size(), 1u);
}

// A call log whose database cannot be opened: every read raises what the database said.
class TUnreadableHistory : public ICallHistory {
 public:
  std::vector<TLoggedCall> Page(int64_t, size_t, std::string_view) override { throw Refused(); }
  std::optional<TLoggedCall> Find(int64_t) override { throw Refused(); }
  std::vector<TLoggedCall> After(int64_t, size_t) override { throw Refused(); }
  std::vector<TLoggedCall> Recent(int32_t, size_t) override { throw Refused(); }
  // Subscribing succeeds and the observer is not called, so the dispatcher can start and the
  // failure shows when a request reads the history.
  uint64_t Subscribe(TObserver) override { return 1; }
  void Unsubscribe(uint64_t) override {}

 private:
  // The listener is expected to get this text in its error message, while the HTTP answer carries
  // a general sentence without it.
  static EError Refused() { return EError("unable to open database file"); }
};

TEST_F(HttpDispatcher, ACallLogThatCannotBeReadFailsItsAnswersOnly) {
  context_.History = std::make_shared<TUnreadableHistory>();
  Start();
  for (const char* target : {"/api/calls", "/api/calls/5"})
    EXPECT_EQ(GetJson(target, 503)["error"], "the call log cannot be read") << target;
  EXPECT_TRUE(listener_.HasError("通話履歴を読めません (unable to open database file)"));
  // Still listening, and the rest is served.
  EXPECT_EQ(GetJson("/api/adapters")["adapters"].size(), 2u);
  THttpTestClient page(port_);
  const auto a = page.Get("/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);
}

TEST_F(HttpDispatcher, HostileRequestsGetTheirErrorAndNothingElse) {
  Start();
  struct TCase {
    const char* Name;
    std::string Request;
    int Status;
  };
  // Stops short of the blank line that ends a header, so that the cases can add fields of their
  // own and finish it themselves.
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string manyFields = get;
  // Together with Host these are 101 fields in less than 1000 bytes, so their number and not their
  // size is what gets the request refused.
  for (int i = 0; i < 100; ++i)
    manyFields += "X-" + std::to_string(i) + ": y\r\n";
  // The case with the large body sends no body at all: the announced length of 5000 must be enough
  // for the 413. Paths that lead out of the web root get the same 404 as a missing file, whether
  // the dots are escaped or not.
  const std::vector<TCase> cases = {
      {"header larger than the limit", get + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"request line larger than the limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       431},
      {"too many fields", manyFields + "\r\n", 431},
      {"body larger than the limit", get + "Content-Length: 5000\r\n\r\n", 413},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"a method that changes state", "POST /api/calls HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"DELETE", "DELETE /api/calls/1 HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"escaped NUL", "GET /index.html%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no absolute path", "GET index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown API", "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"out of the web root", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"escaped way out", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    // A connection of its own for each case, so that what is left of one bad request is not read
    // as the start of the next.
    THttpTestClient client(port_);
    ASSERT_TRUE(client.Send(c.Request)) << c.Name;
    const auto a = client.Read();
    ASSERT_TRUE(a) << c.Name;
    EXPECT_EQ(a->Status, c.Status) << c.Name;
    EXPECT_EQ(a->Header("content-type"), "application/json; charset=utf-8") << c.Name;
    EXPECT_TRUE(json::parse(a->Body)["error"].is_string()) << c.Name;
    EXPECT_EQ(a->Header("x-content-type-options"), "nosniff") << c.Name;
    if (c.Status == 405) {
      EXPECT_EQ(a->Header("allow"), "GET, HEAD") << c.Name;
    }
  }
}

TEST_F(HttpDispatcher, ThePageComesWithItsHeadersAndIsAskedAgainByItsTag) {
  Start();
  THttpTestClient client(port_);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Status, 200);
  EXPECT_EQ(page->Body, "<!doctype html><title>Ringvane</title>\n");
  EXPECT_EQ(page->Header("content-type"), "text/html; charset=utf-8");
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(page->Header("content-security-policy").rfind("default-src 'self'", 0), 0u);
  EXPECT_EQ(page->Header("referrer-policy"), "no-referrer");
  EXPECT_FALSE(page->Header("last-modified").empty());
  const std::string tag = page->Header("etag");
  ASSERT_FALSE(tag.empty());
  // The same connection is kept for the next requests.
  const auto again = client.Get("/index.html", "If-None-Match: " + tag + "\r\n");
  ASSERT_TRUE(again);
  // "/" and "/index.html" are the same file, so the tag received for one is good for the other.
  EXPECT_EQ(again->Status, 304);
  EXPECT_TRUE(again->Body.empty());
  const auto head = client.Get("/", {}, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  // HEAD reports the length GET would send but no body. The request after it uses the same
  // connection and would be misread if body bytes had followed.
  EXPECT_EQ(head->Header("content-length"), std::to_string(page->Body.size()));
  const auto after = client.Get("/api/adapters");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, 200);
}

TEST_F(HttpDispatcher, SlowIdleAndSurplusConnectionsAreClosed) {
  context_.HeaderTimeoutMs = 200;
  context_.IdleTimeoutMs = 200;
  // The two clients below take both places. The idle client in the second block can be answered
  // only if closing them has freed a place.
  settings_.MaxClients = 2;
  Start();
  {
    // A header that never ends, and a connection that says nothing.
    THttpTestClient slow(port_);
    // The blank line is missing, so the header stays incomplete until the timeout ends the wait.
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    THttpTestClient silent(port_);
    EXPECT_TRUE(slow.WaitClosed());
    EXPECT_TRUE(silent.WaitClosed());
  }
  {
    // Idle after an answer.
    THttpTestClient idle(port_);
    const auto a = idle.Get("/api/adapters");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200);
    EXPECT_TRUE(idle.WaitClosed());
  }
}

TEST_F(HttpDispatcher, MoreClientsThanAllowedAreAnswered503) {
  settings_.MaxClients = 3;
  Start();
  auto one = OpenStream();
  auto two = OpenStream();
  // Takes the third and last place without sending a byte: an open connection counts as a client,
  // with or without a request.
  THttpTestClient silent(port_);
  THttpTestClient fourth(port_);
  // Nothing was sent on this connection, so the 503 comes for the connection itself and not as the
  // answer to a request.
  const auto a = fourth.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 503);
  EXPECT_TRUE(fourth.WaitClosed());
  // A place that comes free is taken again.
  two.reset();
  // The dispatcher learns of the closed stream some time after the reset, so an attempt may still
  // be refused; each try uses a new connection until one gets 200.
  ASSERT_TRUE(WaitUntil([&] {
    THttpTestClient next(port_);
    const auto b = next.Get("/api/adapters");
    return b && b->Status == 200;
  }));
}

TEST_F(HttpDispatcher, ListedUsersMustSayWhoTheyAre) {
  settings_.Users = "alice:" + HashPassword("right horse");
  Start();
  struct TCase {
    const char* Name;
    std::string Authorization;
    int Status;
  };
  const std::vector<TCase> cases = {
      {"none", "", 401},
      {"wrong password", "Basic " + EncodeBase64("alice:wrong"), 401},
      {"unknown user", "Basic " + EncodeBase64("bob:right horse"), 401},
      {"another scheme", "Bearer abc", 401},
      {"right", "Basic " + EncodeBase64("alice:right horse"), 200},
      {"right again (remembered)", "basic " + EncodeBase64("alice:right horse"), 200},
  };
  for (const auto& c : cases) {
    THttpTestClient client(port_);
    // An empty entry leaves the field out altogether instead of sending it without a value.
    const auto a = client.Get(
        "/api/calls", c.Authorization.empty() ? "" : "Authorization: " + c.Authorization + "\r\n");
    ASSERT_TRUE(a) << c.Name;
    EXPECT_EQ(a->Status, c.Status) << c.Name;
    if (c.Status == 401) {
      // The challenge has to name the Basic scheme, which is what makes a browser ask for a name
      // and password.
      EXPECT_EQ(a->Header("www-authenticate").rfind("Basic realm=", 0), 0u) << c.Name;
    }
  }
}

TEST(HttpDispatcherStart, RefusesToServeOffLoopbackWithoutTls) {
  TRecordingListener listener;
  TDispHttpEnv settings;
  settings.Enabled = true;
  settings.BindPort = 0;
  THttpDispatcherContext context;
  for (const char* address : {"0.0.0.0", "::", "192.0.2.1"}) {
    settings.BindAddr = address;
    // EXPECT_THROW would accept any reason, such as an address that cannot be bound; catching the
    // exception lets the test demand that its text speaks of TLS.
    try {
      CreateHttpDispatcher(&listener, settings, context);
      ADD_FAILURE() << "started on " << address;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("TLS"), std::string::npos) << e.what();
    }
  }
  settings.BindAddr = "127.0.0.1";
  settings.CertFile = "cert.pem";  // a key is missing
  // Half a TLS setup is refused on loopback too, rather than served as plain HTTP.
  EXPECT_THROW(CreateHttpDispatcher(&listener, settings, context), std::exception);
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "localhost", " 127.0.0.1 "})
    EXPECT_TRUE(IsLoopbackBindAddr(address)) << address;
  // The last address begins like a loopback one but is a host name, so comparing the beginning
  // would not be enough. An empty address does not count as loopback.
  for (const char* address : {"0.0.0.0", "::", "192.168.1.2", "", "127.0.0.1.example"})
    EXPECT_FALSE(IsLoopbackBindAddr(address)) << address;
}

TEST_F(HttpDispatcher, ServesOverTlsWithTheCertificateOfTheSettings) {
  test::TTempDir keys("ringvane-tls");
  test::TProcessSetup openssl;
  // Makes a self-signed certificate valid for one day. With -nodes the key is written without a
  // passphrase, so it can be loaded without anyone to type one.
  openssl.Argv = {"openssl",  "req",
                  "-x509",    "-newkey",
                  "rsa:2048", "-nodes",
                  "-days",    "1",
                  "-subj",    "/CN=localhost",
                  "-keyout",  keys.File("key.pem"),
                  "-out",     keys.File("cert.pem")};
  openssl.Environment = {{"PATH", "/usr/bin:/bin"}};
  const test::TRun made = test::RunToEnd(openssl, test::kWaitMs);
  ASSERT_EQ(made.Status, 0) << made.Err;
  settings_.CertFile = keys.File("cert.pem");
  settings_.KeyFile = keys.File("key.pem");
  settings_.Users = "alice:" + HashPassword("pw");
  Start();
  test::TTlsClient tls(port_);
  ASSERT_TRUE(tls.Connected());
  const std::string answer = tls.Exchange(
      "GET /api/adapters HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: "
      "Basic " +
      EncodeBase64("alice:pw") + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"kind\":\"simulator\""), std::string::npos) << answer;
  // Plain HTTP on the TLS port gets no answer.
  THttpTestClient plain(port_);
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A plain request is not a TLS handshake, so not even an HTTP error comes back.
  EXPECT_FALSE(plain.Read());
}

TEST_F(HttpDispatcher, StopsWithStreamsOpenAndClosesThem) {
  Start();
  auto stream = OpenStream();
  // Waiting for the end must succeed although the client keeps its stream open. TearDown() then
  // finds the dispatcher gone and does nothing.
  Stop();
  EXPECT_TRUE(stream->WaitClosed());
}

}  // namespace
}  // namespace rv
