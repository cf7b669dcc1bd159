// `vanectl calls` against a web API of the test's own on 127.0.0.1: which pages it asks for, how
// it stops, what it prints, and a server that asks for a user.

#include "ctl/CallsCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/WakeEvent.h"
#include "support/TempDir.h"
#include "support/TestProcess.h"

namespace rv {
namespace {

// One request as the server saw it.
struct TSeenRequest {
  std::string Target;  // "/api/calls?limit=5"
  // The header's value as sent; empty when the request had none.
  std::string Authorization;
};

// A certificate and its key, made for the test by Debian's openssl for the names given
// ("IP:127.0.0.1").
struct TTlsIdentity {
  // The directory member is set up before this body runs, so Key() and Cert() already give usable
  // paths. The key is left unencrypted so that the server can load it without a passphrase. The
  // certificate signs itself, which lets the same file serve as the client's list of authorities.
  explicit TTlsIdentity(const std::string& names) {
    test::TProcessSetup setup;
    setup.Argv = {"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:P-256",
                  "-nodes",
                  "-days",
                  "1",
                  "-subj",
                  "/CN=ringvane test",
                  "-addext",
                  "subjectAltName=" + names,
                  "-keyout",
                  Key(),
                  "-out",
                  Cert()};
    setup.Environment = test::CurrentEnvironment();
    test::TRun run = test::RunToEnd(setup, 30000);
    EXPECT_EQ(run.Status, 0) << run.Err;
  }
  std::string Cert() const { return dir.File("cert.pem"); }
  std::string Key() const { return dir.File("key.pem"); }
  test::TTempDir dir{"ringvane-tls"};
};

// Answers each request with what the handler makes of it, then closes the connection; over TLS
// with an identity. The serving thread ends with the object.
class TFakeWebApi {
 public:
  using THandler = std::function<std::string(const TSeenRequest&)>;

  // The handler runs on the serving thread, so whatever it refers to must outlive this object. The
  // identity is read here and not kept.
  explicit TFakeWebApi(THandler handler, const TTlsIdentity* tls = nullptr)
      : handler_(std::move(handler)) {
    if (tls != nullptr) {
      tls_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(tls_, tls->Cert().c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, tls->Key().c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "the test's certificate cannot be used";
      }
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so the system picks a free one and getsockname writes it back.
    // Listening begins before the thread starts: a client that connects at once waits in the
    // backlog.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TFakeWebApi() {
    // The thread uses the listener and the TLS context, so it is woken and joined before either is
    // released. SSL_CTX_free accepts null, which covers plain HTTP.
    stop_.Signal();
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(tls_);
  }

  TWebUrl Url() const { return TWebUrl{tls_ ? "https" : "http", "127.0.0.1", port_, ""}; }
  std::vector<TSeenRequest> Seen() {
    // Returns a copy under the lock, because the serving thread may be adding a request.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      // Waits without limit for a client or the stop signal. Stop is looked at first, so a
      // connection still in the backlog does not delay the end. Clients are served one after the
      // other.
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
        return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      // A client that stops talking cannot hold the thread.
      timeval bound{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        // No request is recorded for a failed handshake, and the loop goes on to the next client.
        if (SSL_accept(ssl) != 1) {  // the client refused the certificate
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      // This and the next lambda hide whether TLS is in use, so the code below is the same for
      // both. MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE,
      // which would end the test program.
      auto receive = [&](char* buf, size_t size) -> ssize_t {
        return ssl ? SSL_read(ssl, buf, static_cast<int>(size)) : ::recv(fd, buf, size, 0);
      };
      auto send = [&](const char* data, size_t size) -> ssize_t {
        return ssl ? SSL_write(ssl, data, static_cast<int>(size))
                   : ::send(fd, data, size, MSG_NOSIGNAL);
      };
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the head, which is all a GET sends. The size limit
      // ends the loop for a client that never sends that line.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = receive(buf, sizeof buf);
        if (n <= 0)
          break;
        request.append(buf, static_cast<size_t>(n));
      }
      TSeenRequest seen;
      // The target lies between the first two spaces: "GET /api/calls?limit=5 HTTP/1.1" has them
      // at 3 and 22, which leaves the 18 characters from 4 on. A malformed line leaves the target
      // empty.
      size_t sp = request.find(' ');
      size_t sp2 = request.find(' ', sp + 1);
      if (sp != std::string::npos && sp2 != std::string::npos)
        seen.Target = request.substr(sp + 1, sp2 - sp - 1);
      size_t auth = request.find("\r\nAuthorization: ");
      if (auth != std::string::npos) {
        // 17 is the length of the searched text, its line end and the space after the colon
        // included.
        size_t from = auth + 17;
        seen.Authorization = request.substr(from, request.find("\r\n", from) - from);
      }
      {
        // Recorded before the answer goes out, so a test that has its answer also finds the
        // request in Seen().
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      const std::string answer = handler_(seen);
      size_t sent = 0;
      // One call may take just part of the answer, so sending goes on from where it stopped until
      // all is out or the client is gone.
      while (sent < answer.size()) {
        ssize_t n = send(answer.data() + sent, answer.size() - sent);
        if (n <= 0)
          break;
        sent += static_cast<size_t>(n);
      }
      if (ssl) {
        // Sends the TLS closing message, so the client can tell the end of the answer from a
        // broken connection.
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  THandler handler_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  TWakeEvent stop_;
  // Started in the constructor's body, when the members declared below exist too, and joined in
  // the destructor while they still do.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<TSeenRequest> seen_;
};

// The extra headers are put in as they are, so each needs its own line end; without it,
// Content-Length would run into it.
std::string Json(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The time given goes into receivedLocal, while the record always says 09:00. The printed lines
// show the record's time, so they all read 09:00, whereas the limit by time follows receivedLocal.
// The JSON test compares output with this exact text, so spacing and field order matter.
std::string Call(int id, const std::string& number, const std::string& local) {
  return R"({"id":)" + std::to_string(id) + R"(,"receivedLocal":")" + local +
         R"(","adapter":0,"number":")" + number +
         R"(","kind":0,"name":"","record":{"year":2027,"month":1,"day":1,"dayOfWeek":5,)"
         R"("hour":9,"minute":0}})";
}

// The log of the fake server: calls 1..`count`, each a minute later than the one before, from
// 2027-01-01 09:00 on; served newest first in pages of the `limit` asked for (at most 3, so that
// every command pages).
std::string LogPage(const TSeenRequest& request, int count) {
  auto param = [&](const std::string& name) -> std::string {
    size_t at = request.Target.find(name + "=");
    if (at == std::string::npos)
      return "";
    at += name.size() + 1;
    // For the last parameter find returns npos, and substr cuts the oversized length at the end of
    // the text. "limit=4&before=8" gives "4" and "8".
    return request.Target.substr(at, request.Target.find('&', at) - at);
  };
  // The bound is exclusive. Without one the page starts at the newest call: with 10 calls, before
  // is 11 and the first id is 10.
  int before = param("before").empty() ? count + 1 : std::atoi(param("before").c_str());
  int limit = std::min(3, std::atoi(param("limit").c_str()));
  std::string calls;
  int id = before - 1;
  // With 10 calls and a limit of 7 cut to 3, this serves 10, 9 and 8 and stops at id 7. Next is
  // then 8, the exclusive bound for the page that starts with 7. When id reaches 0 the log is used
  // up and next is null.
  for (; id >= 1 && id > before - 1 - limit; --id) {
    char local[64];
    // Call 1 is at 09:00 and call 8 at 09:07; from call 61 on the hour moves.
    std::snprintf(local, sizeof local, "2027-01-01T%02d:%02d:00.000+09:00", 9 + (id - 1) / 60,
                  (id - 1) % 60);
    calls += (calls.empty() ? "" : ",") + Call(id, "03" + std::to_string(id), local);
  }
  const std::string next = id >= 1 ? std::to_string(id + 1) : "null";
  return Json(200, R"({"calls":[)" + calls + R"(],"next":)" + next + "}");
}

struct TOutcome {
  int Status;
  std::string Out;
  std::string Err;
};

TOutcome RunCapturing(const TCallsOptions& options) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = RunCalls(options);
  // Reading the captured text also ends the capture, so both streams are restored before any check
  // prints. Braces evaluate left to right.
  return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(CallsCommand, FollowsThePagesUntilTheCountAndAsksForNoMoreThanItPrints) {
  TFakeWebApi api([](const TSeenRequest& r) { return LogPage(r, 10); });
  TCallsOptions options;
  options.Url = api.Url();
  options.Count = 7;
  options.Search = "03-12 山";
  TOutcome run = RunCapturing(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "call  10  2027/01/01 09:00  adaptor 0  0310\n"
            "call   9  2027/01/01 09:00  adaptor 0  039\n"
            "call   8  2027/01/01 09:00  adaptor 0  038\n"
            "call   7  2027/01/01 09:00  adaptor 0  037\n"
            "call   6  2027/01/01 09:00  adaptor 0  036\n"
            "call   5  2027/01/01 09:00  adaptor 0  035\n"
            "call   4  2027/01/01 09:00  adaptor 0  034\n");
  std::vector<std::string> targets;
  for (const auto& seen : api.Seen())
    targets.push_back(seen.Target);
  // The search text is percent-encoded as UTF-8: the space becomes %20 and 山 its three bytes,
  // while the hyphen stays. It has to be repeated on each page, and the limit shrinks by the three
  // calls already received: 7, 4, 1.
  const std::string q = "&q=03-12%20%E5%B1%B1";
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/api/calls?limit=7" + q, "/api/calls?limit=4&before=8" + q,
                                      "/api/calls?limit=1&before=5" + q}));
}

TEST(CallsCommand, SinceStopsAtTheFirstEarlierCallAndJsonPrintsTheCalls) {
  TFakeWebApi api([](const TSeenRequest& r) { return LogPage(r, 10); });
  TCallsOptions options;
  options.Url = api.Url();
  // Zero sets no limit on the count, so the first run ends by time and the second at the end of
  // the log.
  options.Count = 0;
  options.Since = 20270101090700;  // 09:07, the time of call 8
  options.Json = true;
  TOutcome run = RunCapturing(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  // A call at exactly the given time still belongs to the result: call 8 is printed, call 7 at
  // 09:06 ends the run.
  EXPECT_EQ(run.Out, Call(10, "0310", "2027-01-01T09:09:00.000+09:00") + "\n" +
                         Call(9, "039", "2027-01-01T09:08:00.000+09:00") + "\n" +
                         Call(8, "038", "2027-01-01T09:07:00.000+09:00") + "\n");
  EXPECT_EQ(api.Seen().size(), 2u);  // the second page held the first earlier call

  // The whole log, to its last page.
  options.Since.reset();
  options.Json = false;
  run = RunCapturing(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 10);
  // Without a count the client asks for 500 at a time and still has to accept shorter pages. Ten
  // calls in threes are 10 to 8, 7 to 5 and 4 to 2, so the last request asks for what lies before
  // 2.
  EXPECT_EQ(api.Seen().back().Target, "/api/calls?limit=500&before=2");
}

TEST(CallsCommand, AServerThatAsksForAUserGetsTheOneOfTheEnvironment) {
  // "admin:geheim"
  TFakeWebApi api([](const TSeenRequest& r) {
    if (r.Authorization != "Basic YWRtaW46Z2VoZWlt")
      return Json(401, R"({"error":"who are you?"})", "WWW-Authenticate: Basic realm=\"x\"\r\n");
    return LogPage(r, 2);
  });
  TCallsOptions options;
  options.Url = api.Url();
  // The variables go with the test, however it ends.
  struct TUserVariables {
    TUserVariables() {
      ::setenv("RINGVANE_USER", "admin", 1);
      ::setenv("RINGVANE_PASSWORD", "geheim", 1);
    }
    ~TUserVariables() {
      ::unsetenv("RINGVANE_USER");
      ::unsetenv("RINGVANE_PASSWORD");
    }
  } variables;
  TOutcome run = RunCapturing(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 2);
  // Two calls fit on one page, so the second request is the first one repeated with the user, not
  // a further page.
  ASSERT_EQ(api.Seen().size(), 2u);
  EXPECT_EQ(api.Seen()[0].Authorization, "");  // only once the server asks

  ::setenv("RINGVANE_PASSWORD", "falsch", 1);
  run = RunCapturing(options);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, "");
  // With a wrong password the run ends with an error that names the user and carries the server's
  // own reason from the JSON body.
  EXPECT_NE(run.Err.find("refused the user admin (HTTP 401: who are you?)"), std::string::npos)
      << run.Err;
}

TEST(CallsCommand, FailuresAreOneLineWithTheReason) {
  struct TCase {
    const char* Name;
    std::string Answer;
    const char* Said;
  };
  // The last row's server answers any request with next 3. With no count set, a client that did
  // not check for progress would ask for that same page for ever.
  const TCase cases[] = {
      {"error status", Json(503, R"({"error":"the call log is not enabled"})"),
       "HTTP 503: the call log is not enabled"},
      {"no JSON", Json(200, "<html></html>"), "the answer is not a list of calls"},
      {"not HTTP", "hello\r\n\r\n", "the answer is not HTTP"},
      {"pages that do not go back",
       Json(200, R"({"calls":[)" + Call(3, "1", "") + R"(],"next":3})"),
       "the next page does not go back"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeWebApi api([&](const TSeenRequest&) { return c.Answer; });
    TCallsOptions options;
    options.Url = api.Url();
    options.Count = 0;
    TOutcome run = RunCapturing(options);
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find(c.Said), std::string::npos) << run.Err;
    // The line count keeps the message to a single line, even where the answer itself holds line
    // ends.
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
  }
  // No server at all: a port that was just let go.
  uint16_t port;
  {
    TFakeWebApi gone([](const TSeenRequest&) { return std::string(); });
    // The number is taken while the server lives; once the block ends nothing listens there and a
    // connection is refused.
    port = gone.Url().Port;
  }
  TCallsOptions options;
  options.Url = TWebUrl{"http", "127.0.0.1", port, ""};
  TOutcome run = RunCapturing(options);
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("cannot reach 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << run.Err;
}

TEST(CallsCommand, OverTlsTheServersCertificateMustBeTrustedAndNameItsHost) {
  // This one names the address the fake server is reached by. The other does not, so even when it
  // is given as its own authority, the host check alone has to refuse it.
  const TTlsIdentity own("IP:127.0.0.1");
  const TTlsIdentity other("DNS:elsewhere.example,IP:10.0.0.1");
  struct TCase {
    const char* Name;
    const TTlsIdentity& Identity;
    // Empty leaves the client with the system's authorities, which cannot know a certificate made
    // a moment ago.
    std::string Ca;    // --ca
    const char* Said;  // in the error; none when it works
  };
  const TCase cases[] = {
      {"its own certificate given", own, own.Cert(), nullptr},
      {"the system's authorities do not know it", own, "", "certificate"},
      {"a certificate for another host", other, other.Cert(), "certificate"},
      {"no such file of certificates", own, own.dir.File("none.pem"), "none.pem"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Four calls make two pages, and the server closes after each answer, so a good run has to
    // pass the certificate check on two connections.
    TFakeWebApi api([](const TSeenRequest& r) { return LogPage(r, 4); }, &c.Identity);
    TCallsOptions options;
    options.Url = api.Url();
    options.CaFile = c.Ca;
    TOutcome run = RunCapturing(options);
    if (c.Said == nullptr) {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 4) << run.Out;
    } else {
      EXPECT_EQ(run.Status, 1);
      // Nothing may be printed from a server whose certificate was refused.
      EXPECT_EQ(run.Out, "");
      EXPECT_NE(run.Err.find(c.Said), std::string::npos) << run.Err;
    }
  }
}

}  // namespace
}  // namespace rv
