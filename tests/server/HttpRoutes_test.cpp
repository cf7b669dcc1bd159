// The answers of the HTTP dispatcher apart from the connection: targets, the page's files, the
// in-memory calls and the metrics page.

#include "server/HttpRoutes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/CallRing.h"
#include "server/Metrics.h"
#include "support/TempDir.h"

namespace rv {
namespace {

using test::TTempDir;
using test::WriteFile;

TEST(HttpTarget, PathAndQueryAreDecoded) {
  // One target holds the special cases together: a plus in a value, a repeated name, a name
  // without an equals sign, an empty name and an escaped name.
  const auto t = ParseHttpTarget("/api/calls?q=03-1234+5678&limit=5&q=second&flag&=x&%E5%B1%B1=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Path, "/api/calls");
  EXPECT_EQ(t->Query.at("q"), "03-1234 5678");  // the first of a repeated name
  EXPECT_EQ(t->Query.at("limit"), "5");
  EXPECT_EQ(t->Query.at("flag"), "");
  EXPECT_EQ(t->Query.at("山"), "1");
  EXPECT_EQ(ParseHttpTarget("/a%20b+c")->Path, "/a b+c");  // '+' is a blank in the query only
  // Escapes that are cut short, have no hex digits or stand for NUL are refused in the path and in
  // the query alike, as is a target that does not start with a slash.
  for (const char* bad :
       {"", "index.html", "http://host/", "/%", "/%4", "/%zz", "/a%00b", "/?q=%00", "/?q=%G1"})
    EXPECT_FALSE(ParseHttpTarget(bad)) << bad;
}

class WebFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((root_.Path() + "web").c_str(), 0755);
    ::mkdir((root_.Path() + "web/css").c_str(), 0755);
    WriteFile(root_.File("web/index.html"), "<p>page</p>");
    WriteFile(root_.File("web/css/page.css"), "p{}");
    WriteFile(root_.File("web/app.js"), "'use strict';");
    WriteFile(root_.File("web/.hidden"), "secret");
    // Lies beside the web root, within reach of ".." and of the two links that lead out. Its text
    // and that of .hidden are what the refused answers are searched for.
    WriteFile(root_.File("outside.txt"), "outside");
    ::symlink("index.html", root_.File("web/inside-link.html").c_str());
    ::symlink("../outside.txt", root_.File("web/outside-link.txt").c_str());
    ::symlink(root_.File("outside.txt").c_str(), root_.File("web/absolute-link.txt").c_str());
  }
  TTempDir root_{"ringvane-webfiles"};
  // Members are built before SetUp() runs, so the web directory does not exist yet when this
  // object gets its path. It must come after root_, whose path it uses.
  TWebFiles files_{root_.Path() + "web"};
};

TEST_F(WebFiles, ServesRegularFilesBelowTheRootOnly) {
  struct TCase {
    const char* Path;
    unsigned Status;
    const char* Body;
    const char* Type;
  };
  // A link is judged by where it leads: the one to index.html is served, the two to outside.txt
  // are not. A path with ".." is refused even if it would end inside the root, as
  // /css/../index.html does.
  const TCase cases[] = {
      {"/", 200, "<p>page</p>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<p>page</p>", "text/html; charset=utf-8"},
      {"/css/page.css", 200, "p{}", "text/css; charset=utf-8"},
      {"/app.js", 200, "'use strict';", "text/javascript; charset=utf-8"},
      {"/inside-link.html", 200, "<p>page</p>", "text/html; charset=utf-8"},
      {"/css/", 404, nullptr, nullptr},  // no index.html there
      {"/css", 404, nullptr, nullptr},   // a directory
      {"/missing.html", 404, nullptr, nullptr},
      {"/.hidden", 404, nullptr, nullptr},
      {"/../outside.txt", 404, nullptr, nullptr},
      {"/css/../index.html", 404, nullptr, nullptr},
      {"//index.html", 404, nullptr, nullptr},
      {"/outside-link.txt", 404, nullptr, nullptr},
      {"/absolute-link.txt", 404, nullptr, nullptr},
      {"/index.html\\..\\x", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const THttpReply r = files_.Get(c.Path, "");
    EXPECT_EQ(r.Status, c.Status) << c.Path;
    if (c.Body) {
      EXPECT_EQ(r.Body, c.Body) << c.Path;
      EXPECT_EQ(r.ContentType, c.Type) << c.Path;
    } else {
      // The status alone would not show a leak, so the body of a refusal is also checked for the
      // text of the protected files.
      EXPECT_EQ(r.Body.find("outside"), std::string::npos) << c.Path;
      EXPECT_EQ(r.Body.find("secret"), std::string::npos) << c.Path;
    }
  }
  // Without a web root there is no page to serve, not even for "/".
  EXPECT_EQ(TWebFiles("").Get("/", "").Status, 404u);
  // The ending is compared without regard to case, and an unknown one falls back to plain bytes.
  EXPECT_EQ(TWebFiles::ContentTypeOf("icon.SVG"), "image/svg+xml");
  EXPECT_EQ(TWebFiles::ContentTypeOf("data.bin"), "application/octet-stream");
}

TEST_F(WebFiles, AFileIsAskedAgainByItsTag) {
  const THttpReply first = files_.Get("/app.js", "");
  std::string tag;
  for (const auto& [name, value] : first.Headers) {
    if (name == "ETag")
      tag = value;
  }
  // Starts with a quote and not with W/, so it is a strong tag, and it can be sent back with its
  // quotes as it is.
  ASSERT_EQ(tag.front(), '"');
  EXPECT_EQ(files_.Get("/app.js", tag).Status, 304u);
  EXPECT_TRUE(files_.Get("/app.js", tag).Body.empty());
  // The field may list several tags, and one match is enough. The W/ prefix is ignored in the
  // comparison, so the weak form of the same tag counts as well.
  EXPECT_EQ(files_.Get("/app.js", "\"other\", W/" + tag).Status, 304u);
  EXPECT_EQ(files_.Get("/app.js", "\"other\"").Status, 200u);
  // Another content is another tag.
  WriteFile(root_.File("web/app.js"), "'use strict'; // longer");
  // The new text also has another length, so the change does not hang on the two writes getting
  // different file times.
  EXPECT_EQ(files_.Get("/app.js", tag).Status, 200u);
}

// Leaves the id unset, since the ring assigns it when the call is added.
TLoggedCall Logged(const std::string& number, const std::string& name, int32_t adaptor = 0) {
  TLoggedCall c;
  c.Values.AdaptorIndex = adaptor;
  c.Values.Number = number;
  c.Values.NumType = ntValidNumber;
  c.Name = name;
  return c;
}

TEST(CallRing, KeepsTheLastCallsWithIncreasingIds) {
  // The first id is 1000 and there is room for 3 calls. Five additions use the ids 1000 to 1004
  // and push out the two oldest, leaving 1002 to 1004.
  TCallRing ring(1000, 3);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ring.Add(Logged("030000000" + std::to_string(i), "")).Id, 1000 + i);
  EXPECT_FALSE(ring.Find(1001));  // dropped
  EXPECT_EQ(ring.Find(1004)->Values.Number, "0300000004");
  EXPECT_FALSE(ring.Find(1005));
  // After() runs from old to new and begins with the oldest call still kept, even if the given id
  // is older than that.
  auto after = ring.After(0, 10);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.front().Id, 1002);
  after = ring.After(1002, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.front().Id, 1003);
  EXPECT_TRUE(ring.After(1004, 10).empty());
  EXPECT_TRUE(ring.After(99999, 10).empty());
  // Page() runs the other way and leaves out the given id: before 1004 come 1003 and then 1002.
  // The empty search text matches every call.
  const auto page = ring.Page(1004, 10, "");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].Id, 1003);
}

TEST(CallRing, ASearchMatchesTheNumberWithoutItsHyphensOrTheName) {
  struct TCase {
    const char* Query;
    bool Matches;
  };
  const TLoggedCall call = Logged("0312345678", "山田 太郎");
  // For the number, hyphens and blanks are taken out of the query, so "1234 5678" is looked for as
  // 12345678. A lone hyphen leaves nothing and so matches, like the empty query. The name is
  // compared with its blank in place.
  const TCase cases[] = {
      {"", true},      {"03-1234-5678", true}, {"1234 5678", true},
      {"345", true},   {"山田", true},         {"山田 太郎", true},
      {"0399", false}, {"佐藤", false},        {"-", true},  // nothing of a number left
  };
  for (const auto& c : cases)
    EXPECT_EQ(CallMatches(call, c.Query), c.Matches) << c.Query;
}

TEST(Metrics, TheTextFormatCountsCallsAndLabelsEscaped) {
  TServerMetrics metrics;
  metrics.CallReceived(0, ntValidNumber);
  metrics.CallReceived(0, ntValidNumber);
  metrics.CallReceived(2, ntUnnotify);
  // Shows up below under adapter 0 with the kind "error", which keeps odd values from adding
  // labels of their own.
  metrics.CallReceived(-5, static_cast<NumberType>(77));  // counted, never out of bounds
  // The argument is a change and not a total: 3 and then -1 leave the gauge at 2.
  metrics.TcpClients(3);
  metrics.TcpClients(-1);
  metrics.BacklogOverflow();
  // Buckets are cumulative. 0.0003 lies above 0.00025, so it counts from 0.0005 upwards; 2.0
  // exceeds the bound 1 and appears in +Inf alone, which therefore reaches 2.
  metrics.DispatchLatency("http").Observe(0.0003);
  metrics.DispatchLatency("http").Observe(2.0);
  // The port name holds quotes and a backslash, which would end or garble the label if they were
  // not escaped in the output.
  const std::string text = metrics.Text({{0, "DEMO \"x\"\\", "simulator", TAdaptorState::Open},
                                         {1, "/dev/ttyUSB0", "serial", TAdaptorState::Lost}});
  // Each sample line is searched with its line break, so a value of 2 is not satisfied by one of
  // 20 or 2.5.
  for (const char* line : {
           "ringvane_calls_total{adapter=\"0\",kind=\"number\"} 2\n",
           "ringvane_calls_total{adapter=\"2\",kind=\"withheld\"} 1\n",
           "ringvane_calls_total{adapter=\"0\",kind=\"error\"} 1\n",
           "ringvane_tcp_clients 2\n",
           "ringvane_backlog_overflows_total 1\n",
           "ringvane_dispatch_latency_seconds_bucket{dispatcher=\"http\",le=\"0.00025\"} 0\n",
           "ringvane_dispatch_latency_seconds_bucket{dispatcher=\"http\",le=\"0.0005\"} 1\n",
           "ringvane_dispatch_latency_seconds_bucket{dispatcher=\"http\",le=\"1\"} 1\n",
           "ringvane_dispatch_latency_seconds_bucket{dispatcher=\"http\",le=\"+Inf\"} 2\n",
           "ringvane_dispatch_latency_seconds_count{dispatcher=\"http\"} 2\n",
           "ringvane_adapter_open{adapter=\"0\",port=\"DEMO \\\"x\\\"\\\\\",kind=\"simulator\","
           "state=\"open\"} 1\n",
           "ringvane_adapter_open{adapter=\"1\",port=\"/dev/ttyUSB0\",kind=\"serial\","
           "state=\"lost\"} 0\n",
           "# TYPE ringvane_dispatch_latency_seconds histogram\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

}  // namespace
}  // namespace rv
