/*
 * Keeps one TCP connection to a call source and passes the bytes it sends to a derived kind. Open
 * connects and runs the kind's Begin on the calling thread, then hands the socket to a read thread
 * whose loop feeds Received. A connection that ends by itself goes through Lost, which leaves the
 * finished thread object in place for the next Open or Close to collect. Failed attempts lengthen
 * a pause that makes early retries fail without network use. The access lock serializes Opens,
 * while stateMutex_ covers the short exchanges of port name, thread and pause.
 */
#include "server/NDANetwork.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/TextUtil.h"
#include "common/WSStreamSock.h"
#include "platform/Error.h"
#include "platform/SocketOptions.h"
#include "platform/Thread.h"
#include "platform/WorkerLoop.h"
#include "server/HistoryMemory.h"

namespace rv {

namespace {

const char* const kMsgBadPortName = "ポート名が不正です。";
const char* const kMsgCancelled = "ホスト接続エラー";

// A whole decimal port number 1..65535; -1 otherwise.
int32_t PortOf(std::string_view text) {
  // Five digits at most keep the value within 99999, so the sum below cannot overflow; "70000"
  // passes here and is turned down by the range check at the end.
  if (text.empty() || text.size() > 5)
    return -1;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return -1;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 0xFFFF ? value : -1;
}

}  // namespace

// --- TNetSession ---

TNetSession::TNetSession(TWSStreamSock& socket, IClock& clock, int cancelFd, uint32_t timeoutMs)
    : socket_(socket),
      clock_(clock),
      cancelFd_(cancelFd),
      start_(clock.TickCount()),
      timeoutMs_(timeoutMs) {}

// One Send may take only part of the bytes, so the loop drops what was taken and offers the rest.
void TNetSession::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const int32_t sent = socket_.Send(bytes.data(), static_cast<int32_t>(bytes.size()));
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// The returned view points into buffer_, so the next call overwrites it. The time limit runs from
// the session's construction and is shared by all its receives, not renewed for each.
std::string_view TNetSession::ReceiveSome() {
  for (;;) {
    const uint32_t passed = TickDiff(clock_.TickCount(), start_);
    if (passed >= timeoutMs_)
      throw EError("応答がありません。");
    // With a limit of 5000 ms and 3200 passed, 1800 are left: a wait of 1 s and 800000 µs.
    const uint32_t left = timeoutMs_ - passed;
    bool woken = false;
    const bool ready =
        socket_.WaitEvent(weRead, static_cast<int32_t>(left / 1000),
                          static_cast<int32_t>(left % 1000) * 1000, cancelFd_, &woken);
    // ECANCELED is what lets Open tell a cancel from a failure of the source and leave the pause
    // alone.
    if (woken)
      throw EWSockError(kMsgCancelled, ECANCELED);
    // Nothing came in this wait; the check at the loop's top decides whether time is really up.
    if (!ready)
      continue;
    const int32_t n = socket_.Recv(buffer_, sizeof(buffer_));
    if (n == 0)
      throw EError("接続が切断されました。");
    return {buffer_, static_cast<size_t>(n)};
  }
}

// --- the read thread ---

class TNDANetwork::TReadThread : public TThread {
 public:
  TReadThread(TNDANetwork& adaptor, std::unique_ptr<TWSStreamSock> socket)
      : adaptor_(adaptor), socket_(std::move(socket)) {}
  // Stops and joins here, while socket_ and wake_, which Execute uses, still exist. Dropping the
  // owning pointer is therefore the way to end the thread, and it blocks.
  ~TReadThread() override {
    Terminate();
    WaitFor();
  }
  TWakeEvent& Wake() { return wake_; }

 protected:
  void Execute() override { adaptor_.ReadLoop(*this, *socket_); }
  // An idle connection may bring no bytes, so the loop must be woken to look at Terminated again.
  void TerminateRequested() override { wake_.Signal(); }

 private:
  TNDANetwork& adaptor_;
  // Lives as long as the thread object: after a loss the socket is released when that object is
  // destroyed, not when the loop returns.
  std::unique_ptr<TWSStreamSock> socket_;
  TWakeEvent wake_;
};

// --- TNDANetwork ---

TNDANetwork::TNDANetwork(int32_t index, INDAEventListener* listener, IClock& clock,
                         uint16_t defaultPort, std::string kindName)
    : TNumberDisplayAdaptor(index, listener, clock),
      defaultPort_(defaultPort),
      kindName_(std::move(kindName)) {}

TNDANetwork::~TNDANetwork() {
  Shutdown();
}

void TNDANetwork::Shutdown() {
  // An Open on another thread keeps the access lock for as long as its connect waits.
  CancelOpen();
  Close();
  // Taking the access lock once waits until an Open in progress has left.
  Lock();
  Unlock();
  // The connection an Open made just before it let go of the lock.
  Close();
}

bool TNDANetwork::IsOpen() {
  return open_.load();
}

std::string TNDANetwork::GetPortName() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return portName_;
}

// The last colon splits the name: "box:1012" gives host "box" and port 1012, "box:" gives port -1.
// A bad port is only stored here; Open is what raises for it.
void TNDANetwork::SetPortName(const std::string& name) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  portName_ = name;
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos) {
    host_ = Trim(name);
    port_ = defaultPort_;
  } else {
    host_ = Trim(std::string_view(name).substr(0, colon));
    port_ = PortOf(TrimView(std::string_view(name).substr(colon + 1)));
  }
}

std::string TNDANetwork::Host() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return host_;
}

int32_t TNDANetwork::Port() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return port_;
}

void TNDANetwork::Open() {
  std::lock_guard<std::mutex> access(AccessMutex());
  if (IsOpen())
    return;
  std::string host;
  int32_t port;
  std::unique_ptr<TReadThread> ended;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    host = host_;
    port = port_;
    // `ended` is declared outside this block so that its join happens after stateMutex_ is
    // released, even when the pause check throws; the ending thread may still be in a listener
    // call that asks for the port name.
    ended = std::move(thread_);  // the thread of a connection that was lost
    if (pauseMs_ != 0 && TickDiff(Clock().TickCount(), pauseFrom_) < pauseMs_) {
      throw EError(Format("前回のオープンに失敗したため、%s への接続を %u 秒見合わせます。",
                          kindName_.c_str(), static_cast<unsigned>(pauseMs_ / 1000)));
    }
  }
  ended.reset();
  if (host.empty() || port < 0)
    throw EError(kMsgBadPortName);
  // Only failures from here on lengthen the pause; an Open turned down by the pause itself or by a
  // bad port name does not.
  try {
    std::unique_ptr<TWSStreamSock> socket = Connect(host, static_cast<uint16_t>(port));
    TNetSession session(*socket, Clock(), cancelOpen_.Fd(), kBeginTimeoutMs);
    try {
      Begin(session);
    } catch (const EWSockError&) {
      throw;
    } catch (const std::exception& e) {
      // The source's own answer (a refused login) goes to the log with the adapter's name.
      ReportError(kindName_ + ": " + e.what());
      throw;
    }
    auto thread = std::make_unique<TReadThread>(*this, std::move(socket));
    TReadThread* started = thread.get();
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      pauseMs_ = 0;
      thread_ = std::move(thread);
    }
    // Set before Start: the new thread may lose the connection at once, and setting it afterwards
    // would overwrite the false from Lost and show a dead connection as open.
    open_ = true;
    try {
      started->Start();
    } catch (...) {
      open_ = false;
      std::lock_guard<std::mutex> lock(stateMutex_);
      thread_.reset();
      throw;
    }
  } catch (const EWSockError& e) {
    // A cancelled Open says nothing about the source, so it does not count as a failure.
    if (e.ErrorCode() != ECANCELED)
      PauseAfterFailure();
    throw;
  } catch (...) {
    PauseAfterFailure();
    throw;
  }
}

void TNDANetwork::PauseAfterFailure() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Repeated failures give 5, 10, 20, 40, 80 and 160 s, then 300 s, since 320 exceeds the cap.
  pauseMs_ = pauseMs_ == 0 ? kFirstPauseMs : std::min(pauseMs_ * 2, kLongestPauseMs);
  pauseFrom_ = Clock().TickCount();
}

std::unique_ptr<TWSStreamSock> TNDANetwork::Connect(const std::string& host, uint16_t port) {
  std::string address;
  if (!ResolveHostAddr(host, address)) {
    const std::string text = kindName_ + " " + host + " のアドレスが分かりません。";
    ReportError(text);
    throw EError(text);
  }
  auto socket = std::make_unique<TWSStreamSock>();
  // Catches a cancel made before or during the name lookup; a later one ends the connect through
  // the descriptor.
  bool cancelled = openCancelled_.load();
  if (!cancelled) {
    socket->Connect(address, port, true, cancelOpen_.Fd(), &cancelled,
                    static_cast<int32_t>(connectTimeoutMs_.load()));
  }
  if (cancelled)
    throw EWSockError(kMsgCancelled, ECANCELED);
  // Nothing may come for hours; a source that went away meanwhile is noticed within minutes.
  SetKeepAlive(socket->Handle(), kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
  return socket;
}

void TNDANetwork::Close() {
  std::unique_ptr<TReadThread> thread;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    open_ = false;
    // A thread that joined itself would never return, so it is only asked to stop and stays in
    // thread_.
    if (thread_ && thread_->IsCurrentThread()) {
      // From a listener call on the read thread: it ends after the call; it is waited for at
      // the next Open, Close or the destructor.
      thread_->Terminate();
      return;
    }
    // Taken out under the lock but joined outside it, so the read thread can still use stateMutex_
    // while it finishes. A second Close finds nothing to do.
    thread = std::move(thread_);
  }
  thread.reset();  // asks it to stop and waits
}

void TNDANetwork::CancelOpen() {
  // Neither the flag nor the signal is reset here or in Open, so later Opens fail too.
  openCancelled_ = true;
  cancelOpen_.Signal();
}

void TNDANetwork::ReadMemory(int32_t, PNumberDisplayData&) {
  throw EError(kNoMemoryText);
}

void TNDANetwork::WriteMemory(const std::string&) {
  throw EError(kNoMemoryText);
}

void TNDANetwork::ReportCall(PNumberDisplayData record) {
  if (INDAEventListener* l = Listener())
    l->AdaptorPhoneDetect(*this, std::move(record));
}

void TNDANetwork::ReportError(const std::string& text) {
  if (INDAEventListener* l = Listener())
    l->AdaptorError(*this, text);
}

bool TNDANetwork::WantsTrace() const {
  const INDAEventListener* l = Listener();
  return l != nullptr && l->WantsAdaptorTrace();
}

void TNDANetwork::ReportTrace(const std::string& text) {
  if (INDAEventListener* l = Listener())
    l->AdaptorTrace(*this, text, 0);
}

void TNDANetwork::Lost(const std::string& text, bool error) {
  // Cleared before the reports, so a listener that asks IsOpen from within them already gets
  // false.
  open_ = false;
  if (error) {
    ReportError(text);
  } else {
    ReportTrace(text);
  }
  ReportLost();
}

void TNDANetwork::ReadLoop(TReadThread& thread, TWSStreamSock& socket) {
  try {
    bool gone = false;
    TWorkerLoop loop(thread.Wake(), Clock());
    char buffer[4096];
    loop.WatchReads(socket.Handle(), [&] {
      const int32_t n = socket.Recv(buffer, sizeof(buffer));
      if (n == 0) {
        // Ends Run after this callback; the loss is then reported once.
        gone = true;
        Lost(kindName_ + " から接続が切断されました。", false);
        return;
      }
      try {
        Received(std::string_view(buffer, static_cast<size_t>(n)));
      } catch (const std::exception& e) {
        // A listener that raised on one call ends nothing.
        ReportError(e.what());
      }
    });
    loop.Run([&] { return !gone && !thread.Terminated(); });
  } catch (const std::exception& e) {
    // An error while the thread is being stopped is part of the closing, not a loss to report.
    if (!thread.Terminated())
      Lost(std::string("エラーのため通信スレッド終了（") + e.what() + "）", true);
  } catch (...) {
    if (!thread.Terminated())
      Lost("エラーのため通信スレッド終了（不明な例外）", true);
  }
}

}  // namespace rv
