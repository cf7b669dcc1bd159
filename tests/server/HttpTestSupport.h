#pragma once

// A small HTTP/1.1 client for the HTTP dispatcher's tests: raw requests over loopback TCP, an
// answer read by its Content-Length (or up to the close), and the events of an event stream.
// Every read is bounded by a time-out; nothing here waits for ever. A TLS client for one
// request, and a certificate made for the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/TextUtil.h"
#include "support/TestProcess.h"
#include "support/Wait.h"

namespace rv::test {

struct THttpAnswer {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
  }
};

// One event of a stream; a comment line (": keep-alive") comes as Comment.
struct TStreamEvent {
  std::string Id;
  std::string Event;
  std::string Data;
  std::string Comment;
};

class THttpTestClient {
 public:
  explicit THttpTestClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~THttpTestClient() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  THttpTestClient(const THttpTestClient&) = delete;
  THttpTestClient& operator=(const THttpTestClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // "GET <target> HTTP/1.1" with a Host and the extra header lines ("Name: value\r\n" each).
  std::optional<THttpAnswer> Get(const std::string& target, const std::string& extra = {},
                                 const std::string& method = "GET") {
    if (!Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n"))
      return std::nullopt;
    return Read(method == "HEAD");
  }

  // The next answer: its header, then Content-Length bytes (none for HEAD), or everything up to
  // the close when it has no length.
  std::optional<THttpAnswer> Read(bool head = false) {
    auto answer = ReadHeader();
    if (!answer)
      return std::nullopt;
    const std::string length = answer->Header("content-length");
    if (head || answer->Status == 304)
      return answer;
    if (!length.empty()) {
      const size_t n = std::stoul(length);
      while (buffer_.size() < n) {
        if (!ReadMore())
          return std::nullopt;
      }
      answer->Body = buffer_.substr(0, n);
      buffer_.erase(0, n);
    } else {
      while (ReadMore()) {
      }
      answer->Body = std::move(buffer_);
      buffer_.clear();
    }
    return answer;
  }

  // The status line and fields of an answer (an event stream's, before its events).
  std::optional<THttpAnswer> ReadHeader() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore())
        return std::nullopt;
    }
    THttpAnswer answer;
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string status = head.substr(0, lineEnd);
    if (status.size() < 12 || status.rfind("HTTP/1.", 0) != 0)
      return std::nullopt;
    answer.Status = std::stoi(status.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      std::string name = line.substr(0, colon);
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answer.Headers[name] = Trim(line.substr(colon + 1));
    }
    return answer;
  }

  // The next event of a stream whose header was read.
  std::optional<TStreamEvent> NextEvent() {
    size_t end;
    while ((end = buffer_.find("\n\n")) == std::string::npos) {
      if (!ReadMore())
        return std::nullopt;
    }
    const std::string block = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    TStreamEvent e;
    size_t start = 0;
    while (start <= block.size()) {
      size_t nl = block.find('\n', start);
      if (nl == std::string::npos)
        nl = block.size();
      const std::string line = block.substr(start, nl - start);
      start = nl + 1;
      if (line.rfind("id: ", 0) == 0)
        e.Id = line.substr(4);
      else if (line.rfind("event: ", 0) == 0)
        e.Event = line.substr(7);
      else if (line.rfind("data: ", 0) == 0)
        e.Data += line.substr(6);
      else if (line.rfind(":", 0) == 0)
        e.Comment = Trim(line.substr(1));
    }
    return e;
  }

  // The next event named `name` (others, and comments, are skipped).
  std::optional<TStreamEvent> NextEventNamed(const std::string& name) {
    for (;;) {
      auto e = NextEvent();
      if (!e || e->Event == name)
        return e;
    }
  }

  // True when the server closes the connection within the wait (what it sends is dropped).
  bool WaitClosed(int timeoutMs = kWaitMs) {
    while (ReadMore(timeoutMs)) {
    }
    return closed_;
  }

  int Fd() const { return fd_; }

 private:
  // False at the end of the stream, on an error, or when nothing came within the wait.
  bool ReadMore(int timeoutMs = kWaitMs) {
    if (fd_ < 0 || closed_)
      return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
      return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

// A TLS client over a blocking socket with a receive time-out: enough for one request.
class TTlsClient {
 public:
  explicit TTlsClient(uint16_t port) : plain_(port) {
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(plain_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, plain_.Fd());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Connected() const { return connected_; }
  // The whole answer to one request sent with "Connection: close".
  std::string Exchange(const std::string& request) {
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
    std::string answer;
    char chunk[4096];
    int n;
    while ((n = SSL_read(ssl_, chunk, sizeof chunk)) > 0)
      answer.append(chunk, static_cast<size_t>(n));
    return answer;
  }

 private:
  THttpTestClient plain_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// A self-signed certificate for "localhost" and its key, made with openssl; false when that
// failed.
inline bool MakeCertificate(const std::string& certFile, const std::string& keyFile) {
  TProcessSetup openssl;
  openssl.Argv = {"openssl", "req",   "-x509",         "-newkey", "rsa:2048", "-nodes", "-days",
                  "1",       "-subj", "/CN=localhost", "-keyout", keyFile,    "-out",   certFile};
  openssl.Environment = {{"PATH", "/usr/bin:/bin"}};
  return RunToEnd(openssl, kWaitMs).Status == 0;
}

}  // namespace rv::test
