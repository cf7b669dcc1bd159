// `vanectl calls` against a web API of the test's own on 127.0.0.1: which pages it asks for, how
// it stops, what it prints, and a server that asks for a user.

#include "ctl/CallsCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

namespace rv {
namespace {

// One request as the server saw it.
struct TSeenRequest {
  std::string Target;  // "/api/calls?limit=5"
  std::string Authorization;
};

// Answers each request with what the handler makes of it, then closes the connection. The
// serving thread ends with the object.
class TFakeWebApi {
 public:
  using THandler = std::function<std::string(const TSeenRequest&)>;

  explicit TFakeWebApi(THandler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TFakeWebApi() {
    stop_.Signal();
    thread_.join();
    ::close(listener_);
  }

  TWebUrl Url() const { return TWebUrl{"http", "127.0.0.1", port_, ""}; }
  std::vector<TSeenRequest> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
        return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd one{fd, POLLIN, 0};
        if (::poll(&one, 1, 10000) <= 0)
          break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        request.append(buf, static_cast<size_t>(n));
      }
      TSeenRequest seen;
      size_t sp = request.find(' ');
      size_t sp2 = request.find(' ', sp + 1);
      if (sp != std::string::npos && sp2 != std::string::npos)
        seen.Target = request.substr(sp + 1, sp2 - sp - 1);
      size_t auth = request.find("\r\nAuthorization: ");
      if (auth != std::string::npos) {
        size_t from = auth + 17;
        seen.Authorization = request.substr(from, request.find("\r\n", from) - from);
      }
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      const std::string answer = handler_(seen);
      size_t sent = 0;
      while (sent < answer.size()) {
        ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  THandler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  TWakeEvent stop_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<TSeenRequest> seen_;
};

std::string Json(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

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
    return request.Target.substr(at, request.Target.find('&', at) - at);
  };
  int before = param("before").empty() ? count + 1 : std::atoi(param("before").c_str());
  int limit = std::min(3, std::atoi(param("limit").c_str()));
  std::string calls;
  int id = before - 1;
  for (; id >= 1 && id > before - 1 - limit; --id) {
    char local[64];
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
  const std::string q = "&q=03-12%20%E5%B1%B1";
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/api/calls?limit=7" + q, "/api/calls?limit=4&before=8" + q,
                                      "/api/calls?limit=1&before=5" + q}));
}

TEST(CallsCommand, SinceStopsAtTheFirstEarlierCallAndJsonPrintsTheCalls) {
  TFakeWebApi api([](const TSeenRequest& r) { return LogPage(r, 10); });
  TCallsOptions options;
  options.Url = api.Url();
  options.Count = 0;
  options.Since = 20270101090700;  // 09:07, the time of call 8
  options.Json = true;
  TOutcome run = RunCapturing(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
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
  ::setenv("RINGVANE_USER", "admin", 1);
  ::setenv("RINGVANE_PASSWORD", "geheim", 1);
  TOutcome run = RunCapturing(options);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 2);
  ASSERT_EQ(api.Seen().size(), 2u);
  EXPECT_EQ(api.Seen()[0].Authorization, "");  // only once the server asks

  ::setenv("RINGVANE_PASSWORD", "falsch", 1);
  run = RunCapturing(options);
  ::unsetenv("RINGVANE_USER");
  ::unsetenv("RINGVANE_PASSWORD");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, "");
  EXPECT_NE(run.Err.find("refused the user admin (HTTP 401: who are you?)"), std::string::npos)
      << run.Err;
}

TEST(CallsCommand, FailuresAreOneLineWithTheReason) {
  struct TCase {
    const char* Name;
    std::string Answer;
    const char* Said;
  };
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
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
  }
  // No server at all: a port that was just let go.
  uint16_t port;
  {
    TFakeWebApi gone([](const TSeenRequest&) { return std::string(); });
    port = gone.Url().Port;
  }
  TCallsOptions options;
  options.Url = TWebUrl{"http", "127.0.0.1", port, ""};
  TOutcome run = RunCapturing(options);
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("cannot reach 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << run.Err;
}

}  // namespace
}  // namespace rv
