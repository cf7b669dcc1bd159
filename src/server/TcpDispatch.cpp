#include "server/TcpDispatch.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/Logger.h"
#include "common/RingvaneEnv.h"
#include "common/TcpProtocol.h"
#include "common/TextSeparator.h"
#include "common/TextUtil.h"
#include "common/WSStreamSock.h"
#include "common/WSock.h"
#include "platform/DetachableLink.h"
#include "platform/Error.h"
#include "platform/ProcessLimits.h"
#include "platform/SocketOptions.h"
#include "server/DispatcherThread.h"
#include "server/Metrics.h"
#include "server/TcpClientSet.h"
#include "server/TcpSender.h"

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

constexpr char kWebRequestRefused[] =
    "HTTP のリクエストを受信したため、コマンドを実行せずに接続を切断しました。";

// Lines of a web request rather than of a client: an HTTP request line as the connection's first
// line, or a Host or Origin header line anywhere.
bool IsWebRequest(const std::vector<std::string>& lines, bool firstOfConnection) {
  if (firstOfConnection && !lines.empty() && IsHttpRequestLine(lines.front()))
    return true;
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return IsHttpHostOrOriginLine(l); });
}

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

namespace {

// The OnPhoneDetect event message of a call, dated now by `clock`.
PSharedMessage EventMessage(IClock& clock, const INumberDisplayData& record) {
  TResponseBuffer out(clock);
  out.AddDate();
  out.AddServer();
  out.AddEvent(kOnPhoneDetect);
  out.AddSucceeded();
  out.EndHeaders();
  out.AppendLine(FormatDataLine(record));
  out.EndMessage();
  return std::make_shared<const std::string>(out.Text());
}

}  // namespace

// ---- TTcpDispatcher ----

std::shared_ptr<TTcpDispatcher> CreateTcpDispatcher(IDispatcherEventListener* listener,
                                                    ICommandExecutor* executor,
                                                    const TDispTcpEnv& settings,
                                                    const TTcpDispatcherInjections& injected) {
  TFilterBinding::TLogSink log = injected.Log;
  if (!log)
    log = [](const std::string& m, int level) { LogMessage(m, level); };
  // Each client holds a descriptor: let the process hold as many as the system allows.
  RaiseDescriptorLimit();
  std::string libraryPath =
      injected.FilterLibraryPath.empty() ? DefaultFilterLibraryPath() : injected.FilterLibraryPath;
  auto filters = injected.Filters
                     ? injected.Filters
                     : std::make_shared<TFilterBinding>(libraryPath, settings.ClientFilter,
                                                        settings.AdminFilter, log);

  std::string addr;
  if (!ResolveHostAddr(settings.BindAddr, addr))
    throw EError(settings.BindAddr + " をアドレスに変換できません。");
  auto socket = std::make_unique<TWSStreamSock>(addr, settings.BindPort);
  // Listening here rather than on the thread: a port that cannot be used fails the creation.
  socket->Listen(injected.ListenBacklog);
  std::shared_ptr<TTcpDispatcher> d(new TTcpDispatcher(listener, executor, std::move(socket),
                                                       std::move(filters), settings, injected));
  TThread::Launch(d);
  return d;
}

TTcpDispatcher::TTcpDispatcher(IDispatcherEventListener* listener, ICommandExecutor* executor,
                               std::unique_ptr<TWSStreamSock> socket,
                               std::shared_ptr<TFilterBinding> filters, const TDispTcpEnv& settings,
                               const TTcpDispatcherInjections& injected)
    : TDispatchWorker(listener, /*stackSize=*/0, /*wakeEvent=*/true),
      ListenSocket(std::move(socket)),
      Filters(std::move(filters)),
      Set(std::make_shared<TTcpClientSet>(executor, injected.Senders, injected.BatchedSends)),
      Injected(injected),
      Clock(injected.Clock != nullptr ? *injected.Clock : SystemClock()),
      HostBudgets(Clock, injected.LogRate, injected.LogHosts) {
  Settings.Assign(settings);
  FLocalAddr = ListenSocket->LocalAddr();
  FLocalPort = ListenSocket->LocalPort();
  Set->StartSenders();
}

TTcpDispatcher::~TTcpDispatcher() {
  // A dispatcher whose thread never ran (its start failed) ends its senders here.
  Set->StopSenders();
}

void TTcpDispatcher::Dispatch(const PNumberDisplayData& record) {
  // One call at a time, so that every client sees the calls of all adapters in the same order.
  std::lock_guard<std::mutex> order(Set->DispatchLock);
  // Each sender gets the clients connected now that it serves; the event message is built once.
  std::vector<TTcpSender::TCall> calls(Set->Senders.size());
  bool any = false;
  Set->Clients.ForEach([&](TTcpClientDispatcher& c) {
    if (!c.Admitted())
      return;
    calls[c.SenderIndex()].Clients.push_back(c.shared_from_this());
    any = true;
  });
  if (!any)
    return;
  const PSharedMessage text = EventMessage(Clock, *record);
  // The first sender's share, while it is small (all clients while they are few), is written
  // here and now: one batch of sends that do not block, no thread woken, and the calling
  // (adapter) thread busy for a few dozen sends at most. What a socket does not take at once
  // waits for that sender. While that sender still has an earlier call to hand out (the share
  // was larger then), this one goes behind it instead, so that no client sees them swapped.
  const bool here = calls[0].Clients.size() <= TTcpClientSet::kClientsBeforeSpreading &&
                    Set->Senders[0]->AllDelivered();
  for (size_t k = here ? 1 : 0; k < calls.size(); ++k) {
    if (calls[k].Clients.empty())
      continue;
    calls[k].Message = text;
    Set->Senders[k]->Post(std::move(calls[k]));
  }
  if (here)
    WriteCall(text, calls[0].Clients, Set->DispatchWriter);
}

void TTcpDispatcher::GetClientLines(std::vector<std::string>& lines) {
  lines.clear();
  Set->Clients.ForEach([&lines](TTcpClientDispatcher& c) {
    if (c.Admitted())
      lines.push_back(c.ClientLine());
  });
}

int32_t TTcpDispatcher::ClientCount() const {
  return static_cast<int32_t>(Set->AdmittedCount());
}

int32_t TTcpDispatcher::AdmittingCount() const {
  return static_cast<int32_t>(Set->AdmittingCount());
}

void TTcpDispatcher::DetachListener() {
  TDispatchWorker::DetachListener();
  Set->Executor.Detach();
}

void TTcpDispatcher::DispatcherTrace(TDispatchWorker* client, const std::string& message) {
  ReportTrace(client->LogPrefix() + message);
}

void TTcpDispatcher::DispatcherError(TDispatchWorker* client, const std::string& message) {
  ReportError(client->LogPrefix() + message);
}

void TTcpDispatcher::DispatcherTerminated(TDispatchWorker* client) {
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
    // Only this thread adds connections: the count cannot grow past the limit meanwhile.
    const bool full = static_cast<int64_t>(Set->Clients.Count()) >= Settings.MaxClients;
    if (full) {
      socket.reset();  // closed at once, before the warning is written
      WarnRefused(peerAddr, peerPort);
      return true;
    }
    std::shared_ptr<TTcpClientDispatcher> client(
        new TTcpClientDispatcher(this, std::move(socket), Set, Filters, Settings, Injected, Clock,
                                 HostBudgets.For(peerAddr)));
    // Entered before its thread runs, so that its end always finds the entry. Once the
    // dispatcher is ending, the connection closes with the client that never ran.
    if (!Set->Clients.Add(client)) {
      client->GiveBackPlace();
      return true;
    }
    try {
      TThread::Launch(client);
    } catch (...) {
      Set->Remove(client.get());
      client->GiveBackPlace();
      throw;
    }
  } catch (const std::exception& e) {
    ReportError(e.what());
    return false;
  }
  return true;
}

void TTcpDispatcher::WarnRefused(const std::string& peerAddr, int32_t peerPort) {
  std::shared_ptr<TLogRateLimit> limit = HostBudgets.For(peerAddr);
  WriteRateLimited(
      *limit, lvWarning,
      [&] {
        return "[" + peerAddr + "(" + std::to_string(peerPort) +
               ")] クライアント数が上限 (maxClients=" + std::to_string(Settings.MaxClients) +
               ") に達しているため接続を拒否しました。";
      },
      [this](const std::string& text, int level) { Warn(text, level); });
}

void TTcpDispatcher::Warn(const std::string& text, int level) {
  if (Injected.Log)
    Injected.Log(LogPrefix() + text, level);
  else
    LogMessage(LogPrefix() + text, level);
}

void TTcpDispatcher::StopClients() noexcept {
  // All at once, and nobody admitted any more: a stop request sets a client's flag and ends the
  // reading side of its socket, which wakes its thread. One still asking the client filter ends
  // as soon as the filter answers.
  Set->Clients.TerminateAll([](TTcpClientDispatcher& c) { c.Terminate(); });
  Set->Clients.WaitUntilEmpty(Injected.ClientsEndWaitMs);
  // Clients still running after the wait report to nobody, read no clock of ours and call no
  // executor any more; they keep the shared set and the filter library alive until they end.
  // Detached outside the registry's lock: a client ending meanwhile reports through the gate
  // that the detach waits for, and its report takes that lock.
  std::vector<std::shared_ptr<TTcpClientDispatcher>> late;
  try {
    Set->Clients.ForEach(
        [&late](TTcpClientDispatcher& c) { late.push_back(c.shared_from_this()); });
  } catch (...) {
    // no memory for the list: the clients stay listed, and keep the set alive with them
  }
  for (auto& c : late) {
    c->DetachListener();
    // Unlisted, so that the set they hold does not hold them in turn.
    Set->Clients.Remove(c.get());
  }
  late.clear();
  Set->Executor.Detach();
}

void TTcpDispatcher::ReleaseResources() noexcept {
  // Closed first, so that a restarted server can bind the port while clients are still ending.
  ListenSocket.reset();
  StopClients();
  Set->StopSenders();
  try {
    // What each host had left out since its last line, as at the end of all its connections.
    HostBudgets.WriteLeftOut([this](const std::string& host, const std::string& text, int level) {
      Warn(host.empty() ? text : "[" + host + "] " + text, level);
    });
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
                                           const TDispTcpEnv& settings,
                                           const TTcpDispatcherInjections& injected, IClock& clock,
                                           std::shared_ptr<TLogRateLimit> hostLogLimit)
    : TDispatchWorker(listener, injected.ClientStackSize, /*wakeEvent=*/false),
      Socket(std::move(socket)),
      Set(std::move(set)),
      Clock(clock, noteGate_),
      Calls(static_cast<size_t>(std::max<int32_t>(settings.Backlog, 0)),
            TSharedMessageQueue::TWhenFull::DropMessage),
      Pending(Clock),
      Filters(std::move(filters)),
      KeepAliveMs(static_cast<uint32_t>(settings.KeepAliveTimeout) * 1000u),
      logLimit_(std::move(hostLogLimit)),
      warn_(injected.Log) {
  // Event messages are small and must leave at once, not wait for the acknowledgement of the
  // one before (Nagle's rule with the peer's delayed acknowledgements adds up to 40 ms).
  SetNoDelay(Socket->Handle());
  if (injected.ClientSendBuffer > 0)
    SetSendBuffer(Socket->Handle(), injected.ClientSendBuffer);
  FPeerAddr = Socket->PeerAddr();
  FPeerPort = Socket->PeerPort();
  FLocalAddr = Socket->LocalAddr();
  FLocalPort = Socket->LocalPort();
  logPrefix_.assign(1, '[').append(LogName()).append("] ");
  // Last, so that a client whose construction failed takes no place with a sender.
  Place = Set->Enlist();
}

TTcpClientDispatcher::~TTcpClientDispatcher() = default;

std::string TTcpClientDispatcher::ClientLine() const {
  return FPeerAddr + " (" + std::to_string(FPeerPort) + ")";
}

std::string TTcpClientDispatcher::LogName() const {
  return FPeerAddr + "(" + std::to_string(FPeerPort) + ")";
}

void TTcpClientDispatcher::Deliver(const std::string& text, int level) {
  // The hub writes a dispatcher's traces at trace level and its errors at error level; a
  // warning goes to the log as the listener's own warnings do, with both prefixes.
  if (level >= lvError) {
    ReportError(text);
  } else if (level >= lvComment) {
    const std::string line = "(TCP) " + LogPrefix() + text;
    if (warn_)
      warn_(line, level);
    else
      LogMessage(line, level);
  } else {
    ReportTrace(text);
  }
}

void TTcpClientDispatcher::DetachListener() {
  noteGate_.Detach();
  TDispatchWorker::DetachListener();
}

template <class Build>
void TTcpClientDispatcher::Note(int level, Build&& build) {
  // A line the log center drops costs nothing, not even the gate: every call makes two per
  // client.
  if (!GlobalLoggerCenter().Wants(level))
    return;
  // Held for the whole line: a look at a flag first would leave the owners free to go between
  // the look and the use of their budget and clock.
  const TCallGate::TPass pass(noteGate_);
  if (!pass)
    return;
  WriteRateLimited(*logLimit_, level, std::forward<Build>(build),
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
  return Set->EndAdmission(*this, yes && !Terminated());
}

void TTcpClientDispatcher::TerminateRequested() {
  // Ending the socket's reading side wakes the thread's wait on it at once; nothing more is read,
  // and what has been answered can still be written.
  std::lock_guard<std::mutex> lock(OutLock);
  if (!OutClosed)
    ::shutdown(Socket->Handle(), SHUT_RD);
}

void TTcpClientDispatcher::ReleaseResources() noexcept {
  {
    // From now on no sender touches the socket; a call being sent to it ends first, as its send
    // holds the descriptor (non-blocking: a short wait).
    std::unique_lock<std::mutex> lock(OutLock);
    OutClosed = true;
    Pending.Clear();
    OutIdle.wait(lock, [this] { return !InFlight; });
  }
  GiveBackPlace();
  if (Admitted()) {
    ServerMetrics().TcpClients(-1);
    Note(lvTrace, "スレッド終了");
    // Within the host's rate only: a host that connects over and over must not add a line with
    // each end. What stays is told before the host's next line, or at the dispatcher's end.
    if (const TCallGate::TPass pass(noteGate_); pass)
      WriteLeftOutWithinRate(*logLimit_,
                             [this](const std::string& text, int level) { Deliver(text, level); });
  }
  Socket.reset();
  Filters.reset();
}

void TTcpClientDispatcher::GiveBackPlace() noexcept {
  Set->Leave(Place, Socket->Handle());
}

void TTcpClientDispatcher::DropPendingWork() noexcept {
  Calls.RequestStop();
  while (Calls.TakeOldest()) {
  }
}

uint32_t TTcpClientDispatcher::TGatedClock::TickCount() {
  const TCallGate::TPass pass(Gate);
  return pass ? Owners.TickCount() : SystemClock().TickCount();
}

TDateTime TTcpClientDispatcher::TGatedClock::Now() {
  const TCallGate::TPass pass(Gate);
  return pass ? Owners.Now() : SystemClock().Now();
}

TDateTime TTcpClientDispatcher::TGatedClock::UtcNow() {
  const TCallGate::TPass pass(Gate);
  return pass ? Owners.UtcNow() : SystemClock().UtcNow();
}

void TTcpClientDispatcher::TGatedClock::Sleep(uint32_t ms) {
  // Not through the gate: a detach must not wait for a whole pause.
  SystemClock().Sleep(ms);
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
  // The keep-alive counts from the last complete line: bytes that never end a line keep no
  // connection alive, or a few trickling clients could hold every place for as long as they like.
  uint32_t lastReceived = Clock.TickCount();
  bool firstLine = true;
  std::vector<std::string> lines;
  TCRLFTextSeparator separator;
  TResponseBuffer out(Clock);
  TTcpCommandParams params;
  char chunk[kRecvChunk];
  auto keepAliveExpired = [&] { return TickDiff(Clock.TickCount(), lastReceived) > KeepAliveMs; };
  auto raiseOutputFailure = [&] {
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> lock(OutLock);
      failure = OutFailure;
    }
    if (failure)
      std::rethrow_exception(failure);
  };

  for (;;) {
    // An idle client sleeps until its keep-alive deadline (just past it, as the time-out is
    // "more than"), unless a command comes or it is asked to stop (TerminateRequested).
    const uint32_t idleMs = TickDiff(Clock.TickCount(), lastReceived);
    const uint32_t waitMs = idleMs > KeepAliveMs ? 0 : KeepAliveMs - idleMs + 1;
    bool readable = !Terminated() && Socket->WaitEvent(weRead, static_cast<int32_t>(waitMs / 1000),
                                                       static_cast<int32_t>(waitMs % 1000) * 1000);
    // A connection the sender found broken reads as closed or failed too; the sender's failure
    // is the one reported, as it came first.
    raiseOutputFailure();
    if (readable && !Terminated()) {
      int32_t n = Socket->Recv(chunk, kRecvChunk);
      if (n == 0) {
        Note(lvTrace, "クライアントから接続切断されました。");
        Terminate();
        return;
      }
      separator.AddText(chunk, n);
      if (separator.Overflowed()) {
        Note(lvError, [&] {
          return "改行のない受信データが " + std::to_string(separator.MaxPending()) +
                 " バイトを超えました。接続を切断します。";
        });
        return;
      }
    }

    // All the lines that came are looked at before any of them runs: a web request is refused
    // whole, also the command in its body.
    lines.clear();
    while (separator.HasLine())
      lines.push_back(Trim(separator.FetchLine()));
    if (!lines.empty()) {
      lastReceived = Clock.TickCount();
      if (IsWebRequest(lines, firstLine)) {
        Note(lvWarning, kWebRequestRefused);
        return;
      }
      firstLine = false;
    }

    TTcpCommandKind lastKind = TTcpCommandKind::Unknown;
    bool answered = false;
    for (const std::string& line : lines) {
      if (Terminated())
        break;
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
      if (answered) {
        Respond(out);
        FlushBeforeClose();
      }
      AskHostAfterAnswer();
      return;
    }
    if (keepAliveExpired()) {
      Note(lvTrace, "KeepAlive 受信タイムアウト(1)");
      return;
    }

    if (!out.Empty() && !Respond(out)) {
      Note(lvError, "クライアントが受信しないため送信データがあふれました。接続を切断します。");
      return;
    }
    raiseOutputFailure();
    if (keepAliveExpired()) {
      Note(lvTrace, "KeepAlive 受信タイムアウト(2)");
      return;
    }

    AskHostAfterAnswer();

    if (lastKind == TTcpCommandKind::Quit) {
      FlushBeforeClose();
      return;
    }
  }
}

bool TTcpClientDispatcher::Respond(TResponseBuffer& out) {
  std::vector<int32_t> sent;
  bool withinLimit = true;
  {
    std::lock_guard<std::mutex> lock(OutLock);
    if (OutClosed || OutFailure) {
      out.Clear();
      return true;
    }
    const bool idle = Pending.Empty() && !InFlight;
    Pending.Append(out.Data(), out.Count());
    out.Clear();
    // Behind what already waits (its sender is asked to drain it), else sent at once: the
    // client thread's own send raises a socket error here, as it always did.
    if (idle) {
      const int32_t n = Socket->SendNoWait(Pending.Data(), static_cast<int32_t>(Pending.Count()));
      Pending.Consume(static_cast<size_t>(n));
      sent.push_back(n);
      if (!Pending.Empty())
        ArmLocked();
    } else if (!Armed) {
      ArmLocked();
    }
    withinLimit = Pending.Count() <= kOutputHardLimit;
  }
  NoteOutput(0, sent);
  return withinLimit;
}

void TTcpClientDispatcher::Dispatch(const PNumberDisplayData& record) {
  if (record)
    DeliverEvent(EventMessage(Clock, *record));
}

void TTcpClientDispatcher::DeliverEvent(const PSharedMessage& message) {
  int fd = -1;
  if (!BeginEvent(message, fd))
    return;
  TSendBatch::TItem item{fd, message->data(), message->size(), 0};
  TSendBatch::SendOne(item);
  if (EndEvent(message, item.Result) && GlobalLoggerCenter().Wants(lvTrace))
    TraceEvent(item.Result);
}

bool TTcpClientDispatcher::BeginEvent(const PSharedMessage& shared, int& fd) {
  bool appended = false;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(OutLock);
    if (OutClosed || OutFailure)
      return false;
    // A call goes behind the calls already queued; into the waiting bytes while they are few.
    if (QueuedCalls == 0 && Pending.Count() < kEventOutputLimit) {
      if (Pending.Empty() && !InFlight) {
        // The common case: the caller sends the whole message, nothing copied.
        InFlight = true;
        fd = Socket->Handle();
        return true;
      }
      Pending.Append(*shared);
      appended = true;
    } else if (Calls.Append(shared)) {
      ++QueuedCalls;
    } else {
      overflow = true;
    }
  }
  if (appended && GlobalLoggerCenter().Wants(lvTrace))
    NoteOutput(1, {});
  if (overflow)
    ReportOverflow();
  return false;
}

bool TTcpClientDispatcher::EndEvent(const PSharedMessage& shared, ssize_t result) noexcept {
  const std::string& message = *shared;
  try {
    {
      std::lock_guard<std::mutex> lock(OutLock);
      InFlight = false;
      OutIdle.notify_all();
      if (OutClosed || OutFailure)
        return false;
      if (result < 0) {
        FailLocked(std::make_exception_ptr(
            EWSockError("データ送信エラー", static_cast<int32_t>(-result))));
        return false;
      }
      const size_t taken = static_cast<size_t>(result);
      if (taken < message.size()) {
        // The rest goes first, before what was written behind the call meanwhile.
        const std::string_view rest(message.data() + taken, message.size() - taken);
        if (Pending.Empty()) {
          Pending.Append(rest);
        } else {
          const std::string behind(Pending.Chars(), Pending.Count());
          Pending.Clear();
          Pending.Append(rest);
          Pending.Append(behind);
        }
      }
      if (!Pending.Empty() || QueuedCalls > 0)
        ArmLocked();
    }
    return true;
  } catch (...) {
    // No memory for the rest of the message: the client's stream would have a hole, so the
    // connection ends (the client thread reports it).
    std::lock_guard<std::mutex> lock(OutLock);
    if (!OutFailure)
      FailLocked(std::current_exception());
    return false;
  }
}

void TTcpClientDispatcher::TraceEvent(ssize_t result) noexcept {
  try {
    NoteOutput(1, {static_cast<int32_t>(result)});
  } catch (...) {
  }
}

void TTcpClientDispatcher::DrainOutput() {
  int events = 0;
  std::vector<int32_t> sent;
  {
    std::lock_guard<std::mutex> lock(OutLock);
    Armed = false;
    // A call being sent now goes first: its end asks again for what waits behind it.
    if (OutClosed || OutFailure || InFlight)
      return;
    for (;;) {
      while (Pending.Count() < kEventOutputLimit) {
        const PSharedMessage queued = Calls.TakeOldest();
        if (!queued)
          break;
        --QueuedCalls;
        Pending.Append(*queued);
        ++events;
      }
      if (Pending.Empty())
        break;
      bool all = false;
      try {
        all = SendPendingLocked(sent);
      } catch (...) {
        FailLocked(std::current_exception());
        break;
      }
      if (!all) {
        ArmLocked();
        break;
      }
    }
  }
  NoteOutput(events, sent);
}

bool TTcpClientDispatcher::SendPendingLocked(std::vector<int32_t>& sent) {
  const int32_t n = Socket->SendNoWait(Pending.Data(), static_cast<int32_t>(Pending.Count()));
  Pending.Consume(static_cast<size_t>(n));
  sent.push_back(n);
  return Pending.Empty();
}

void TTcpClientDispatcher::ArmLocked() {
  if (Armed)
    return;
  if (std::shared_ptr<TTcpClientDispatcher> self = weak_from_this().lock()) {
    Armed = true;
    Set->Senders[Place.SenderIndex]->Arm(Place.Id, Socket->Handle(), std::move(self));
  }
}

void TTcpClientDispatcher::FailLocked(std::exception_ptr failure) {
  // The connection is broken; the client's thread, woken by the broken socket, reports it and
  // ends. Nothing more is written.
  OutFailure = std::move(failure);
  Pending.Clear();
}

void TTcpClientDispatcher::NoteOutput(int events, const std::vector<int32_t>& sent) {
  for (int i = 0; i < events; ++i)
    Note(lvTrace, "電話着信あり");
  for (int32_t n : sent)
    Note(lvTrace, [n] { return std::to_string(n) + " バイトのレスポンスデータの送信"; });
}

void TTcpClientDispatcher::AskHostAfterAnswer() {
  if (hostRequests_.empty())
    return;
  FlushBeforeClose();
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

void TTcpClientDispatcher::FlushBeforeClose() {
  // The rest of a response is small; give it a moment to leave, bounded so that a client that
  // does not read cannot hold up a stop. Calls still queued are not sent any more.
  const uint32_t start = Clock.TickCount();
  while (TickDiff(Clock.TickCount(), start) < kQuitFlushMs) {
    {
      std::lock_guard<std::mutex> lock(OutLock);
      if ((Pending.Empty() && !InFlight) || OutClosed || OutFailure)
        return;
      std::vector<int32_t> sent;
      try {
        if (!InFlight && SendPendingLocked(sent))
          return;
      } catch (...) {
        return;  // the connection is gone: nothing more can leave
      }
    }
    Socket->WaitEvent(weWrite, 0, 100000);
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
