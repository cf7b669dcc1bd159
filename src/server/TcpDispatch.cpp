#include "server/TcpDispatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/Logger.h"
#include "common/RingvaneEnv.h"
#include "common/TcpProtocol.h"
#include "common/TextSeparator.h"
#include "common/TextUtil.h"
#include "common/WSStreamSock.h"
#include "common/WSock.h"
#include "platform/DetachableLink.h"
#include "platform/ProcessLimits.h"

namespace rv {

using namespace tcpproto;

namespace {

// Bytes read per receive, as the protocol's server always did.
constexpr int32_t kRecvChunk = 100;
// Slice of the listener's wait; an upper bound only (wake-ups end it).
constexpr int32_t kListenSliceSec = 2;
constexpr int32_t kAcceptRetryMs = 100;
// A client that does not read: events stay queued (and overflow there) once this much output
// waits, and the client is dropped when its pending output passes the hard limit.
constexpr size_t kEventOutputLimit = 256 * 1024;
constexpr size_t kOutputHardLimit = 1024 * 1024;
// How long the rest of the response to QUIT may take to leave.
constexpr uint32_t kQuitFlushMs = 1000;

}  // namespace

// ---- TResponseBuffer ----

TResponseBuffer::TResponseBuffer(IClock& clock) : TByteBuffer(kUnbounded), Clock(clock) {}

void TResponseBuffer::AppendLine(std::string_view text) {
  Append(text);
  Append(kLineEnd);
}

void TResponseBuffer::AddDate() {
  AppendLine(FormatDateLine(Clock.UtcNow()));
}
void TResponseBuffer::AddServer() {
  AppendLine(kServerLine);
}
void TResponseBuffer::AddCommand(std::string_view echo) {
  Append("Command: ");
  AppendLine(echo);
}
void TResponseBuffer::AddEvent(std::string_view name) {
  Append("Event: ");
  AppendLine(name);
}
void TResponseBuffer::AddSucceeded() {
  AppendLine(kSucceededLine);
}
void TResponseBuffer::AddFailed(int32_t code) {
  AppendLine(FormatFailedLine(code));
}
void TResponseBuffer::EndHeaders() {
  Append(kLineEnd);
}
void TResponseBuffer::EndMessage() {
  Append("\r\n\r\n");
}

// ---- the shared client set ----

struct TTcpClientSet {
  struct TEntry {
    std::string Line;
    std::shared_ptr<TTcpClientDispatcher> Client;
  };

  explicit TTcpClientSet(ICommandExecutor* executor) : Executor(executor) {}

  // The clients' way to the hub's commands; detached when the dispatcher ends. Never hold Lock
  // while passing it.
  TDetachableLink<ICommandExecutor> Executor;

  std::mutex Lock;  // guards everything below
  std::condition_variable Emptied;
  std::vector<TEntry> Clients;
  // Connections whose client filter has not answered yet; they count toward the limit.
  std::vector<std::shared_ptr<TTcpClientDispatcher>> Admitting;
  bool Stopping = false;  // nobody is admitted any more

  size_t CountLocked() const { return Clients.size() + Admitting.size(); }

  // Takes `client` out of the waiting list; with `admit`, into the client list (under the one
  // lock, so the limit never sees it twice or not at all). False when it was not admitted.
  bool EndAdmission(const TTcpClientDispatcher* client, bool admit) {
    std::shared_ptr<TTcpClientDispatcher> waiting;  // released outside the lock
    std::lock_guard<std::mutex> lock(Lock);
    for (auto it = Admitting.begin(); it != Admitting.end(); ++it) {
      if (it->get() == client) {
        waiting = std::move(*it);
        Admitting.erase(it);
        break;
      }
    }
    if (waiting && admit && !Stopping) {
      Clients.push_back({waiting->ClientLine(), waiting});
      return true;
    }
    if (CountLocked() == 0)
      Emptied.notify_all();
    return false;
  }

  void Remove(const TDispatcherThread* client) {
    std::shared_ptr<TTcpClientDispatcher> removed;  // released outside the lock
    std::lock_guard<std::mutex> lock(Lock);
    for (auto it = Clients.begin(); it != Clients.end(); ++it) {
      if (it->Client.get() == client) {
        removed = std::move(it->Client);
        Clients.erase(it);
        break;
      }
    }
    for (auto it = Admitting.begin(); !removed && it != Admitting.end(); ++it) {
      if (it->get() == client) {
        removed = std::move(*it);
        Admitting.erase(it);
        break;
      }
    }
    if (CountLocked() == 0)
      Emptied.notify_all();
  }
};

// ---- TTcpDispatcher ----

TTcpDispatcherConfig TcpDispatcherConfigOf(const TDispTcpEnv& env) {
  TTcpDispatcherConfig c;
  c.BindAddr = env.BindAddr;
  c.BindPort = env.BindPort;
  c.Backlog = env.Backlog;
  c.KeepAliveTimeout = env.KeepAliveTimeout;
  c.MaxClients = env.MaxClients;
  c.ClientFilter = env.ClientFilter;
  c.AdminFilter = env.AdminFilter;
  return c;
}

std::shared_ptr<TTcpDispatcher> CreateTcpDispatcher(IDispatcherEventListener* listener,
                                                    ICommandExecutor* executor,
                                                    const TTcpDispatcherConfig& config) {
  TFilterBinding::TLogSink log = config.Log;
  if (!log)
    log = [](const std::string& m, int level) { LogMessage(m, level); };
  // Each client holds a descriptor: let the process hold as many as the system allows.
  RaiseDescriptorLimit();
  std::string libraryPath =
      config.FilterLibraryPath.empty() ? DefaultFilterLibraryPath() : config.FilterLibraryPath;
  auto filters = config.Filters ? config.Filters
                                : std::make_shared<TFilterBinding>(libraryPath, config.ClientFilter,
                                                                   config.AdminFilter, log);

  std::string addr;
  if (!ResolveHostAddr(config.BindAddr, addr))
    throw std::runtime_error(config.BindAddr + " をアドレスに変換できません。");
  auto socket = std::make_unique<TWSStreamSock>(addr, config.BindPort);
  // Listening here rather than on the thread: a port that cannot be used fails the creation.
  socket->Listen(config.ListenBacklog);
  std::shared_ptr<TTcpDispatcher> d(
      new TTcpDispatcher(listener, executor, std::move(socket), std::move(filters), config));
  TThread::Launch(d);
  return d;
}

TTcpDispatcher::TTcpDispatcher(IDispatcherEventListener* listener, ICommandExecutor* executor,
                               std::unique_ptr<TWSStreamSock> socket,
                               std::shared_ptr<TFilterBinding> filters,
                               const TTcpDispatcherConfig& config)
    : TDispatcherThread(listener, config.Backlog),
      ListenSocket(std::move(socket)),
      Filters(std::move(filters)),
      Set(std::make_shared<TTcpClientSet>(executor)),
      Config(config),
      Clock(config.Clock != nullptr ? *config.Clock : SystemClock()),
      RefusedHosts(Clock, config.LogRate) {
  FLocalAddr = ListenSocket->LocalAddr();
  FLocalPort = ListenSocket->LocalPort();
}

TTcpDispatcher::~TTcpDispatcher() = default;

void TTcpDispatcher::Dispatch(const PNumberDisplayData& record) {
  std::vector<std::shared_ptr<TTcpClientDispatcher>> overflowed;
  {
    std::lock_guard<std::mutex> lock(Set->Lock);
    for (auto& e : Set->Clients) {
      if (!e.Client->TryEnqueue(record) && !e.Client->Ended())
        overflowed.push_back(e.Client);
    }
  }
  // Reported outside the lock: the reports travel up to the hub and its log.
  for (auto& c : overflowed)
    c->ReportOverflow();
}

void TTcpDispatcher::GetClientLines(std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(Set->Lock);
  lines.clear();
  for (auto& e : Set->Clients)
    lines.push_back(e.Line);
}

int32_t TTcpDispatcher::ClientCount() const {
  std::lock_guard<std::mutex> lock(Set->Lock);
  return static_cast<int32_t>(Set->Clients.size());
}

int32_t TTcpDispatcher::AdmittingCount() const {
  std::lock_guard<std::mutex> lock(Set->Lock);
  return static_cast<int32_t>(Set->Admitting.size());
}

void TTcpDispatcher::DetachListener() {
  TDispatcherThread::DetachListener();
  Set->Executor.Detach();
}

void TTcpDispatcher::DispatcherTrace(TDispatcherThread* client, const std::string& message) {
  ReportTrace(client->LogPrefix() + message);
}

void TTcpDispatcher::DispatcherError(TDispatcherThread* client, const std::string& message) {
  ReportError(client->LogPrefix() + message);
}

void TTcpDispatcher::DispatcherTerminated(TDispatcherThread* client) {
  Set->Remove(client);
}

void TTcpDispatcher::Execute() {
  try {
    while (!Terminated()) {
      bool woken = false;
      if (ListenSocket->WaitEvent(weRead, kListenSliceSec, 0, Wake().Fd(), &woken) &&
          !Terminated() && !AcceptOne()) {
        // A failed accept leaves the connection pending (no descriptor left, for example):
        // pause before the next try instead of spinning on it.
        Wake().Wait(kAcceptRetryMs);
      }
    }
  } catch (const std::exception& e) {
    ReportError(e.what());
  } catch (...) {
    ReportError("unknown error");
  }
}

bool TTcpDispatcher::AcceptOne() {
  try {
    std::string peerAddr;
    uint16_t peerPort = 0;
    TSocketHandle handle = ListenSocket->Accept(peerAddr, peerPort);
    std::unique_ptr<TWSStreamSock> socket = TWSStreamSock::CreateFromHandle(handle);
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(Set->Lock);
      full = static_cast<int64_t>(Set->CountLocked()) >= Config.MaxClients;
    }
    if (full) {
      socket.reset();  // closed at once, before the warning is written
      WarnRefused(peerAddr, peerPort);
      return true;
    }
    std::shared_ptr<TTcpClientDispatcher> client(
        new TTcpClientDispatcher(this, std::move(socket), Set, Filters, Config, Clock));
    {
      // Entered before its thread runs, so that its end always finds the entry.
      std::lock_guard<std::mutex> lock(Set->Lock);
      Set->Admitting.push_back(client);
    }
    try {
      TThread::Launch(client);
    } catch (...) {
      Set->Remove(client.get());
      throw;
    }
  } catch (const std::exception& e) {
    ReportError(e.what());
    return false;
  }
  return true;
}

void TTcpDispatcher::WarnRefused(const std::string& peerAddr, int32_t peerPort) {
  std::shared_ptr<TLogRateLimit> limit = RefusedHosts.For(peerAddr);
  WriteRateLimited(
      *limit, lvWarning,
      [&] {
        return "[" + peerAddr + "(" + std::to_string(peerPort) +
               ")] クライアント数が上限 (maxClients=" + std::to_string(Config.MaxClients) +
               ") に達しているため接続を拒否しました。";
      },
      [this](const std::string& text, int level) { Warn(text, level); });
}

void TTcpDispatcher::Warn(const std::string& text, int level) {
  if (Config.Log)
    Config.Log(LogPrefix() + text, level);
  else
    LogMessage(LogPrefix() + text, level);
}

void TTcpDispatcher::StopClients() noexcept {
  std::vector<std::shared_ptr<TTcpClientDispatcher>> late;
  {
    std::unique_lock<std::mutex> lock(Set->Lock);
    Set->Stopping = true;
    // All at once: a stop request only sets a flag and wakes the client's wait. One still asking
    // the client filter ends as soon as the filter answers.
    for (auto& e : Set->Clients)
      e.Client->Terminate();
    for (auto& c : Set->Admitting)
      c->Terminate();
    Set->Emptied.wait_for(lock, std::chrono::milliseconds(Config.ClientsEndWaitMs),
                          [this] { return Set->CountLocked() == 0; });
    for (auto& e : Set->Clients)
      late.push_back(e.Client);
    late.insert(late.end(), Set->Admitting.begin(), Set->Admitting.end());
    Set->Clients.clear();
    Set->Admitting.clear();
  }
  // Clients still running after the wait report to nobody and call no executor any more; they
  // keep the shared set and the filter library alive until they end.
  for (auto& c : late)
    c->DetachListener();
  Set->Executor.Detach();
}

void TTcpDispatcher::ReleaseResources() noexcept {
  // Closed first, so that a restarted server can bind the port while clients are still ending.
  ListenSocket.reset();
  StopClients();
  try {
    RefusedHosts.WriteLeftOut(
        [this](const std::string&, const std::string& text, int level) { Warn(text, level); });
  } catch (...) {
  }
  bool lastHolder = Filters.use_count() == 1;
  bool loaded = Filters->LibraryLoaded();
  Filters.reset();
  if (loaded && lastHolder)
    ReportTrace(TFilterBinding::UnloadedMessage());
}

// ---- TTcpClientDispatcher ----

TTcpClientDispatcher::TTcpClientDispatcher(IDispatcherEventListener* listener,
                                           std::unique_ptr<TWSStreamSock> socket,
                                           std::shared_ptr<TTcpClientSet> set,
                                           std::shared_ptr<TFilterBinding> filters,
                                           const TTcpDispatcherConfig& config, IClock& clock)
    : TDispatcherThread(listener, config.Backlog, config.ClientStackSize),
      Socket(std::move(socket)),
      Set(std::move(set)),
      Filters(std::move(filters)),
      Clock(clock),
      KeepAliveMs(static_cast<uint32_t>(config.KeepAliveTimeout) * 1000u),
      logLimit_(clock, config.LogRate) {
  // Event messages are small and must leave at once, not wait for the acknowledgement of the
  // one before (Nagle's rule with the peer's delayed acknowledgements adds up to 40 ms).
  int one = 1;
  setsockopt(Socket->Handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FPeerAddr = Socket->PeerAddr();
  FPeerPort = Socket->PeerPort();
  FLocalAddr = Socket->LocalAddr();
  FLocalPort = Socket->LocalPort();
  logPrefix_.assign(1, '[').append(LogName()).append("] ");
}

TTcpClientDispatcher::~TTcpClientDispatcher() = default;

std::string TTcpClientDispatcher::ClientLine() const {
  return FPeerAddr + " (" + std::to_string(FPeerPort) + ")";
}

std::string TTcpClientDispatcher::LogName() const {
  return FPeerAddr + "(" + std::to_string(FPeerPort) + ")";
}

void TTcpClientDispatcher::Deliver(const std::string& text, int level) {
  // The hub writes a dispatcher's traces at trace level and its errors at error level.
  if (level >= lvError)
    ReportError(text);
  else
    ReportTrace(text);
}

template <class Build>
void TTcpClientDispatcher::Note(int level, Build&& build) {
  WriteRateLimited(logLimit_, level, std::forward<Build>(build),
                   [this](const std::string& text, int lineLevel) { Deliver(text, lineLevel); });
}

void TTcpClientDispatcher::Note(int level, const char* text) {
  Note(level, [text] { return std::string(text); });
}

void TTcpClientDispatcher::ReportOverflow() {
  Note(lvError, kBacklogOverflow);
}

bool TTcpClientDispatcher::Admit() {
  // The server side the client talks to is the accepted socket's own address (the listening
  // socket may be bound to the wildcard address).
  bool yes = false;
  try {
    yes = !Terminated() && Filters->AdmitClient(FLocalAddr, FLocalPort, FPeerAddr, FPeerPort);
  } catch (...) {
    // a filter that fails admits nobody
  }
  admitted_ = Set->EndAdmission(this, yes && !Terminated());
  return admitted_;
}

void TTcpClientDispatcher::ReleaseResources() noexcept {
  if (admitted_) {
    Note(lvTrace, "スレッド終了");
    WriteLeftOut(logLimit_, [this](const std::string& text, int level) { Deliver(text, level); });
  }
  Socket.reset();
  Filters.reset();
}

bool TTcpClientDispatcher::IsAdministrator() const {
  return Filters->IsAdministrator(FLocalAddr, FLocalPort, FPeerAddr, FPeerPort);
}

void TTcpClientDispatcher::Execute() {
  // Refused: the connection closes with the thread's end, silently.
  if (!Admit())
    return;
  try {
    Note(lvTrace, "スレッド開始");
    RunCycles();
  } catch (const EWSockError& e) {
    if (e.ErrorCode() == EPIPE || e.ErrorCode() == ESHUTDOWN)
      Note(lvTrace, "クライアントから接続切断されています。");
    else
      Note(lvError, [&] { return std::string(e.what()); });
  } catch (const std::exception& e) {
    Note(lvError, [&] { return std::string(e.what()); });
  } catch (...) {
    Note(lvError, "unknown error");
  }
}

void TTcpClientDispatcher::RunCycles() {
  uint32_t lastReceived = Clock.TickCount();
  TCRLFTextSeparator separator;
  TResponseBuffer out(Clock);
  TTcpCommandParams params;
  char chunk[kRecvChunk];
  auto keepAliveExpired = [&] { return TickDiff(Clock.TickCount(), lastReceived) > KeepAliveMs; };

  for (;;) {
    // An idle client sleeps until its keep-alive deadline (just past it, as the time-out is
    // "more than"), unless a command, a call or a stop request comes first.
    const uint32_t idleMs = TickDiff(Clock.TickCount(), lastReceived);
    const uint32_t waitMs = idleMs > KeepAliveMs ? 0 : KeepAliveMs - idleMs + 1;
    bool woken = false;
    bool readable =
        Socket->WaitEvent(weRead, static_cast<int32_t>(waitMs / 1000),
                          static_cast<int32_t>(waitMs % 1000) * 1000, Wake().Fd(), &woken);
    // Cleared before the queue is drained below, so a call queued from now on wakes the next
    // wait and none waits for the slice to run out.
    if (woken)
      Wake().Clear();
    if (readable) {
      int32_t n = Socket->Recv(chunk, kRecvChunk);
      if (n == 0) {
        Note(lvTrace, "クライアントから接続切断されました。");
        Terminate();
        return;
      }
      separator.AddText(chunk, n);
      lastReceived = Clock.TickCount();
      if (separator.Overflowed()) {
        Note(lvError, [&] {
          return "改行のない受信データが " + std::to_string(separator.MaxPending()) +
                 " バイトを超えました。接続を切断します。";
        });
        return;
      }
    }

    TTcpCommandKind lastKind = TTcpCommandKind::Unknown;
    bool answered = false;
    while (!Terminated() && separator.HasLine()) {
      std::string line = Trim(separator.FetchLine());
      Note(lvTrace, [&] { return "コマンド受信: " + line; });
      ParseCommandLine(line, params);
      ExecuteCommand(params, out);
      answered = true;
      lastKind = params.Kind;
      // Nothing after QUIT is answered: the connection closes once its response is out.
      if (lastKind == TTcpCommandKind::Quit)
        break;
    }

    if (Terminated()) {
      // A stop may come while a command is answered (SHUTDOWN and RESET cause one): what has
      // been answered still goes out, so the client learns that its command was carried out.
      if (answered)
        FlushBeforeClose(out);
      AskHostAfterAnswer(out);
      return;
    }
    if (keepAliveExpired()) {
      Note(lvTrace, "KeepAlive 受信タイムアウト(1)");
      return;
    }

    PNumberDisplayData record;
    while (!Terminated() && out.Count() < kEventOutputLimit && NextRecord(record)) {
      Note(lvTrace, "電話着信あり");
      out.AddDate();
      out.AddServer();
      out.AddEvent(kOnPhoneDetect);
      out.AddSucceeded();
      out.EndHeaders();
      out.AppendLine(FormatDataLine(*record));
      out.EndMessage();
    }

    if (Terminated()) {
      if (answered)
        FlushBeforeClose(out);
      AskHostAfterAnswer(out);
      return;
    }
    if (keepAliveExpired()) {
      Note(lvTrace, "KeepAlive 受信タイムアウト(2)");
      return;
    }

    if (!out.Empty()) {
      int32_t sent = Socket->SendNoWait(out.Data(), static_cast<int32_t>(out.Count()));
      out.Consume(static_cast<size_t>(sent));
      Note(lvTrace, [&] { return std::to_string(sent) + " バイトのレスポンスデータの送信"; });
    }
    if (out.Count() > kOutputHardLimit) {
      Note(lvError, "クライアントが受信しないため送信データがあふれました。接続を切断します。");
      return;
    }

    AskHostAfterAnswer(out);

    if (lastKind == TTcpCommandKind::Quit) {
      FlushBeforeClose(out);
      return;
    }
  }
}

void TTcpClientDispatcher::AskHostAfterAnswer(TResponseBuffer& out) {
  if (hostRequests_.empty())
    return;
  FlushBeforeClose(out);
  std::vector<TTcpCommandKind> requests;
  requests.swap(hostRequests_);
  Set->Executor.With([&](ICommandExecutor& e) {
    for (TTcpCommandKind kind : requests) {
      if (kind == TTcpCommandKind::Reset)
        e.ResetServer(this);
      else
        e.ShutdownServer(this);
    }
  });
}

void TTcpClientDispatcher::FlushBeforeClose(TResponseBuffer& out) {
  // The rest of a response is small; give it a moment to leave, bounded so that a client that
  // does not read cannot hold up a stop. The wake descriptor is left out of the wait: a stop
  // request keeps it signalled, and calls queued meanwhile are not sent any more.
  uint32_t start = Clock.TickCount();
  while (!out.Empty() && TickDiff(Clock.TickCount(), start) < kQuitFlushMs) {
    if (Socket->WaitEvent(weWrite, 0, 100000))
      out.Consume(
          static_cast<size_t>(Socket->SendNoWait(out.Data(), static_cast<int32_t>(out.Count()))));
  }
}

void TTcpClientDispatcher::ExecuteCommand(const TTcpCommandParams& params, TResponseBuffer& out) {
  out.AddDate();
  out.AddServer();
  auto trace = [&](std::string_view name) {
    Note(lvTrace, [&] { return std::string(name) + "コマンド処理"; });
  };
  switch (params.Kind) {
    case TTcpCommandKind::Nop:
      trace(kNop);
      out.AddCommand(kNop);
      out.AddSucceeded();
      out.EndHeaders();
      break;
    case TTcpCommandKind::Read: {
      trace(kRead);
      if (params.ParamError) {
        Note(lvError, "パラメータエラー");
        out.AddCommand(std::string(kRead) + " " + params.ParamText);
        out.AddFailed(rcInvalidParameters);
        out.EndHeaders();
        break;
      }
      out.AddCommand(FormatReadCommand(params.AdaptorIndex, params.MemoryNo));
      PNumberDisplayData record;
      std::string message = "シャットダウン中です。";
      int32_t code = rcShuttingDown;
      bool ok = false;
      Set->Executor.With([&](ICommandExecutor& e) {
        ok = e.ReadMemory(this, params.AdaptorIndex, params.MemoryNo, record, message, code);
      });
      if (ok && record) {
        out.AddSucceeded();
        out.EndHeaders();
        out.AppendLine(FormatDataLine(*record));
      } else {
        Note(lvError, [&] { return message; });
        out.AddFailed(code);
        out.EndHeaders();
      }
      break;
    }
    case TTcpCommandKind::Write: {
      trace(kWrite);
      if (params.ParamError) {
        Note(lvError, "パラメータエラー");
        out.AddCommand(std::string(kWrite) + " " + params.ParamText);
        out.AddFailed(rcInvalidParameters);
      } else {
        out.AddCommand(FormatWriteCommand(params.AdaptorIndex, params.WriteText));
        std::string message = "シャットダウン中です。";
        int32_t code = rcShuttingDown;
        bool ok = false;
        Set->Executor.With([&](ICommandExecutor& e) {
          ok = e.WriteMemory(this, params.AdaptorIndex, params.WriteText, message, code);
        });
        if (ok) {
          out.AddSucceeded();
        } else {
          Note(lvError, [&] { return message; });
          out.AddFailed(code);
        }
      }
      out.EndHeaders();
      break;
    }
    case TTcpCommandKind::Quit:
      trace(kQuit);
      out.AddCommand(kQuit);
      out.AddSucceeded();
      out.EndHeaders();
      break;
    case TTcpCommandKind::ClList:
      trace(kClList);
      out.AddCommand(kClList);
      if (IsAdministrator()) {
        out.AddSucceeded();
        out.EndHeaders();
        std::vector<std::string> lines;
        Set->Executor.With([&](ICommandExecutor& e) { e.GetClientList(this, lines); });
        for (auto& l : lines)
          out.AppendLine(l);
      } else {
        Note(lvError, "管理者権限がありません。");
        out.AddFailed(rcNotAdministrator);
        out.EndHeaders();
      }
      break;
    case TTcpCommandKind::Reset:
    case TTcpCommandKind::Shutdown: {
      bool reset = params.Kind == TTcpCommandKind::Reset;
      std::string_view name = reset ? kReset : kShutdown;
      trace(name);
      out.AddCommand(name);
      if (IsAdministrator()) {
        hostRequests_.push_back(params.Kind);  // asked once the answer is out (see RunCycles)
        out.AddSucceeded();
      } else {
        Note(lvError, "管理者権限がありません。");
        out.AddFailed(rcNotAdministrator);
      }
      out.EndHeaders();
      break;
    }
    default:
      Note(lvTrace, [&] { return "未定義コマンド処理（\"" + params.CommandWord + "\"）"; });
      out.AddCommand(params.CommandWord);
      out.AddFailed(rcUndefinedCommand);
      out.EndHeaders();
      break;
  }
  out.EndMessage();
}

}  // namespace rv
