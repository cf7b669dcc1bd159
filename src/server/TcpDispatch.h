#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/LogRateLimit.h"
#include "common/NumberDisplayData.h"
#include "common/RingvaneEnv.h"
#include "common/TcpProtocol.h"
#include "platform/Clock.h"
#include "platform/DetachableLink.h"
#include "platform/SharedOutbox.h"
#include "server/DispatchWorker.h"
#include "server/FilterBinding.h"
#include "server/TcpClientSet.h"
#include "server/TcpSender.h"

namespace rv {

class TWSStreamSock;
class TTcpClientDispatcher;
class TTcpDispatcher;

// What a TCP client thread may ask of the hub. Called on client threads, several at a time.
class ICommandExecutor {
 public:
  // On failure: message and code (Result: Failed <code>) for the client.
  virtual bool ReadMemory(TTcpClientDispatcher* client, int32_t adaptorIndex, int32_t memoryNo,
                          PNumberDisplayData& record, std::string& message, int32_t& code) = 0;
  virtual bool WriteMemory(TTcpClientDispatcher* client, int32_t adaptorIndex,
                           const std::string& text, std::string& message, int32_t& code) = 0;
  // Fills `lines` with the current client lines (TTcpDispatcher::GetClientLines).
  virtual void GetClientList(TTcpClientDispatcher* client, std::vector<std::string>& lines) = 0;
  // Both return at once; the hub restarts or stops later.
  virtual void ResetServer(TTcpClientDispatcher* client) = 0;
  virtual void ShutdownServer(TTcpClientDispatcher* client) = 0;

 protected:
  ~ICommandExecutor() = default;
};

// ---- Outgoing bytes of one client ----

// The output of one client thread: its byte buffer with the message builders of the protocol.
// Unbounded itself; the client thread bounds what it lets wait.
class TResponseBuffer : public TByteBuffer {
 public:
  explicit TResponseBuffer(IClock& clock = SystemClock());

  void AppendLine(std::string_view text);

  void AddDate();  // "Date: ... GMT" from the clock's UTC time
  void AddServer();
  void AddCommand(std::string_view echo);
  void AddEvent(std::string_view name);
  void AddSucceeded();
  void AddFailed(int32_t code);
  void EndHeaders();  // the empty line after the headers
  void EndMessage();  // the two empty lines that end data part and message

 private:
  IClock& Clock;
};

// ---- Dispatchers ----

// What the TCP dispatcher takes beyond its settings section ([Dispatch.TCP]): what tests and the
// benchmark inject. The defaults are the server's own.
struct TTcpDispatcherInjections {
  // Pending connections the listening socket holds, so that many clients reconnecting at once
  // (after a restart) are not refused.
  int32_t ListenBacklog = 1024;
  // Empty: "vanefilt.so" in the program's directory.
  std::string FilterLibraryPath;
  // Null: the system clock. Another clock must outlive the dispatcher and its client threads.
  IClock* Clock = nullptr;
  // Where the filter binding's lines go during the creation, and the warnings of the listener
  // and of the clients (refused connections, web requests); null: LogMessage of the log center.
  TFilterBinding::TLogSink Log;
  // Null: the filters bound from clientFilter and adminFilter (and the filter library).
  std::shared_ptr<TFilterBinding> Filters;
  // What one host may make the log take, across all its connections and refusals
  // (LogRateLimit.h).
  TLogRate LogRate;
  // How many hosts' budgets are remembered; beyond them hosts whose budget is whole again are
  // forgotten, and while none is, the others share one budget.
  size_t LogHosts = 256;
  size_t ClientStackSize = 256 * 1024;
  // Threads that write calls to the clients' sockets; 0: one per two processors, 1 to 8.
  int32_t Senders = 0;
  // SO_SNDBUF of each client socket; 0 leaves the system's own (growing) buffer.
  int32_t ClientSendBuffer = 0;
  // A call's sends to many clients go in one io_uring submission where the kernel allows it
  // (TSendBatch); false: one plain send per client.
  bool BatchedSends = true;
  // How long the ending dispatcher waits for its clients before it leaves them behind.
  uint32_t ClientsEndWaitMs = 5000;
};

// Binds the filters, resolves the bind address, opens the listening socket and starts the
// dispatcher. Throws EError (EWSockError for the socket's failures) with the message the hub
// logs. Any
// thread; the returned dispatcher reports to `listener` and asks `executor` for commands.
// The dispatcher keeps a copy of `settings` (its enabled switch is not looked at).
std::shared_ptr<TTcpDispatcher> CreateTcpDispatcher(IDispatcherEventListener* listener,
                                                    ICommandExecutor* executor,
                                                    const TDispTcpEnv& settings,
                                                    const TTcpDispatcherInjections& injected = {});

// The TCP listener. Threads: its own (accepts, applies MaxClients, starts a client dispatcher per
// connection), adapter threads (Dispatch), client threads (the client filter, their reports,
// GetClientLines through the hub). The client list is guarded by its lock, held only for list
// operations and for queueing a call with each client.
//
// Admission: a connection within MaxClients gets its client thread at once, and that thread asks
// the client filter (which may wait for name lookups) before it serves; the listener goes on
// accepting meanwhile. Connections waiting for the filter count toward MaxClients, are not listed
// and get no calls. A connection over the limit is closed at once with a warning; one refused by
// the filter is closed silently.
//
// Log budget: every line about a host, of its connections and of its refusals, is taken from one
// budget of that host (TLogBudgets keyed by the peer address), so a host that reconnects over and
// over gets no new budget with each connection.
//
// End: when terminated (or when its loop fails) it closes the listening socket at once, asks
// every client to terminate, waits up to 5 seconds for them, detaches the clients still running
// from itself and from the executor, releases the filter library and reports
// DispatcherTerminated.
class TTcpDispatcher final : public TDispatchWorker, public IDispatcherEventListener {
 public:
  ~TTcpDispatcher() override;

  // Any thread: queues the call with every connected client.
  void Dispatch(const PNumberDisplayData& record) override;
  // Any thread: "addr (port)" of every client, in the order of connection.
  void GetClientLines(std::vector<std::string>& lines);
  // Any thread: the clients admitted, and the connections waiting for the client filter.
  int32_t ClientCount() const;
  int32_t AdmittingCount() const;
  // Also detaches the executor from every client.
  void DetachListener() override;

  // The port the listening socket is bound to (useful with BindPort 0).
  int32_t LocalPort() const { return FLocalPort; }
  std::string LocalAddr() const { return FLocalAddr; }

  std::string LogPrefix() const override { return "(TCP) "; }

  // Reports of the clients, prefixed with the client's LogPrefix.
  void DispatcherTrace(TDispatchWorker* client, const std::string& message) override;
  void DispatcherError(TDispatchWorker* client, const std::string& message) override;
  void DispatcherTerminated(TDispatchWorker* client) override;

 private:
  friend std::shared_ptr<TTcpDispatcher> CreateTcpDispatcher(IDispatcherEventListener*,
                                                             ICommandExecutor*, const TDispTcpEnv&,
                                                             const TTcpDispatcherInjections&);
  TTcpDispatcher(IDispatcherEventListener* listener, ICommandExecutor* executor,
                 std::unique_ptr<TWSStreamSock> socket, std::shared_ptr<TFilterBinding> filters,
                 const TDispTcpEnv& settings, const TTcpDispatcherInjections& injected);

  void Execute() override;
  void ReleaseResources() noexcept override;
  // False when accepting failed (reported).
  bool AcceptOne();
  // The warning for a connection closed because MaxClients are there already.
  void WarnRefused(const std::string& peerAddr, int32_t peerPort);
  // A line of the listener's own, "(TCP) " in front, to Injected.Log or the log center.
  void Warn(const std::string& text, int level);
  void StopClients() noexcept;

  std::unique_ptr<TWSStreamSock> ListenSocket;
  std::shared_ptr<TFilterBinding> Filters;
  std::shared_ptr<TTcpClientSet> Set;
  TDispTcpEnv Settings;
  const TTcpDispatcherInjections Injected;
  IClock& Clock;
  std::string FLocalAddr;
  int32_t FLocalPort = -1;
  // The log budget of each host, shared by its connections and its refusals.
  TLogBudgets HostBudgets;
};

// One connected client, holding one descriptor: its socket.
//
// Its thread first asks the client filter; admitted, it reads command lines, executes them and
// sends the answers of one cycle with one send. Between cycles it sleeps until a command arrives,
// it is asked to stop (which ends the reading side of its socket) or its keep-alive deadline
// comes; it never wakes on a fixed slice, and a call does not wake it.
//
// Calls reach the client without waking its thread: when nothing waits for the socket, the
// OnPhoneDetect event is written straight to it, in one batch of sends for all such clients
// (TSendBatch), by the thread that dispatches the call (for the first sender's clients while
// they are few: all clients up to 128, and that sender has no earlier call left to hand out) or
// by the client's sender thread (TTcpDispatcherInjections::Senders). Otherwise the call waits in
// the client's queue (its backlog, holding the event message built once for all clients; a full
// queue drops the call for this client with "バックログのオーバーフロー"), and the sender drains
// the bytes waiting and then the queue as the socket takes them. The output lock orders every
// write to the socket (a call in a batch is marked in flight under it), so messages never
// interleave and calls keep their order.
//
// Its log lines are bounded by the log budget of its host, which its host's other connections
// share. The keep-alive time-out counts from the last complete line received (bytes without a
// line end keep nothing alive). A connection that turns out to carry a web request (an HTTP
// request line first, or a Host or Origin header line at any point) is closed at once, none of
// the lines that came with it run, and one warning says so. It ends by QUIT, by the client
// closing, by the keep-alive time-out, by a socket error, by an over-long line, by a web request,
// by output piling up past the hard limit, or by termination.
class TTcpClientDispatcher final : public TDispatchWorker,
                                   public ITcpClientOutput,
                                   public std::enable_shared_from_this<TTcpClientDispatcher> {
 public:
  ~TTcpClientDispatcher() override;

  // ITcpClientOutput, for the dispatching thread and the client's sender: a call to be written
  // at once when nothing waits for the socket, else queued; and, when the socket takes more,
  // what waits, then the queued calls.
  bool BeginEvent(const PSharedMessage& message, int& fd) override;
  bool EndEvent(const PSharedMessage& message, ssize_t result) noexcept override;
  void TraceEvent(ssize_t result) noexcept override;
  void DrainOutput() override;
  // One call, begun, sent and ended here.
  void DeliverEvent(const PSharedMessage& message);
  // Any thread: the call's event message, built for this client alone (its calls normally come
  // through DeliverEvent, the message shared by all clients).
  void Dispatch(const PNumberDisplayData& record) override;
  // True once the client filter has let it in: it gets calls and CLLIST lists it.
  bool Admitted() const { return FAdmitted.load(std::memory_order_acquire); }
  // Which of the set's senders writes this client's calls; fixed at construction.
  size_t SenderIndex() const { return Place.SenderIndex; }

  // Fixed at connection; any thread.
  const std::string& PeerAddr() const { return FPeerAddr; }
  int32_t PeerPort() const { return FPeerPort; }
  const std::string& LocalAddr() const { return FLocalAddr; }
  int32_t LocalPort() const { return FLocalPort; }
  // "addr (port)" as CLLIST shows it, and "addr(port)" as the log shows it.
  std::string ClientLine() const;
  std::string LogName() const;
  // "[addr(port)] ".
  std::string LogPrefix() const override { return logPrefix_; }
  // From then on its lines go nowhere, so none is built and its log budget is not touched
  // again, and it reads the system's clock instead of its owners': a client left behind may end
  // after its owners are gone.
  void DetachListener() override;

 private:
  friend class TTcpDispatcher;  // the only one that makes clients
  friend struct TTcpClientSet;  // admits it

  // The owners' clock, passed through the gate of the client's lines: once that is detached the
  // system's clock answers, so a client left behind never reads a clock that may be gone.
  class TGatedClock final : public IClock {
   public:
    TGatedClock(IClock& owners, TCallGate& gate) : Owners(owners), Gate(gate) {}
    uint32_t TickCount() override;
    TDateTime Now() override;
    TDateTime UtcNow() override;
    void Sleep(uint32_t ms) override;

   private:
    IClock& Owners;
    TCallGate& Gate;
  };

  TTcpClientDispatcher(IDispatcherEventListener* listener, std::unique_ptr<TWSStreamSock> socket,
                       std::shared_ptr<TTcpClientSet> set, std::shared_ptr<TFilterBinding> filters,
                       const TDispTcpEnv& settings, const TTcpDispatcherInjections& injected,
                       IClock& clock, std::shared_ptr<TLogRateLimit> hostLogLimit);

  void Execute() override;
  void ReleaseResources() noexcept override;
  void DropPendingWork() noexcept override;
  // Any thread: wakes the client's wait on its socket.
  void TerminateRequested() override;
  void MarkAdmitted() { FAdmitted.store(true, std::memory_order_release); }
  // Its place with its sender back to the set (at its end, or when it never ran).
  void GiveBackPlace() noexcept;
  // The client filter's answer, entered in the client list when yes (and not stopped meanwhile).
  bool Admit();
  // A line of this client through its log budget; `build` runs only when it is written.
  template <class Build>
  void Note(int level, Build&& build);
  void Note(int level, const char* text);
  void Deliver(const std::string& text, int level);
  void ReportOverflow();
  void RunCycles();
  // Client thread: hands the answers in `out` to the socket (or behind what waits for it) and
  // empties `out`; false when too much waits for a client that does not read.
  bool Respond(TResponseBuffer& out);
  // Client thread: lets what waits for the socket leave, for a bounded time.
  void FlushBeforeClose();
  void ExecuteCommand(const TTcpCommandParams& params, TResponseBuffer& out);
  // After a RESET or SHUTDOWN was answered: lets the answer leave, then asks the hub.
  void AskHostAfterAnswer();
  bool IsAdministrator() const;

  // Output lock held: writes as much of Pending as the socket takes at once; true when all.
  bool SendPendingLocked(std::vector<int32_t>& sent);
  // Output lock held: asks the sender to drain when the socket can take more.
  void ArmLocked();
  // Output lock held: a send failure seen by the sender, raised on the client thread.
  void FailLocked(std::exception_ptr failure);
  // The trace lines of one delivery or drain, written after the output lock is released.
  void NoteOutput(int events, const std::vector<int32_t>& sent);

  std::unique_ptr<TWSStreamSock> Socket;
  std::shared_ptr<TTcpClientSet> Set;
  // Its sender and its key there, taken from the set at construction.
  TTcpClientSet::TPlace Place;
  // Passed by each of the client's own log lines and clock reads, which use its owners' budget,
  // clock and log; detached with the listener, which waits for a line in progress.
  TCallGate noteGate_;
  TGatedClock Clock;
  // Calls waiting for the socket behind what it has not taken yet: its backlog.
  TSharedMessageQueue Calls;

  // The output lock and what it guards: the bytes waiting for the socket (its answers and calls
  // that did not fit), whether the sender is asked to drain, whether the socket is gone, and a
  // send failure met by the sender. Client thread and sender thread.
  //
  // InFlight: a call is being sent outside the lock (BeginEvent to EndEvent). Nothing else is
  // written to the socket meanwhile (what comes waits in Pending, behind the call's rest), and
  // the client's end waits for it (OutIdle) before the socket closes.
  std::mutex OutLock;
  std::condition_variable OutIdle;
  bool InFlight = false;
  TResponseBuffer Pending;
  // What Calls holds: counted here, under the output lock that every use of Calls is made under,
  // so that a call to a client with nothing queued touches no other lock than that.
  size_t QueuedCalls = 0;
  bool Armed = false;
  bool OutClosed = false;
  std::exception_ptr OutFailure;

  std::shared_ptr<TFilterBinding> Filters;
  uint32_t KeepAliveMs;
  std::string FPeerAddr;
  int32_t FPeerPort = -1;
  std::string FLocalAddr;
  int32_t FLocalPort = -1;
  std::string logPrefix_;
  std::shared_ptr<TLogRateLimit> logLimit_;  // the budget of its host
  TFilterBinding::TLogSink warn_;            // TTcpDispatcherInjections::Log
  std::atomic<bool> FAdmitted{false};
  // Reset or Shutdown for each such command answered: the hub is asked after the answer has
  // gone out, as its restart or stop ends this connection too.
  std::vector<TTcpCommandKind> hostRequests_;
};

}  // namespace rv
