#pragma once

// What the HTTP dispatcher answers, apart from the event stream: the page's files, the JSON API
// and the metrics. Plain functions of a request's target, so that every rule can be checked
// without a connection.
//
// Owner thread only (the dispatcher's): the history and the adapters' states are read through
// their own thread-safe interfaces.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/AdaptorStatus.h"
#include "server/CallHistory.h"

namespace rv {

// An answer before the headers every answer carries (see HttpDispatch).
struct THttpReply {
  unsigned Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// A JSON error answer: {"error":text}.
THttpReply ErrorReply(unsigned status, const std::string& text);

// A request target taken apart: the path and the query's parameters, percent-decoded ('+' in
// the query is a blank). nullopt for a target that is not an absolute path, a bad escape, or a
// decoded NUL.
struct THttpTarget {
  std::string Path;
  std::map<std::string, std::string> Query;  // the first of a repeated name counts
};
std::optional<THttpTarget> ParseHttpTarget(std::string_view target);

// An HTTP date: "Fri, 01 Jan 2027 12:34:56 GMT".
std::string HttpDate(int64_t unixSeconds);

// The page's files under one directory. Only regular files below it are served: a path with an
// empty, "." or ".." segment, or a segment starting with ".", is not found, and so is a file that a
// symbolic link leads to outside the directory. "/" (and a path ending in "/") is its
// index.html. Each file is read whole, up to kMaxFileBytes.
class TWebFiles {
 public:
  static constexpr int64_t kMaxFileBytes = 8 * 1024 * 1024;

  explicit TWebFiles(std::string root);
  const std::string& Root() const { return root_; }

  // The file, or 404; 304 without a body when `ifNoneMatch` names its entity tag.
  THttpReply Get(const std::string& path, std::string_view ifNoneMatch) const;

  // The content type of a file name's extension; application/octet-stream when unknown.
  static std::string ContentTypeOf(std::string_view name);

 private:
  std::string root_;
};

// Request facts the routes look at beyond the target.
struct THttpRequestFacts {
  std::string_view IfNoneMatch;
};

class THttpRoutes {
 public:
  static constexpr size_t kMaxPageCalls = 500;
  static constexpr size_t kDefaultPageCalls = 50;
  static constexpr size_t kMaxQueryBytes = 200;

  // `adaptors` may be null (no adapters listed).
  THttpRoutes(TWebFiles files, ICallHistory& calls, IAdaptorStatus* adaptors);

  // Every GET route but /api/events.
  THttpReply Get(const THttpTarget& target, const THttpRequestFacts& facts);

  THttpReply Calls(const THttpTarget& target);
  THttpReply Call(std::string_view idText);
  THttpReply Adaptors();
  THttpReply Metrics();

 private:
  TWebFiles files_;
  ICallHistory& calls_;
  IAdaptorStatus* adaptors_;
};

// A decimal id of 1..18 digits; nullopt for anything else.
std::optional<int64_t> ParseCallId(std::string_view text);

}  // namespace rv
