#include "server/HttpDispatch.h"

#include <pthread.h>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/Phonebook.h"
#include "common/TextUtil.h"
#include "platform/Error.h"
#include "platform/ProgramDir.h"
#include "server/DispatcherThread.h"
#include "server/HttpAuth.h"
#include "server/HttpRoutes.h"
#include "server/Metrics.h"
#include "server/WebJson.h"

namespace rv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TSteady = std::chrono::steady_clock;

namespace {

// Limits of a request: the request line and the header fields together, the number of fields,
// the body (a GET has none worth taking).
constexpr size_t kMaxHeaderBytes = 8 * 1024;
constexpr size_t kMaxHeaderFields = 64;
constexpr uint64_t kMaxBodyBytes = 1024;
// An event stream that has this many events waiting for its peer is closed.
constexpr size_t kMaxStreamQueue = 1024;
// Calls read from the history per step of a stream's replay.
constexpr size_t kReplayStep = 200;
// After a failed accept (no descriptor left), the next one waits this long.
constexpr int kAcceptRetryMs = 200;
constexpr char kRealm[] = "Basic realm=\"Ringvane\", charset=\"UTF-8\"";

// Headers of every answer: nothing the page loads comes from elsewhere or runs inline, nothing
// is sniffed, framed or told where the user came from.
constexpr std::pair<const char*, const char*> kCommonHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
     "form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

// The log line of a read of the call log that its database refused.
std::string CallsUnreadable(const std::exception& e) {
  return std::string("通話履歴を読めません (") + e.what() + ")";
}

std::string StatusLine(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
}

std::string CommonHeaderText() {
  std::string text;
  for (const auto& [name, value] : kCommonHeaders)
    text += std::string(name) + ": " + value + "\r\n";
  return text;
}

// A whole answer for a connection that is turned away before it is served.
std::string RefusalText(unsigned status, const std::string& error) {
  const std::string body = ErrorJson(error);
  return StatusLine(status) + CommonHeaderText() +
         "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string EventText(const TLoggedCall& call) {
  return "id: " + std::to_string(call.Id) + "\nevent: call\ndata: " + CallJson(call) + "\n\n";
}

std::string_view View(beast::string_view text) {
  return {text.data(), text.size()};
}

int64_t UnixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- configuration

std::string DefaultWebRoot() {
  const std::string installed = RV_WEB_INSTALL_DIR;
  const std::string source = RV_WEB_SOURCE_DIR;
  const std::string buildBin = std::string(RV_BUILD_BIN_DIR) + "/";
  if (ProgramDir() == buildBin && IsDirectory(source))
    return source;
  if (IsDirectory(installed) || !IsDirectory(source))
    return installed;
  return source;
}

THttpDispatcherContext HttpContextOf(const TRingvaneEnviron& env,
                                     std::shared_ptr<ICallHistory> history,
                                     std::shared_ptr<IAdaptorStatus> adaptors) {
  THttpDispatcherContext c;
  const std::string root = Trim(env.Http.WebRoot);
  c.WebRoot = root.empty() ? DefaultWebRoot() : ResolveProgramPath(root);
  const std::string book = Trim(env.Phonebook.FileName);
  if (!book.empty())
    c.PhonebookFile = ResolveProgramPath(book);
  c.History = std::move(history);
  c.Adaptors = std::move(adaptors);
  return c;
}

std::string HttpStartProblem(const TDispHttpEnv& settings) {
  const std::string address = Trim(settings.BindAddr);
  const bool cert = !Trim(settings.CertFile).empty(), key = !Trim(settings.KeyFile).empty();
  if (cert != key)
    return "certFile と keyFile は両方とも指定してください。";
  if (!cert && !IsLoopbackBindAddr(address)) {
    return "ループバック以外のアドレス " + address +
           " では TLS (certFile と keyFile) なしに起動しません (Basic 認証の資格情報を"
           "平文で送らせないため)。";
  }
  return {};
}

bool IsLoopbackBindAddr(std::string_view address) {
  const std::string text(TrimView(address, " \t"));
  if (text == "localhost")
    return true;
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(text, ec);
  return !ec && a.is_loopback();
}

// ---- the server on the event loop

// A connection as the server sees it: it can be closed, and once it is an event stream the
// server fans calls out to it.
class TEventStream {
 public:
  virtual ~TEventStream() = default;
  // A call: sent unless the stream is still replaying the history or has sent it already.
  virtual void OfferCall(int64_t id, const std::shared_ptr<const std::string>& text) = 0;
  // Any other event (adapter states): sent as it comes.
  virtual void Send(const std::shared_ptr<const std::string>& text) = 0;
  // The keep-alive comment; a stream whose peer has taken nothing of its last write for the
  // write time-out is closed instead.
  virtual void KeepAlive(const std::shared_ptr<const std::string>& text,
                         TSteady::time_point now) = 0;
  virtual void Close() = 0;
};

class THttpDispatcher::TServer {
 public:
  TServer(THttpDispatcher& owner, const TDispHttpEnv& settings, THttpDispatcherContext context);
  ~TServer();

  void Run() { ioc_.run(); }
  void Stop() { ioc_.stop(); }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& Ioc() { return ioc_; }

  // Loop thread only.
  void OnCall(TLoggedCall call, bool fromLog, TSteady::time_point handedAt);
  void OnAdaptorsChanged();

  // For the sessions (loop thread).
  const THttpDispatcherContext& Context() const { return context_; }
  ICallHistory& Calls() { return context_.History ? *context_.History : ring_; }
  THttpRoutes& Routes() { return routes_; }
  THttpAuth& Auth() { return auth_; }
  void AddStream(const std::shared_ptr<TEventStream>& stream) { streams_.insert(stream); }
  void RemoveStream(const std::shared_ptr<TEventStream>& stream) { streams_.erase(stream); }
  void SessionStarted(TEventStream* session) { sessions_.insert(session); }
  void SessionEnded(TEventStream* session) { sessions_.erase(session); }
  void ReportError(const std::string& text) { owner_.ReportError(text); }
  void ReportTrace(const std::string& text) { owner_.ReportTrace(text); }

 private:
  void Accept();
  void Accepted(tcp::socket socket);
  void Refuse(tcp::socket socket);
  void ScheduleKeepAlive();
  std::string NameFor(const TLoggedCall& call);

  THttpDispatcher& owner_;
  THttpDispatcherContext context_;
  const int32_t maxClients_;
  asio::io_context ioc_{1};
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer acceptRetry_{ioc_};
  asio::steady_timer keepAlive_{ioc_};
  TCallRing ring_;
  THttpRoutes routes_;
  THttpAuth auth_;
  std::unique_ptr<TPhonebookFile> phonebook_;
  std::set<std::shared_ptr<TEventStream>> streams_;
  // Every connection being served (its owners are its pending operations).
  std::set<TEventStream*> sessions_;
  TLatencyHistogram& latency_ = ServerMetrics().DispatchLatency("http");
};

namespace {

// One connection: requests read and answered in turn; an /api/events request turns it into an
// event stream for the rest of its life. `Stream` is a TCP stream or a TLS stream over one.
template <class Stream>
class TSession final : public TEventStream, public std::enable_shared_from_this<TSession<Stream>> {
 public:
  TSession(THttpDispatcher::TServer& server, Stream stream)
      : server_(server), stream_(std::move(stream)) {
    ServerMetrics().HttpClients(1);
    server_.SessionStarted(this);
  }
  ~TSession() override {
    ServerMetrics().HttpClients(-1);
    if (streaming_)
      ServerMetrics().HttpStreams(-1);
    server_.SessionEnded(this);
  }

  void Start() {
    if constexpr (kTls) {
      Lowest().expires_after(Ms(server_.Context().HeaderTimeoutMs));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec)
                                  return self->Close();
                                self->WaitForRequest();
                              });
    } else {
      WaitForRequest();
    }
  }

  void OfferCall(int64_t id, const std::shared_ptr<const std::string>& text) override {
    if (closed_ || replaying_ || id <= lastSent_)
      return;
    lastSent_ = id;
    Send(text);
  }

  void Send(const std::shared_ptr<const std::string>& text) override {
    if (closed_)
      return;
    if (queue_.size() >= kMaxStreamQueue) {
      server_.ReportTrace("イベントストリームが遅れすぎたため切断しました。");
      return Close();
    }
    queue_.push_back(text);
    if (!writing_)
      WriteQueued();
  }

  void KeepAlive(const std::shared_ptr<const std::string>& text, TSteady::time_point now) override {
    if (writing_ && now - writeStarted_ > Ms(server_.Context().WriteTimeoutMs)) {
      server_.ReportTrace("イベントストリームの送信が進まないため切断しました。");
      return Close();
    }
    Send(text);
  }

  void Close() override {
    if (closed_)
      return;
    // The stream set may hold the last other reference.
    const auto self = this->shared_from_this();
    closed_ = true;
    if (streaming_)
      server_.RemoveStream(this->shared_from_this());
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  static std::chrono::milliseconds Ms(uint32_t ms) { return std::chrono::milliseconds(ms); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // The first byte of the next request, within the idle time (a new connection: the header's).
  void WaitForRequest() {
    if (closed_)
      return;
    if (buffer_.size() > 0)
      return ReadRequest();  // pipelined: already here
    Lowest().expires_after(
        Ms(first_ ? server_.Context().HeaderTimeoutMs : server_.Context().IdleTimeoutMs));
    stream_.async_read_some(buffer_.prepare(kMaxHeaderBytes),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec)
                                return self->Close();
                              self->buffer_.commit(n);
                              self->ReadRequest();
                            });
  }

  void ReadRequest() {
    first_ = false;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    Lowest().expires_after(Ms(server_.Context().HeaderTimeoutMs));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->RequestRead(ec); });
  }

  void RequestRead(beast::error_code ec) {
    if (closed_)
      return;
    if (ec == http::error::header_limit)
      return Answer(ErrorReply(431, "request header too large"), false, false);
    if (ec == http::error::body_limit)
      return Answer(ErrorReply(413, "request body too large"), false, false);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return Close();
    if (ec)
      return Answer(ErrorReply(400, "bad request"), false, false);
    Handle(parser_->release());
  }

  void Handle(http::request<http::string_body> request) {
    const bool keepAlive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    if (std::distance(request.begin(), request.end()) > static_cast<long>(kMaxHeaderFields))
      return Answer(ErrorReply(431, "too many header fields"), false, false);
    if (request.method() != http::verb::get && !head) {
      THttpReply r = ErrorReply(405, "only GET and HEAD are served");
      r.Headers.emplace_back("Allow", "GET, HEAD");
      return Answer(std::move(r), keepAlive, false);
    }
    THttpAuth& auth = server_.Auth();
    if (auth.Required() && !auth.Check(View(request[http::field::authorization]))) {
      THttpReply r = ErrorReply(401, "authentication required");
      r.Headers.emplace_back("WWW-Authenticate", kRealm);
      return Answer(std::move(r), keepAlive, head);
    }
    const auto target = ParseHttpTarget(View(request.target()));
    if (!target)
      return Answer(ErrorReply(400, "bad request target"), keepAlive, head);
    if (target->Path == "/api/events")
      return StartStream(request, *target, head);
    THttpRequestFacts facts;
    facts.IfNoneMatch = View(request[http::field::if_none_match]);
    THttpReply reply;
    try {
      reply = server_.Routes().Get(*target, facts);
    } catch (const std::exception& e) {
      // A call log whose database refuses the read (a file that cannot be opened) fails this
      // answer only: the connection, the page and the other requests are served on.
      server_.ReportError(CallsUnreadable(e));
      reply = ErrorReply(503, "the call log cannot be read");
      reply.Headers.emplace_back("Cache-Control", "no-store");
    }
    Answer(std::move(reply), keepAlive, head);
  }

  void Answer(THttpReply reply, bool keepAlive, bool head) {
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.Status), 11);
    for (const auto& [name, value] : kCommonHeaders)
      response->set(name, value);
    if (!reply.ContentType.empty())
      response->set(http::field::content_type, reply.ContentType);
    for (const auto& [name, value] : reply.Headers)
      response->set(name, value);
    response->keep_alive(keepAlive);
    const size_t length = reply.Body.size();
    if (!head)
      response->body() = std::move(reply.Body);
    if (reply.Status != 304)
      response->content_length(length);
    Lowest().expires_after(Ms(server_.Context().WriteTimeoutMs));
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response, keepAlive](beast::error_code ec, size_t) {
          if (ec || !keepAlive)
            return self->Close();
          self->WaitForRequest();
        });
  }

  void StartStream(const http::request<http::string_body>& request, const THttpTarget& target,
                   bool head) {
    std::string resume(TrimView(View(request["Last-Event-ID"]), " \t"));
    if (resume.empty()) {
      if (auto it = target.Query.find("lastEventId"); it != target.Query.end())
        resume = it->second;
    }
    auto header = std::make_shared<std::string>(
        StatusLine(200) + CommonHeaderText() +
        "Content-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
        "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n");
    if (head) {
      Send(header);
      closeWhenWritten_ = true;
      return;
    }
    streaming_ = true;
    if constexpr (!kTls) {
      // The events are sent at once where the socket takes them (WrittenAtOnce).
      beast::error_code ec;
      Lowest().socket().non_blocking(true, ec);
    }
    ServerMetrics().HttpStreams(1);
    server_.AddStream(this->shared_from_this());
    *header += "retry: 2000\n\n";
    Send(header);
    // A peer of a stream says nothing more: what it sends is read only to see it close.
    Lowest().expires_never();
    ReadUntilClosed();
    if (const auto id = ParseCallId(resume)) {
      lastSent_ = *id;
      replaying_ = true;
      ReplayStep();
    }
  }

  void ReadUntilClosed() {
    stream_.async_read_some(asio::buffer(sink_),
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              if (ec)
                                return self->Close();
                              self->ReadUntilClosed();
                            });
  }

  // The next part of the calls after the last one sent; live calls wait (they are in the
  // history, which the next step reads) until a step finds the end.
  void ReplayStep() {
    std::vector<TLoggedCall> calls;
    try {
      calls = server_.Calls().After(lastSent_, kReplayStep);
    } catch (const std::exception& e) {
      server_.ReportError(CallsUnreadable(e));
      return Close();
    }
    for (const auto& call : calls) {
      lastSent_ = call.Id;
      queue_.push_back(std::make_shared<const std::string>(EventText(call)));
    }
    if (calls.size() < kReplayStep)
      replaying_ = false;
    if (!writing_ && !queue_.empty())
      WriteQueued();
  }

  // Everything queued in one write.
  void WriteQueued() {
    if constexpr (!kTls) {
      if (streaming_ && WrittenAtOnce())
        return;
    }
    writing_ = true;
    inFlight_.assign(queue_.begin(), queue_.end());
    queue_.clear();
    buffers_.clear();
    for (const auto& text : inFlight_)
      buffers_.emplace_back(text->data(), text->size());
    // No timer per write (that would cost more than the write); the keep-alive tick looks at
    // how long a write has been waiting.
    writeStarted_ = TSteady::now();
    asio::async_write(
        stream_, buffers_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->Written(ec); });
  }

  // A plain socket that takes the queue whole takes it in one send that does not wait, with no
  // operation to complete later: the common case of a stream's event. What it does not take is
  // left in the queue, the first text cut to its unsent rest.
  bool WrittenAtOnce() {
    buffers_.clear();
    size_t total = 0;
    for (const auto& text : queue_) {
      buffers_.emplace_back(text->data(), text->size());
      total += text->size();
    }
    beast::error_code ec;
    size_t sent = Lowest().socket().write_some(buffers_, ec);
    buffers_.clear();
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      Close();
      return true;
    }
    if (sent == total) {
      queue_.clear();
      return true;
    }
    while (!queue_.empty() && sent >= queue_.front()->size()) {
      sent -= queue_.front()->size();
      queue_.pop_front();
    }
    if (sent > 0)
      queue_.front() = std::make_shared<const std::string>(queue_.front()->substr(sent));
    return false;
  }

  void Written(beast::error_code ec) {
    inFlight_.clear();
    writing_ = false;
    if (ec || closed_)
      return Close();
    if (!queue_.empty())
      return WriteQueued();
    if (closeWhenWritten_)
      return Close();
    if (replaying_)
      ReplayStep();
  }

  THttpDispatcher::TServer& server_;
  Stream stream_;
  beast::flat_buffer buffer_{kMaxHeaderBytes + kMaxBodyBytes + 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  bool first_ = true;
  bool closed_ = false;
  // The event stream.
  bool streaming_ = false;
  bool replaying_ = false;
  bool writing_ = false;
  bool closeWhenWritten_ = false;
  int64_t lastSent_ = 0;
  TSteady::time_point writeStarted_{};
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::vector<std::shared_ptr<const std::string>> inFlight_;
  std::vector<asio::const_buffer> buffers_;
  std::array<char, 512> sink_{};
};

}  // namespace

THttpDispatcher::TServer::TServer(THttpDispatcher& owner, const TDispHttpEnv& settings,
                                  THttpDispatcherContext context)
    : owner_(owner),
      context_(std::move(context)),
      maxClients_(settings.MaxClients),
      ring_(context_.FirstRingId != 0 ? context_.FirstRingId : UnixMsNow(), context_.RingCapacity),
      routes_(TWebFiles(context_.WebRoot), context_.History ? *context_.History : ring_,
              context_.Adaptors.get()),
      auth_(ParseUserList(settings.Users),
            !IsLoopbackBindAddr(settings.BindAddr) || !Trim(settings.Users).empty()) {
  const std::string address = Trim(settings.BindAddr);
  const bool tls = !Trim(settings.CertFile).empty() || !Trim(settings.KeyFile).empty();
  if (std::string problem = HttpStartProblem(settings); !problem.empty())
    throw EError(problem);
  if (tls) {
    tls_.emplace(ssl::context::tls_server);
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
    const std::string cert = ResolveProgramPath(Trim(settings.CertFile));
    const std::string key = ResolveProgramPath(Trim(settings.KeyFile));
    boost::system::error_code ec;
    tls_->use_certificate_chain_file(cert, ec);
    if (ec)
      throw EError("certFile " + cert + " を使えません (" + ec.message() + ")");
    tls_->use_private_key_file(key, ssl::context::pem, ec);
    if (ec)
      throw EError("keyFile " + key + " を使えません (" + ec.message() + ")");
  }
  if (!IsDirectory(context_.WebRoot))
    owner_.ReportError("webRoot " + context_.WebRoot + " がありません: ページは表示されません。");
  if (auth_.Required() && Trim(settings.Users).empty())
    owner_.ReportError("users が空のため、どのリクエストにも応えられません。");
  if (!context_.History && !context_.PhonebookFile.empty())
    phonebook_ = std::make_unique<TPhonebookFile>(context_.PhonebookFile);

  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address == "localhost" ? "127.0.0.1" : address, ec);
  if (ec)
    throw EError("bindAddr " + address + " は使えません (" + ec.message() + ")");
  const tcp::endpoint endpoint(ip, settings.BindPort);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor_.bind(endpoint, ec);
  if (!ec)
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw EError("アドレス " + address + " のポート " + std::to_string(settings.BindPort) +
                     " で待ち受けられません (" + ec.message() + ")",
                 ec.value());
  }
  Accept();
  ScheduleKeepAlive();
}

THttpDispatcher::TServer::~TServer() {
  // Every connection is closed and the loop runs once more until their aborted operations have
  // returned, which frees them while everything they use is still here.
  boost::system::error_code ec;
  acceptor_.close(ec);
  acceptRetry_.cancel();
  keepAlive_.cancel();
  streams_.clear();
  const std::vector<TEventStream*> open(sessions_.begin(), sessions_.end());
  for (TEventStream* session : open)
    session->Close();
  try {
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(2));
  } catch (...) {
    // a handler that raised: the rest is freed with the loop
  }
}

void THttpDispatcher::TServer::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted)
      return;
    if (ec) {
      // No descriptor left, most likely: the next try waits a little instead of spinning.
      acceptRetry_.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
      acceptRetry_.async_wait([this](beast::error_code waited) {
        if (!waited)
          Accept();
      });
      return;
    }
    Accepted(std::move(socket));
    Accept();
  });
}

void THttpDispatcher::TServer::Accepted(tcp::socket socket) {
  if (sessions_.size() >= static_cast<size_t>(maxClients_))
    return Refuse(std::move(socket));
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (tls_) {
    std::make_shared<TSession<beast::ssl_stream<beast::tcp_stream>>>(
        *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls_))
        ->Start();
  } else {
    std::make_shared<TSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)))
        ->Start();
  }
}

void THttpDispatcher::TServer::Refuse(tcp::socket socket) {
  // The answer fits a new socket's buffer: one send that does not wait, then the socket closes
  // (on a TLS port without a word, as nothing plain can be said there).
  boost::system::error_code ec;
  if (!tls_) {
    static const std::string text = RefusalText(503, "too many clients");
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(text), ec);
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void THttpDispatcher::TServer::ScheduleKeepAlive() {
  keepAlive_.expires_after(std::chrono::milliseconds(context_.KeepAliveMs));
  keepAlive_.async_wait([this](beast::error_code ec) {
    if (ec)
      return;
    static const auto comment = std::make_shared<const std::string>(": keep-alive\n\n");
    // Copied: a stream that closes while it is told leaves the set.
    const std::vector<std::shared_ptr<TEventStream>> streams(streams_.begin(), streams_.end());
    const auto now = TSteady::now();
    for (const auto& s : streams)
      s->KeepAlive(comment, now);
    ScheduleKeepAlive();
  });
}

std::string THttpDispatcher::TServer::NameFor(const TLoggedCall& call) {
  if (!phonebook_)
    return call.Name;
  if (phonebook_->Refresh() && !phonebook_->Error().empty())
    ReportError("電話帳 " + phonebook_->Path() + " を読めません (" + phonebook_->Error() + ")");
  const std::string* name = phonebook_->Book().Find(call.Values.Number);
  if (name && call.Values.NumType == ntValidNumber)
    return *name;
  return call.Name;
}

void THttpDispatcher::TServer::OnCall(TLoggedCall call, bool fromLog,
                                      TSteady::time_point handedAt) {
  if (!fromLog) {
    call.Name = NameFor(call);
    if (context_.Adaptors) {
      for (const auto& a : context_.Adaptors->Adaptors()) {
        if (a.Index == call.Values.AdaptorIndex)
          call.AdaptorPort = a.Port;
      }
    }
    call = ring_.Add(std::move(call));
  }
  const auto text = std::make_shared<const std::string>(EventText(call));
  const std::vector<std::shared_ptr<TEventStream>> streams(streams_.begin(), streams_.end());
  for (const auto& s : streams)
    s->OfferCall(call.Id, text);
  latency_.Observe(std::chrono::duration<double>(TSteady::now() - handedAt).count());
}

void THttpDispatcher::TServer::OnAdaptorsChanged() {
  if (!context_.Adaptors || streams_.empty())
    return;
  const auto text = std::make_shared<const std::string>(
      "event: adapters\ndata: " + AdaptersJson(context_.Adaptors->Adaptors()) + "\n\n");
  const std::vector<std::shared_ptr<TEventStream>> streams(streams_.begin(), streams_.end());
  for (const auto& s : streams)
    s->Send(text);
}

// ---- the dispatcher

std::shared_ptr<THttpDispatcher> CreateHttpDispatcher(IDispatcherEventListener* listener,
                                                      const TDispHttpEnv& settings,
                                                      THttpDispatcherContext context) {
  std::shared_ptr<THttpDispatcher> d(new THttpDispatcher(listener, settings, std::move(context)));
  TThread::Launch(d);
  return d;
}

THttpDispatcher::THttpDispatcher(IDispatcherEventListener* listener, const TDispHttpEnv& settings,
                                 THttpDispatcherContext context)
    : TDispatchWorker(listener, 0, false), backlog_(settings.Backlog) {
  auto history = context.History;
  auto adaptors = context.Adaptors;
  server_ = std::make_unique<TServer>(*this, settings, std::move(context));
  localPort_ = server_->Port();
  // Subscribed last: from here on calls and changes are posted to the loop, which runs once the
  // thread is launched.
  if (history) {
    historySubscription_ =
        history->Subscribe([this](const TLoggedCall& call) { PostCall(call, true); });
  }
  if (adaptors) {
    adaptorsSubscription_ = adaptors->Subscribe([this] {
      std::lock_guard<std::mutex> lock(postLock_);
      if (posting_)
        asio::post(server_->Ioc(), [this] { server_->OnAdaptorsChanged(); });
    });
  }
}

THttpDispatcher::~THttpDispatcher() {
  // A dispatcher whose thread never ran: its subscriptions end here.
  ReleaseResources();
}

void THttpDispatcher::Dispatch(const PNumberDisplayData& record) {
  if (!record)
    return;
  if (historySubscription_ != 0)
    return;  // the call log brings it, with its id
  TLoggedCall call;
  call.ReceivedUtcMs = UnixMsNow();
  call.ReceivedLocal = LocalIso8601Ms(call.ReceivedUtcMs);
  call.Values = ValuesOf(*record);
  call.Name = record->LineName();
  PostCall(std::move(call), false);
}

void THttpDispatcher::PostCall(TLoggedCall call, bool fromLog) {
  const auto handedAt = TSteady::now();
  std::lock_guard<std::mutex> lock(postLock_);
  if (!posting_ || Ended())
    return;
  if (pending_.load() >= backlog_) {
    ServerMetrics().BacklogOverflow();
    ReportError(kBacklogOverflow);
    return;
  }
  ++pending_;
  asio::post(server_->Ioc(), [this, call = std::move(call), fromLog, handedAt]() mutable {
    --pending_;
    server_->OnCall(std::move(call), fromLog, handedAt);
  });
}

void THttpDispatcher::Execute() {
  // Named, so that the thread can be told apart in top and /proc (at most 15 characters).
  pthread_setname_np(pthread_self(), "rv-http");
  loopThread_ = std::this_thread::get_id();
  ReportTrace("HTTP ポート " + std::to_string(localPort_) + " で待ち受けます。");
  // A handler that raises leaves the loop with its exception; the loop is run again, so that one
  // request's failure (no memory for an answer) does not close the port for all later ones.
  for (bool stopped = false; !stopped && !Terminated();) {
    try {
      server_->Run();
      stopped = true;
    } catch (const std::exception& e) {
      ReportError(e.what());
    } catch (...) {
      ReportError("unknown error");
    }
  }
}

void THttpDispatcher::TerminateRequested() {
  if (server_)
    server_->Stop();
}

void THttpDispatcher::ReleaseResources() noexcept {
  if (!server_)
    return;
  try {
    const auto& context = server_->Context();
    if (historySubscription_ != 0 && context.History)
      context.History->Unsubscribe(historySubscription_);
    if (adaptorsSubscription_ != 0 && context.Adaptors)
      context.Adaptors->Unsubscribe(adaptorsSubscription_);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(postLock_);
    posting_ = false;
  }
  server_.reset();
  // OpenSSL's state of this thread (its random generators) goes now: the hub does not wait for
  // the thread's own end, after which it would go, and the process may end first.
  if (std::this_thread::get_id() == loopThread_)
    OPENSSL_thread_stop();
}

}  // namespace rv
