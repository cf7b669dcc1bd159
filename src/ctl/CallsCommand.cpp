/*
 * Prints the calls a web server holds, fetching them page by page, and returns 0 or 1 as the exit
 * status. Each page's Next value becomes the `before` of the next request. The run ends at the
 * wanted count, at a call older than Since, or when no further page is offered. User and password
 * are asked for only once the server answers 401. Calls go to stdout and errors to stderr, so the
 * output can be piped.
 */
#include "ctl/CallsCommand.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/TerminalPrompt.h"

namespace rv {
namespace {

// The API's largest page.
constexpr int64_t kPageLimit = 500;

void Error(const std::string& msg) {
  std::fprintf(stderr, "vanectl: %s\n", msg.c_str());
  std::fflush(stderr);
}

// The user and password for a server that asks for them: the environment's, else the
// terminal's. Nullopt when neither gives both.
std::optional<std::pair<std::string, std::string>> Credentials(const std::string& where) {
  // A user variable that is set but empty counts as missing.
  const char* user = std::getenv("RINGVANE_USER");
  const char* password = std::getenv("RINGVANE_PASSWORD");
  std::string name = user != nullptr ? user : "";
  if (name.empty()) {
    auto typed = PromptOnTerminal("User for " + where + ": ", true);
    if (!typed || typed->empty())
      return std::nullopt;
    name = *typed;
  }
  // Unlike the user, an empty password from the environment is taken as given, without a prompt.
  if (password != nullptr)
    return std::make_pair(name, std::string(password));
  auto typed = PromptOnTerminal("Password for " + name + ": ", false);
  if (!typed)
    return std::nullopt;
  return std::make_pair(name, *typed);
}

// The server's own error text from the body is preferred; the reason phrase is used only without
// one.
std::string StatusText(const THttpResponse& response) {
  std::string text = "HTTP " + std::to_string(response.Status);
  const std::string error = WebErrorText(response.Body);
  if (!error.empty())
    text += ": " + error;
  else if (!response.Reason.empty())
    text += " " + response.Reason;
  return text;
}

}  // namespace

int RunCalls(const TCallsOptions& options) {
  const std::string where = WebUrlText(options.Url);
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user;
  int64_t printed = 0;
  std::optional<int64_t> before;
  THttpGetOptions get;
  get.TimeoutSeconds = options.TimeoutSeconds;
  get.CaFile = options.CaFile;
  try {
    for (;;) {
      // A Count of 1200 asks for 500, 500 and 200. A Count of 0 or less means no limit. The
      // difference stays above 0, because the loop below returns once Count is reached.
      const int64_t limit =
          options.Count > 0 ? std::min(kPageLimit, options.Count - printed) : kPageLimit;
      std::string target = "/api/calls?limit=" + std::to_string(limit);
      if (before)
        target += "&before=" + std::to_string(*before);
      if (!options.Search.empty())
        target += "&q=" + UrlEncode(options.Search);

      THttpResponse response = HttpGet(options.Url, target, headers, get);
      if (response.Status == 401) {
        // Credentials never gives an empty name, so a set user means that these credentials were
        // sent and refused; without this test the loop would ask again and again.
        if (!user.empty()) {
          Error(where + " refused the user " + user + " (" + StatusText(response) + ")");
          return 1;
        }
        auto credentials = Credentials(where);
        if (!credentials) {
          Error(where +
                " asks for a user: set RINGVANE_USER and RINGVANE_PASSWORD, or run "
                "vanectl calls on a terminal");
          return 1;
        }
        user = credentials->first;
        headers.emplace_back("Authorization",
                             "Basic " + Base64(credentials->first + ":" + credentials->second));
        // Asks for the same page again, as `before` is unchanged. The header stays in the list for
        // later pages, so the user is asked once.
        continue;
      }
      if (response.Status != 200) {
        Error(where + target + ": " + StatusText(response));
        return 1;
      }
      auto page = ParseWebCallsPage(response.Body);
      if (!page) {
        Error(where + target + ": the answer is not a list of calls");
        return 1;
      }
      for (const TWebCall& call : page->Calls) {
        // Relies on the list running from new to old: the first call before Since ends the run. A
        // call at exactly Since, or one without a usable time, is printed.
        if (options.Since) {
          auto when = CallWallTime(call);
          if (when && *when < *options.Since)
            return 0;
        }
        std::string line = options.Json ? call.Json : FormatWebCallText(call);
        std::fprintf(stdout, "%s\n", line.c_str());
        if (options.Count > 0 && ++printed >= options.Count)
          return 0;
      }
      // Shows a finished page before the next request, which may take a while, even when stdout is
      // a pipe.
      std::fflush(stdout);
      if (!page->Next || page->Calls.empty())
        return 0;
      // The pages go back in time; one that does not would be asked for again and again.
      if (before && *page->Next >= *before) {
        Error(where + target + ": the next page does not go back from this one");
        return 1;
      }
      // The first request has no `before`, so the check above applies from the second page on.
      before = page->Next;
    }
  } catch (const EWebClientError& e) {
    Error(e.what());
    return 1;
  }
}

}  // namespace rv
