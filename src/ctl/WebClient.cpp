/*
 * Makes one HTTP GET over a connection of its own, plain or TLS, and hands back the parsed answer.
 * HttpGet builds the request, TWebConnection connects and sends it, and the received bytes pile up
 * in one buffer that ParseHttpResponse reads afresh after each arrival until it reports Complete
 * or Bad. The parser keeps no state between calls; its `closed` flag says that no more bytes will
 * come. One deadline, set when the connection is built, bounds the waits on the socket. Socket
 * failures, TLS failures and malformed answers reach the caller as EWebClientError.
 */
#include "ctl/WebClient.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/Version.h"
#include "common/WSStreamSock.h"
#include "common/WSock.h"

namespace rv {
namespace {

// Folds ASCII letters only, independent of the locale, which is what header names, schemes and
// codings need.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative. They are
// refused here, as are blanks, control characters and DEL, so a URL that passes cannot break the
// request line it is put into.
bool IsUrlByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
         c != '`' && c != '{' && c != '|' && c != '}';
}

// The body of a chunked answer from `data` on: Complete with the body, Incomplete while chunks
// are still to come, Bad for a malformed or oversized chunk.
THttpParse Dechunk(std::string_view data, std::string& body, std::string& error) {
  // The whole body is decoded again on each call, so what an earlier, incomplete pass left must
  // go.
  body.clear();
  size_t pos = 0;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      // Without a line end in sight, waiting goes on only while the unfinished size line is at
      // most 1024 bytes.
      if (data.size() - pos > 1024) {
        error = "a chunk size line is too long";
        return THttpParse::Bad;
      }
      return THttpParse::Incomplete;
    }
    std::string_view line = data.substr(pos, eol - pos);
    line = line.substr(0, line.find(';'));  // extensions are ignored
    line = TrimBlanks(line);
    uint64_t size = 0;
    // Hexadecimal without a prefix: "1a;x=y" has been cut to "1a" and gives 26. Requiring `end` at
    // the line's end refuses trailing junk such as "1ag".
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
      error = "a chunk size is not a hexadecimal number";
      return THttpParse::Bad;
    }
    // Written as a subtraction so that a huge size cannot overflow a sum; body.size() stays within
    // the limit because of this same test. It also keeps `size + 2` below from wrapping.
    if (size > kMaxBodyBytes - body.size()) {
      error = "the answer is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
      return THttpParse::Bad;
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailer lines up to an empty one.
      for (;;) {
        size_t next = data.find("\r\n", pos);
        if (next == std::string_view::npos)
          return data.size() - pos > kMaxHeaderBytes ? THttpParse::Bad : THttpParse::Incomplete;
        // An empty line right at `pos` ends the answer; trailer lines before it are skipped and
        // not kept.
        if (next == pos)
          return THttpParse::Complete;
        pos = next + 2;
      }
    }
    // The chunk's data and its CRLF must both be there: for "5\r\nhello\r\n" pos is 3 and the 7
    // bytes left are just enough.
    if (data.size() - pos < size + 2)
      return THttpParse::Incomplete;
    body.append(data.substr(pos, size));
    if (data.substr(pos + size, 2) != "\r\n") {
      error = "a chunk does not end with CRLF";
      return THttpParse::Bad;
    }
    pos += size + 2;
  }
}

}  // namespace

std::optional<TWebUrl> ParseWebUrl(std::string_view text, uint16_t defaultPort) {
  TWebUrl url;
  url.Port = defaultPort;
  for (char c : text) {
    if (!IsUrlByte(c))
      return std::nullopt;
  }
  size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) {
    // For http, or with no scheme at all, Scheme keeps the default of TWebUrl.
    if (EqualsNoCase(text.substr(0, scheme), "https"))
      url.Scheme = "https";
    else if (!EqualsNoCase(text.substr(0, scheme), "http"))
      return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  // A request target is appended to the base path later, which would land inside a query or
  // fragment.
  if (text.find_first_of("?#") != std::string_view::npos)
    return std::nullopt;
  size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  if (authority.find('@') != std::string_view::npos)
    return std::nullopt;  // credentials come from the environment or a prompt, never the URL
  size_t colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    // A number too large for `unsigned` is reported through `ec`, so the comparison with 65535
    // sees only values that were really parsed.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    url.Port = static_cast<uint16_t>(value);
  }
  if (host.empty())
    return std::nullopt;
  url.Host = std::string(host);
  // A lone "/" becomes empty, so joining BasePath with a target that starts with "/" gives no
  // double slash.
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  url.BasePath = std::string(path);
  return url;
}

// The port is written even when it is the scheme's usual one.
std::string WebUrlText(const TWebUrl& url) {
  return url.Scheme + "://" + url.Host + ":" + std::to_string(url.Port) + url.BasePath;
}

// The first header of that name wins. A missing header and an empty one look the same to the
// caller.
std::string THttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (EqualsNoCase(key, name))
      return value;
  }
  return {};
}

// Expects the answer from its first byte on, every time. `response` is filled as far as parsing
// gets, so it is to be used only on Complete. With `closed` set the result is Complete or Bad,
// which is what ends the loop in HttpGet.
THttpParse ParseHttpResponse(std::string_view bytes, bool closed, THttpResponse& response,
                             std::string& error) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (bytes.size() > kMaxHeaderBytes) {
      error = "the answer's headers are larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
      return THttpParse::Bad;
    }
    if (closed) {
      error = bytes.empty() ? "the server closed the connection without an answer"
                            : "the answer ended within its headers";
      return THttpParse::Bad;
    }
    return THttpParse::Incomplete;
  }
  // The limit also holds when the headers arrive complete in one go; the blank line counts towards
  // it.
  if (headEnd + 4 > kMaxHeaderBytes) {
    error = "the answer's headers are larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
    return THttpParse::Bad;
  }
  std::string_view head = bytes.substr(0, headEnd);
  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ' ||
      statusLine[9] < '1' || statusLine[9] > '5' || statusLine[10] < '0' || statusLine[10] > '9' ||
      statusLine[11] < '0' || statusLine[11] > '9' ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    error = "the answer is not HTTP";
    return THttpParse::Bad;
  }
  // HttpGet passes the same object on each call; without this reset the header list would grow by
  // a copy every time.
  response = THttpResponse{};
  response.Status =
      (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
  // "HTTP/1.1 200" without a reason is 12 characters long, and substr(13) on it would throw; the
  // minimum gives an empty reason instead.
  response.Reason =
      std::string(TrimBlanks(statusLine.substr(std::min<size_t>(13, statusLine.size()))));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      error = "the answer has a header line without a name";
      return THttpParse::Bad;
    }
    response.Headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(TrimBlanks(line.substr(colon + 1))));
  }

  std::string_view data = bytes.substr(headEnd + 4);
  // These statuses have no body by definition, so no length or close is waited for.
  const bool noBody =
      response.Status / 100 == 1 || response.Status == 204 || response.Status == 304;
  if (noBody)
    return THttpParse::Complete;
  // Looked at before Content-Length, because HTTP gives the transfer coding precedence when both
  // are present.
  const std::string coding = response.Header("Transfer-Encoding");
  if (!coding.empty()) {
    if (!EqualsNoCase(TrimBlanks(coding), "chunked")) {
      error = "the answer's transfer coding \"" + coding + "\" is not known";
      return THttpParse::Bad;
    }
    THttpParse state = Dechunk(data, response.Body, error);
    if (state == THttpParse::Incomplete && closed) {
      error = "the answer ended before its last chunk";
      return THttpParse::Bad;
    }
    return state;
  }
  const std::string length = response.Header("Content-Length");
  if (!length.empty()) {
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
    if (ec != std::errc() || end != length.data() + length.size()) {
      error = "the answer's Content-Length is not a number";
      return THttpParse::Bad;
    }
    if (size > kMaxBodyBytes) {
      error = "the answer is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
      return THttpParse::Bad;
    }
    // The closed test sits inside the shortage test: a close after enough bytes is a whole answer.
    // Bytes beyond the stated length are dropped.
    if (data.size() < size) {
      if (closed) {
        error = "the answer ended before its Content-Length";
        return THttpParse::Bad;
      }
      return THttpParse::Incomplete;
    }
    response.Body = std::string(data.substr(0, size));
    return THttpParse::Complete;
  }
  // With neither header the body runs until the server closes. The size is tested before `closed`,
  // so an endless answer is stopped while it is still coming in.
  if (data.size() > kMaxBodyBytes) {
    error = "the answer is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    return THttpParse::Bad;
  }
  if (!closed)
    return THttpParse::Incomplete;
  response.Body = std::string(data);
  return THttpParse::Complete;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left over; missing bits count as zero and "=" fills the group to four.
  // "Ma" becomes "TWE=".
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += left == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes. "/" is escaped as well
// ("%2F"), which makes this fit for single values but not for whole paths.
std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // A negative char would give a negative index into kHex.
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

namespace {

using TClock = std::chrono::steady_clock;

// One connection of a request: the socket, and TLS over it for https. Every wait ends at the
// request's deadline.
class TWebConnection {
 public:
  // The deadline is fixed before the name is resolved, so time spent there is taken from what
  // connecting and the rest may use. The object is ready for SendAll once built: for https the
  // handshake is already done.
  TWebConnection(const TWebUrl& url, const THttpGetOptions& options)
      : where_(url.Host + ":" + std::to_string(url.Port)),
        timeoutSeconds_(options.TimeoutSeconds),
        deadline_(TClock::now() + std::chrono::seconds(options.TimeoutSeconds)) {
    std::string addr;
    if (!ResolveHostAddr(url.Host, addr) || addr.empty())
      throw EWebClientError("cannot resolve " + url.Host);
    sock_.Connect(addr, url.Port, true, -1, nullptr, RemainingMs());
    if (url.Scheme == "https")
      StartTls(url.Host, options.CaFile);
  }

  const std::string& Where() const { return where_; }

  // Loops because either path may take only part of the bytes. After an unfinished SSL_write
  // `sent` has not moved, so the retry passes the same data and length, as OpenSSL requires.
  void SendAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const auto* data = bytes.data() + sent;
      const auto size = static_cast<int32_t>(bytes.size() - sent);
      if (!ssl_) {
        Wait(weWrite);
        sent += static_cast<size_t>(sock_.SendNoWait(data, size));
        continue;
      }
      const int n = SSL_write(ssl_.get(), data, size);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else
        WaitFor(n, "TLS write");
    }
  }

  // Bytes received into `buf`; 0 once the server has closed the connection.
  size_t Receive(char* buf, size_t size) {
    for (;;) {
      // Plain sockets wait first and read then. TLS reads first, because OpenSSL may already hold
      // decrypted bytes; waiting on the socket for those could last until the deadline.
      if (!ssl_) {
        Wait(weRead);
        return static_cast<size_t>(sock_.Recv(buf, static_cast<int32_t>(size)));
      }
      const int n = SSL_read(ssl_.get(), buf, static_cast<int>(size));
      if (n > 0)
        return static_cast<size_t>(n);
      // The server's orderly TLS close; with the option set in StartTls, a bare end of the
      // connection is reported this way too.
      if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN)
        return 0;
      WaitFor(n, "TLS read");
    }
  }

 private:
  struct TSslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct TSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // Goes down to 0 and stays there once the deadline has passed, so no negative time reaches the
  // socket.
  int32_t RemainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - TClock::now());
    return static_cast<int32_t>(std::max<int64_t>(0, left.count()));
  }

  void Wait(int events) {
    // The remaining time is split into seconds and microseconds: 2500 ms becomes 2 and 500000.
    // With nothing left the socket is not even asked.
    const int32_t ms = RemainingMs();
    if (ms == 0 || !sock_.WaitEvent(events, ms / 1000, (ms % 1000) * 1000))
      throw EWebClientError("no answer from " + where_ + " within " +
                            std::to_string(timeoutSeconds_) + " s");
  }

  // After a TLS call that did not complete: waits for what it wants, or raises its failure.
  void WaitFor(int result, const char* what) {
    // A TLS read can need the socket writable and a write can need it readable, so OpenSSL decides
    // which to wait for. Returning means "call again"; the callers loop for that.
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_WANT_READ:
        return Wait(weRead);
      case SSL_ERROR_WANT_WRITE:
        return Wait(weWrite);
      default:
        throw EWebClientError(where_ + ": " + what + " failed: " + TlsReason());
    }
  }

  // The certificate verdict comes first because it says more than the queued handshake error. It
  // may be called before `ssl_` exists, hence the test.
  std::string TlsReason() const {
    std::string reason;
    if (ssl_) {
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK)
        reason = std::string("the server's certificate: ") + X509_verify_cert_error_string(verify);
    }
    if (reason.empty()) {
      char text[256];
      const unsigned long code = ERR_get_error();
      ERR_error_string_n(code, text, sizeof text);
      reason = code != 0 ? text : "the connection ended";
    }
    // SSL_get_error also looks at this thread's error queue, so entries left behind could spoil
    // the verdict on a later TLS call.
    ERR_clear_error();
    return reason;
  }

  // The order counts: protocol floor, verification and certificates are set on the context before
  // SSL_new, since the session takes its settings over from there; the host check and descriptor
  // must be in place before SSL_connect.
  void StartTls(const std::string& host, const std::string& caFile) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_)
      throw EWebClientError("TLS cannot start: " + TlsReason());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // A server that closes without saying so first ends the answer as a close does: the
    // answer's length tells whether it is whole.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Makes the handshake fail when the server's certificate does not verify.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // A CA file takes the place of the system's certificates; they are not loaded in addition.
    const bool trusted =
        caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_.get()) == 1
                       : SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr) == 1;
    if (!trusted)
      throw EWebClientError("cannot read the certificates " +
                            (caFile.empty() ? std::string("of the system") : caFile) + ": " +
                            TlsReason());
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_)
      throw EWebClientError("TLS cannot start: " + TlsReason());
    // The certificate must name the host as the URL does: an address as an address.
    uint32_t addr = 0;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    // A dotted address is matched against the certificate's IP entries. It is not sent as the
    // server name, because that TLS extension carries DNS names only.
    if (ParseDottedAddr(host, addr)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
      SSL_set1_host(ssl_.get(), host.c_str());
    }
    // TLS waits for the socket itself, so that no read or write can outlast the deadline.
    const int fd = sock_.Handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl_.get(), fd);
    // On the non-blocking socket the handshake takes several rounds; WaitFor throws on failure or
    // at the deadline, which is the other way out.
    for (;;) {
      const int rc = SSL_connect(ssl_.get());
      if (rc == 1)
        return;
      WaitFor(rc, "the TLS handshake");
    }
  }

  std::string where_;
  int timeoutSeconds_;
  TClock::time_point deadline_;
  // Members are destroyed in reverse, so the TLS session goes before its context, and both before
  // the socket whose descriptor the session uses.
  TWSStreamSock sock_;
  std::unique_ptr<SSL_CTX, TSslCtxFree> ctx_;
  std::unique_ptr<SSL, TSslFree> ssl_;
};

}  // namespace

// `target` is appended to BasePath as it stands: it has to start with "/" and be encoded already.
THttpResponse HttpGet(const TWebUrl& url, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const THttpGetOptions& options) {
  std::string request = "GET " + url.BasePath + target + " HTTP/1.1\r\nHost: " + url.Host;
  // The Host header names the port only when it differs from the scheme's own, so port 8080 gives
  // "Host: nas:8080" and http on 80 just "Host: nas".
  if (url.Port != (url.Scheme == "https" ? 443 : 80))
    request += ":" + std::to_string(url.Port);
  // Asking for a close lets an answer without a length end, and fits a connection that serves a
  // single request.
  request += "\r\nUser-Agent: vanectl/" + std::string(RingvaneVersion()) +
             "\r\nAccept: application/json\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers)
    request += name + ": " + value + "\r\n";
  request += "\r\n";

  try {
    TWebConnection connection(url, options);
    connection.SendAll(request);
    std::string received;
    THttpResponse response;
    std::string error;
    char buf[16384];
    for (;;) {
      const size_t n = connection.Receive(buf, sizeof buf);
      received.append(buf, n);
      // Receive returning 0 is the close, passed on as `closed`. Nothing was appended then, but
      // the parser must run once more to settle an answer that was still Incomplete.
      THttpParse state = ParseHttpResponse(received, n == 0, response, error);
      if (state == THttpParse::Complete)
        return response;
      if (state == THttpParse::Bad)
        throw EWebClientError(connection.Where() + ": " + error);
    }
  } catch (const EWSockError& e) {
    // The socket's own text names the call; the reader wants the system's reason.
    throw EWebClientError("cannot reach " + url.Host + ":" + std::to_string(url.Port) + ": " +
                          (e.ErrorCode() != 0 ? std::strerror(e.ErrorCode()) : e.what()));
  }
}

}  // namespace rv
