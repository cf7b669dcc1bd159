#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ctl/WebCalls.h"
#include "ctl/WebClient.h"

namespace rv {

// `vanectl calls`: the server's call log, newest first, read page by page from its web API.

struct TCallsOptions {
  TWebUrl Url;                     // where the web API is
  std::optional<TWallTime> Since;  // stop at the first call before this (the server's clock)
  std::string Search;              // number or name, as the API's `q`
  int64_t Count = 20;              // at most this many calls; 0: no limit
  bool Json = false;               // the calls as JSON lines, as the API gives them
  int TimeoutSeconds = 30;         // for each page
  std::string CaFile;              // https: the certificates to trust (empty: the system's)
};

// A server that asks for a user (401) gets RINGVANE_USER and RINGVANE_PASSWORD from the
// environment, or what the person at the terminal types; the request is made once more with
// them. Status 0 when every call asked for was printed, 1 when the server could not be read.
int RunCalls(const TCallsOptions& options);

}  // namespace rv
