// A web server's bytes as `vanectl calls` takes them: the HTTP answer assembled from pieces of
// any size, and its body read as a page of calls, each printed as a line and dated.
#include <string>

#include "ctl/WebCalls.h"
#include "ctl/WebClient.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rv::fuzz::TFuzzInput in(data, size);
  std::string received;
  rv::THttpResponse response;
  std::string error;
  rv::THttpParse state = rv::THttpParse::Incomplete;
  while (!in.Empty() && state == rv::THttpParse::Incomplete) {
    received.append(in.Piece(256));
    state = rv::ParseHttpResponse(received, in.Empty(), response, error);
  }
  // The body alone as well: most inputs are no HTTP answer, and the page's reader is the part
  // that sees what the server's JSON holds.
  for (const std::string& body :
       {state == rv::THttpParse::Complete ? response.Body : std::string(), received}) {
    rv::WebErrorText(body);
    if (auto page = rv::ParseWebCallsPage(body)) {
      for (const rv::TWebCall& call : page->Calls) {
        rv::FormatWebCallText(call);
        rv::CallWallTime(call);
      }
    }
  }
  rv::ParseSinceDate(std::string_view(reinterpret_cast<const char*>(data), size));
  rv::ParseWebUrl(std::string_view(reinterpret_cast<const char*>(data), size), 8080);
  return 0;
}
