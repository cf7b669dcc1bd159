/*
 * Checks the client's handling of text without opening a connection. ParseWebUrl splits an address
 * into scheme, host, port and base path, and ParseHttpResponse judges the bytes received so far
 * together with whether the connection has closed. Its answer is one of three states: complete,
 * incomplete, or bad with an error text. The URL and answer cases are tables, so a new rule is
 * tested by adding a row.
 */
#include "ctl/WebClient.h"

#include <gtest/gtest.h>

#include <string>

namespace rv {
namespace {

TEST(WebClient, UrlsOfTheApi) {
  // Host, Port and Base are compared only in rows where Ok is true; the refused rows just fill
  // them.
  struct TCase {
    const char* Text;
    bool Ok;
    const char* Host;
    uint16_t Port;
    const char* Base;
  };
  // A missing scheme reads as http, and a slash at the end is dropped from the base path. Ports 0
  // and 65536, the first value past 16 bits, are refused, and 80x is not read as 80.
  const TCase cases[] = {
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, ""},
      {"HTTP://pi.local/", true, "pi.local", 8080, ""},  // the default port; "/" is no base
      {"192.168.1.20:9000", true, "192.168.1.20", 9000, ""},
      {"http://pi:81/ringvane/", true, "pi", 81, "/ringvane"},
      {"https://pi:8443", true, "pi", 8443, ""},
      {"ftp://pi", false, "", 0, ""},
      {"http://:8080", false, "", 0, ""},
      {"http://pi:0", false, "", 0, ""},
      {"http://pi:65536", false, "", 0, ""},
      {"http://pi:80x", false, "", 0, ""},
      {"http://user:secret@pi", false, "", 0, ""},  // credentials never from the command line
      {"http://pi/?a=1", false, "", 0, ""},
      {"http://pi /x", false, "", 0, ""},
      {"http://pi\r\nX-Injected: 1", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    auto url = ParseWebUrl(c.Text, 8080);
    // ASSERT leaves the whole test at the first row that differs, so later rows are not tried; the
    // trace above names the row.
    ASSERT_EQ(url.has_value(), c.Ok);
    if (url) {
      EXPECT_EQ(url->Host, c.Host);
      EXPECT_EQ(url->Port, c.Port);
      EXPECT_EQ(url->BasePath, c.Base);
      // The table has no column for the scheme: port 8443 marks the https row. Another https row
      // needs that port too, and an http row must not use it.
      EXPECT_EQ(url->Scheme, c.Port == 8443 ? "https" : "http");
    }
  }
}

TEST(WebClient, AnswersAreReadWithTheirLengthCodingOrTheEndOfTheConnection) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    // Closing changes the verdict on the same bytes. With 3 of 5 promised bytes an open connection
    // is Incomplete and a closed one Bad; without any length, "all of it" is Complete only once
    // the connection has closed.
    bool Closed;
    THttpParse State;
    int Status;
    std::string Body;
  };
  // Ends after a header line, without the empty line, so that each row can add its own headers
  // before closing the block.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // In the first chunked row, "3;x=y" takes the three bytes "hel", "2" takes "lo", and "0" ends
  // the body, which leaves the trailer X-T out of "hello". The size ffffffffffffffff is the
  // largest 64-bit value, so adding a position to it would wrap round. Where the size is 2 but
  // "helo" follows, "lo" stands where the CRLF belongs. The 70000-byte header is Bad even on an
  // open connection, so an endless header is not waited for.
  const TCase cases[] = {
      {"length", head + "Content-Length: 5\r\n\r\nhello", false, THttpParse::Complete, 200,
       "hello"},
      {"length, more to come", head + "Content-Length: 5\r\n\r\nhel", false, THttpParse::Incomplete,
       0, ""},
      {"length, cut short", head + "Content-Length: 5\r\n\r\nhel", true, THttpParse::Bad, 0, ""},
      {"bytes past the length are not the body", head + "Content-Length: 2\r\n\r\nhello", false,
       THttpParse::Complete, 200, "he"},
      {"chunked, with an extension and a trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n",
       false, THttpParse::Complete, 200, "hello"},
      {"chunked, last chunk still to come", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n",
       false, THttpParse::Incomplete, 0, ""},
      {"chunked, cut short", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n", true,
       THttpParse::Bad, 0, ""},
      {"chunk size not hexadecimal", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       THttpParse::Bad, 0, ""},
      {"chunk size beyond any body",
       head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", false, THttpParse::Bad, 0,
       ""},
      {"chunk without its CRLF", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nhelo\r\n", false,
       THttpParse::Bad, 0, ""},
      {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\n", false, THttpParse::Bad, 0, ""},
      {"to the end of the connection", head + "\r\nall of it", true, THttpParse::Complete, 200,
       "all of it"},
      {"to the end, still open", head + "\r\nall of it", false, THttpParse::Incomplete, 0, ""},
      {"no body after 204", "HTTP/1.1 204 No Content\r\n\r\n", false, THttpParse::Complete, 204,
       ""},
      {"an error status",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nContent-Length: 2\r\n\r\n{}", false,
       THttpParse::Complete, 401, "{}"},
      {"length too large", head + "Content-Length: 99999999999\r\n\r\n", false, THttpParse::Bad, 0,
       ""},
      {"length not a number", head + "Content-Length: 5x\r\n\r\nhello", false, THttpParse::Bad, 0,
       ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, THttpParse::Bad, 0, ""},
      {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n", false, THttpParse::Bad, 0, ""},
      {"header line without a name", head + ": x\r\n\r\n", false, THttpParse::Bad, 0, ""},
      {"headers without end, too long", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'), false,
       THttpParse::Bad, 0, ""},
      {"nothing at all", "", true, THttpParse::Bad, 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both are new for each row, so an error text or body cannot come from the row before.
    THttpResponse response;
    std::string error;
    THttpParse state = ParseHttpResponse(c.Bytes, c.Closed, response, error);
    ASSERT_EQ(state, c.State) << error;
    if (state == THttpParse::Complete) {
      EXPECT_EQ(response.Status, c.Status);
      EXPECT_EQ(response.Body, c.Body);
    }
    // A refused answer must also say why.
    if (state == THttpParse::Bad) {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(WebClient, HeadersAreFoundWhateverTheirCase) {
  THttpResponse response;
  std::string error;
  // The odd case and the spaces round the 2 must not hide the length: the two bytes "{}" complete
  // the answer while the connection is still open.
  ASSERT_EQ(ParseHttpResponse("HTTP/1.0 503 Service Unavailable\r\ncontent-LENGTH:  2 \r\n\r\n{}",
                              false, response, error),
            THttpParse::Complete);
  EXPECT_EQ(response.Reason, "Service Unavailable");
  EXPECT_EQ(response.Header("Content-Length"), "2");
  EXPECT_EQ(response.Header("X-None"), "");
}

TEST(WebClient, Base64AndQueryValues) {
  // Three bytes make four characters. One byte left over ends in "==", two in "=". The last row
  // holds 14 letters but 16 bytes, as ä and ö take two each in UTF-8, so it ends in "==".
  const std::pair<const char*, const char*> base64[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"admin:pässwörd", "YWRtaW46cMOkc3N3w7ZyZA=="},
  };
  for (const auto& [in, out] : base64)
    EXPECT_EQ(Base64(in), out) << in;
  // A space becomes %20, not a plus sign, and & and = are encoded because they would otherwise
  // split the query. Text outside ASCII is encoded byte by byte from its UTF-8 form.
  EXPECT_EQ(UrlEncode("03-1234 5678&x=1"), "03-1234%205678%26x%3D1");
  EXPECT_EQ(UrlEncode("山田"), "%E5%B1%B1%E7%94%B0");
}

}  // namespace
}  // namespace rv
