#pragma once

// A small HTTP/1.1 client for the server's web API: one GET per connection (Connection: close),
// over the system's stream socket, in the clear or over TLS (OpenSSL; the server's certificate
// checked against the system's authorities or a file of the user's, and its name against the
// URL's host). The answer comes from the network and is read with bounds: a status line and
// headers of at most kMaxHeaderBytes, a body of at most kMaxBodyBytes, with Content-Length,
// chunked transfer coding, or up to the end of the connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace rv {

// A failed request: no connection, a time-out, an answer that is not HTTP or is too large.
class EWebClientError : public EError {
 public:
  explicit EWebClientError(const std::string& message) : EError(message) {}
};

// Where the API is: "http://HOST[:PORT][/PATH]", "https://…" or "HOST[:PORT]" (then http). The
// path is a prefix of the API's paths, kept without a trailing "/".
struct TWebUrl {
  std::string Scheme = "http";
  std::string Host;
  uint16_t Port = 80;
  std::string BasePath;
};
// Nullopt for any other scheme, an empty host, a port outside 1..65535, a query or fragment,
// or bytes that do not belong in a URL (blanks, controls).
std::optional<TWebUrl> ParseWebUrl(std::string_view text, uint16_t defaultPort);
std::string WebUrlText(const TWebUrl& url);  // "http://host:port/base"

struct THttpResponse {
  int Status = 0;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent
  std::string Body;

  // The value of the first header of that name (case-insensitive); empty when there is none.
  std::string Header(std::string_view name) const;
};

inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;

enum class THttpParse { Incomplete, Complete, Bad };

// Reads an answer from the bytes received so far; `closed` tells that no more will come. An
// answer whose length the server left to the end of the connection is Incomplete until closed.
// Bad sets `error` to the reason.
THttpParse ParseHttpResponse(std::string_view bytes, bool closed, THttpResponse& response,
                             std::string& error);

// RFC 4648 base64, for Basic credentials.
std::string Base64(std::string_view bytes);

// A query parameter's value, percent-encoded (everything but the unreserved characters).
std::string UrlEncode(std::string_view text);

struct THttpGetOptions {
  int TimeoutSeconds = 30;  // for the whole answer
  // https: PEM certificates to trust instead of the system's authorities (a home server's own
  // certificate); empty: the system's.
  std::string CaFile;
};

// GETs `target` (a path with its query, "/api/calls?limit=5", put after the URL's base path)
// with the extra header lines given. Raises EWebClientError.
THttpResponse HttpGet(const TWebUrl& url, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const THttpGetOptions& options);

}  // namespace rv
