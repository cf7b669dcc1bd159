/*
 * Turns a GET request's target into a complete reply without touching a connection.
 * ParseHttpTarget splits and decodes the raw target, then THttpRoutes::Get picks a route by path:
 * the calls and adapters as JSON, the metrics as text, or else a file from the web root. Bad input
 * and missing things become JSON error replies instead of exceptions. THttpRoutes holds the call
 * history by reference and the adapters by plain pointer, so both must outlive it.
 */
#include "server/HttpRoutes.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/TextUtil.h"
#include "platform/BoundedFile.h"
#include "server/Metrics.h"
#include "server/WebJson.h"

namespace rv {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so the result is never decoded again: "%2541" gives "%41", not "A". One bad
// escape refuses the whole text.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4"
      // is refused because 2 >= 2.
      if (i + 2 >= text.size())
        return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      // For "%41" this is 4 * 16 + 1 = 65, 'A'. A '+' that comes from "%2B" stays a plus, since
      // the blank rule below looks only at a literal one.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      c = ' ';
    }
    // Catches a raw NUL as well as "%00". File names later go to the system as C strings, which
    // would end at the NUL and name a different file from the one checked.
    if (c == '\0')
      return std::nullopt;
    out += c;
  }
  return out;
}

// A file below the directory, opened so that no step of the path leaves it (symbolic links
// included); -1 otherwise. Where the kernel has no openat2 (before Linux 5.6, or an emulator),
// both paths are resolved and the file's must lie below the directory's.
int OpenBeneath(int dirFd, const std::string& root, const std::string& relative) {
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the caller then turns away
  // whatever is not a regular file.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
  // Only ENOSYS leads to the fallback. Other errors, such as the one for a path that leaves the
  // directory, are final.
  if (fd >= 0 || errno != ENOSYS)
    return fd;
  char rootReal[PATH_MAX];
  char fileReal[PATH_MAX];
  if (::realpath(root.c_str(), rootReal) == nullptr ||
      ::realpath((root + "/" + relative).c_str(), fileReal) == nullptr)
    return -1;
  // The closing slash makes the prefix test stop at a whole directory name: for /srv/web the
  // prefix is "/srv/web/", which /srv/web2/x does not match. A root of "/" already ends in one.
  const std::string below = std::string(rootReal) + (std::string(rootReal) == "/" ? "" : "/");
  if (std::string_view(fileReal).substr(0, below.size()) != below)
    return -1;
  return ::open(fileReal, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

THttpReply JsonReply(std::string body) {
  THttpReply r;
  r.ContentType = "application/json; charset=utf-8";
  r.Body = std::move(body);
  return r;
}

}  // namespace

THttpReply ErrorReply(unsigned status, const std::string& text) {
  THttpReply r = JsonReply(ErrorJson(text));
  r.Status = status;
  return r;
}

// The query is cut at '&' and '=' before its pieces are decoded, so an escaped "%26" or "%3D"
// stays part of a value. A name without '=' gets an empty value, and empty pairs ("a=1&&b=2") are
// skipped.
std::optional<THttpTarget> ParseHttpTarget(std::string_view target) {
  if (target.empty() || target.front() != '/')
    return std::nullopt;
  const size_t question = target.find('?');
  THttpTarget t;
  auto path = PercentDecode(target.substr(0, question), false);
  if (!path)
    return std::nullopt;
  t.Path = std::move(*path);
  if (question == std::string_view::npos)
    return t;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    const size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value)
      return std::nullopt;
    // emplace leaves an existing entry alone, which is what makes the first of a repeated name
    // count.
    t.Query.emplace(std::move(*name), std::move(*value));
  }
  return t;
}

std::string HttpDate(int64_t unixSeconds) {
  // The names are spelled out here because an HTTP date is in English whatever the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = static_cast<time_t>(unixSeconds);
  tm t{};
  gmtime_r(&seconds, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::optional<int64_t> ParseCallId(std::string_view text) {
  // Eighteen digits reach at most 999999999999999999, which fits int64_t, so the sum below cannot
  // overflow. Leading zeros count as digits.
  if (text.empty() || text.size() > 18)
    return std::nullopt;
  int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    id = id * 10 + (c - '0');
  }
  if (id <= 0)
    return std::nullopt;
  return id;
}

// ---- files

TWebFiles::TWebFiles(std::string root) : root_(std::move(root)) {}

std::string TWebFiles::ContentTypeOf(std::string_view name) {
  struct TType {
    std::string_view Extension;
    const char* Type;
  };
  static constexpr TType kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".webmanifest", "application/manifest+json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  for (const auto& t : kTypes) {
    // The extension includes its dot, so "a.mjs" does not match ".js" and the table's order does
    // not matter. A name that is nothing but an extension gets no match.
    if (name.size() > t.Extension.size() &&
        EqualsNoCase(name.substr(name.size() - t.Extension.size()), t.Extension))
      return t.Type;
  }
  return "application/octet-stream";
}

THttpReply TWebFiles::Get(const std::string& path, std::string_view ifNoneMatch) const {
  const THttpReply notFound = ErrorReply(404, "not found");
  if (root_.empty() || path.empty() || path.front() != '/')
    return notFound;
  std::string relative = path.substr(1);
  if (relative.empty() || relative.back() == '/')
    relative += "index.html";
  // Every segment a plain name: nothing hidden, no way up, no doubled slash.
  for (size_t start = 0; start <= relative.size();) {
    const size_t slash = relative.find('/', start);
    const std::string_view segment = std::string_view(relative).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string_view::npos)
      return notFound;
    if (slash == std::string::npos)
      break;
    start = slash + 1;
  }
  const TOwnedFd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0)
    return notFound;
  const TOwnedFd file(OpenBeneath(dir.Get(), root_, relative));
  if (file.Get() < 0)
    return notFound;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the checks and the tag describe the very file
  // that is read below.
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes)
    return notFound;
  char tag[64];
  // The tag is size and modification time in nanoseconds, both in hex: 4096 bytes changed at
  // second 1 gives "1000-3b9aca00", quotes included.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  THttpReply r;
  r.Headers = {{"ETag", tag},
               {"Last-Modified", HttpDate(st.st_mtim.tv_sec)},
               // Kept, but asked again each time: a new release's page is seen at once.
               {"Cache-Control", "no-cache"}};
  r.ContentType = ContentTypeOf(relative);
  // If-None-Match may list several tags. A "W/" prefix is dropped before comparing, and "*"
  // matches whichever file was found. A match returns before the file's content is read.
  for (std::string_view rest = ifNoneMatch; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view candidate = TrimView(rest.substr(0, comma), " \t");
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (candidate.size() > 2 && candidate.substr(0, 2) == "W/")
      candidate.remove_prefix(2);
    if (candidate == tag || candidate == "*") {
      r.Status = 304;
      return r;
    }
  }
  if (ReadWholeOpenFile(file.Get(), static_cast<size_t>(kMaxFileBytes), r.Body) !=
      TFileReadStatus::Ok)
    return notFound;
  return r;
}

// ---- routes

THttpRoutes::THttpRoutes(TWebFiles files, ICallHistory& calls, IAdaptorStatus* adaptors)
    : files_(std::move(files)), calls_(calls), adaptors_(adaptors) {}

THttpReply THttpRoutes::Get(const THttpTarget& target, const THttpRequestFacts& facts) {
  const std::string& path = target.Path;
  THttpReply r;
  if (path == "/api/calls") {
    r = Calls(target);
  } else if (path.rfind("/api/calls/", 0) == 0) {
    // 11 is the length of "/api/calls/". With nothing after it, the empty id ends as a 404.
    r = Call(std::string_view(path).substr(11));
  } else if (path == "/api/adapters") {
    r = Adaptors();
  } else if (path == "/metrics") {
    // Returned directly because Metrics adds its own Cache-Control; going on to the end would add
    // a second one.
    return Metrics();
  } else if (path == "/api" || path.rfind("/api/", 0) == 0) {
    // Unknown API paths stop here, so a directory "api" at the top of the web root is not served.
    r = ErrorReply(404, "not found");
  } else {
    return files_.Get(path, facts.IfNoneMatch);
  }
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

THttpReply THttpRoutes::Calls(const THttpTarget& target) {
  int64_t before = 0;
  size_t limit = kDefaultPageCalls;
  std::string query;
  if (auto it = target.Query.find("before"); it != target.Query.end()) {
    const auto id = ParseCallId(it->second);
    if (!id)
      return ErrorReply(400, "before must be a call id");
    before = *id;
  }
  if (auto it = target.Query.find("limit"); it != target.Query.end()) {
    // ParseCallId serves here as a check for a positive decimal number, so a limit of 0 is refused
    // too.
    const auto n = ParseCallId(it->second);
    if (!n || *n > static_cast<int64_t>(kMaxPageCalls))
      return ErrorReply(400, "limit must be 1.." + std::to_string(kMaxPageCalls));
    limit = static_cast<size_t>(*n);
  }
  if (auto it = target.Query.find("q"); it != target.Query.end()) {
    // The length is counted in decoded bytes and before trimming, so surrounding blanks count
    // towards it.
    if (it->second.size() > kMaxQueryBytes)
      return ErrorReply(400, "q is longer than " + std::to_string(kMaxQueryBytes) + " bytes");
    query = Trim(it->second);
  }
  // One more than asked tells whether a page follows.
  std::vector<TLoggedCall> calls = calls_.Page(before, limit + 1, query);
  int64_t next = 0;
  // With limit 50, 51 calls are asked for. If 51 come, the last is dropped and next is the id of
  // the 50th; with 50 or fewer, next stays 0. Since limit is at least 1, back() has an element.
  if (calls.size() > limit) {
    calls.resize(limit);
    next = calls.back().Id;
  }
  return JsonReply(CallPageJson(calls, next));
}

THttpReply THttpRoutes::Call(std::string_view idText) {
  const auto id = ParseCallId(idText);
  // An id that does not parse gets the same 404 as one that is not found.
  if (!id)
    return ErrorReply(404, "no such call");
  const auto call = calls_.Find(*id);
  if (!call)
    return ErrorReply(404, "no such call");
  return JsonReply(CallJson(*call));
}

THttpReply THttpRoutes::Adaptors() {
  // Without an adapter source the reply is an empty list, not an error.
  return JsonReply(AdaptersJson(adaptors_ ? adaptors_->Adaptors() : std::vector<TAdaptorStatus>{}));
}

THttpReply THttpRoutes::Metrics() {
  THttpReply r;
  r.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  r.Body = ServerMetrics().Text(adaptors_ ? adaptors_->Adaptors() : std::vector<TAdaptorStatus>{});
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace rv
