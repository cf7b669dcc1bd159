#include "receiver/TcpNumberReceive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include "common/TcpProtocol.h"
#include "common/TextUtil.h"
#include "common/WSStreamSock.h"
#include "platform/Clock.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"
#include "platform/WorkerLink.h"
#include "platform/WorkerLoop.h"

namespace rv {
namespace {

// Bytes read per receive.
constexpr int32_t kRecvChunk = 100;
// Bounds of the worker's wait for the socket (see TTcpReceiveThread::WaitMs).
constexpr uint64_t kMinWaitMs = 100;
constexpr uint64_t kMaxWaitMs = 60000;
constexpr uint32_t kCloseWaitMs = 1000;

const char kMsgNotOpen[] = "オープンしていません。";
const char kMsgCloseFirst[] = "クローズしてから設定して下さい。";
const char kMsgUnresolvable[] = " をアドレスに変換できません。";

}  // namespace

// ---------------------------------------------------------------------------------------------
// TTcpRequestBuffer

void TTcpRequestBuffer::Append(const std::string& text) {
  std::lock_guard<std::mutex> lock(Lock);
  Bytes.Append(text);
}

void TTcpRequestBuffer::AppendLine(const std::string& text) {
  Append(text + "\r\n");
}

void TTcpRequestBuffer::Remove(int32_t n) {
  std::lock_guard<std::mutex> lock(Lock);
  if (n > 0)
    Bytes.Consume(static_cast<size_t>(n));
}

int32_t TTcpRequestBuffer::Count() const {
  std::lock_guard<std::mutex> lock(Lock);
  return static_cast<int32_t>(Bytes.Count());
}

int32_t TTcpRequestBuffer::Capacity() const {
  std::lock_guard<std::mutex> lock(Lock);
  return static_cast<int32_t>(Bytes.Capacity());
}

std::string TTcpRequestBuffer::Contents() const {
  std::lock_guard<std::mutex> lock(Lock);
  return Bytes.Text();
}

int32_t TTcpRequestBuffer::SendWith(const std::function<int32_t(const char*, int32_t)>& send) {
  std::lock_guard<std::mutex> lock(Lock);
  if (Bytes.Empty())
    return 0;
  int32_t sent = send(Bytes.Chars(), static_cast<int32_t>(Bytes.Count()));
  if (sent > 0)
    Bytes.Consume(static_cast<size_t>(sent));
  return sent;
}

// ---------------------------------------------------------------------------------------------
// State shared by the receiver and the worker of one connection (see TWorkerLink).
struct TTcpNumberReceiver::TShared : TWorkerLink {
  explicit TShared(TTcpNumberReceiver* receiver) : Receiver(receiver) {}

  // Copies of the properties the worker needs; they cannot change while open.
  bool AsyncHandling = false;
  uint64_t KeepAliveIntervalMs = 0;
  uint64_t KeepAliveResTimeoutMs = 0;

  TTcpRequestBuffer Requests;
  TTcpNumberReceiver* const Receiver;  // only inside a pass of Gate

  // Guarded by Mutex.
  bool OwnerClosing = false;
  PTcpResponse LastResponse;
  bool ResponseArrived = false;
};

// ---------------------------------------------------------------------------------------------
// TTcpReceiveThread: owns the socket of one connection; frees itself when it ends.
//
// Runs the send/receive loop, parses the server's messages and reports through the receiver's
// events (through the call gate). Ends when asked (Stop or Terminate), when the server closes,
// on any error, or on the reply time-out; its destructor closes the socket and then runs the
// end-of-worker step.
class TTcpReceiveThread final : public TThread {
 public:
  using TShared = TTcpNumberReceiver::TShared;

  TTcpReceiveThread(std::shared_ptr<TShared> shared, std::unique_ptr<TWSStreamSock> socket)
      : S(std::move(shared)), Socket(std::move(socket)) {}
  ~TTcpReceiveThread() override;

 protected:
  void Execute() override;
  void TerminateRequested() override { S->Wake.Signal(); }

 private:
  bool StopRequested() const { return Terminated() || S->StopRequested(); }
  int32_t WaitMs(uint32_t sinceSend, bool awaitingReply) const;
  void RunLoop();
  void ParseLine(const std::string& line);
  void DispatchMessage(const std::shared_ptr<TTcpResponse>& message);
  void DeliverPhoneDetect(const PNumberDisplayData& numberData);
  void Report(bool isError, const std::string& msg);
  void Trace(const std::string& msg) { Report(false, msg); }
  void Error(const std::string& msg) { Report(true, msg); }
  // Reports from the loop's failure path, where a throwing handler must not escape.
  void ReportQuietly(bool isError, const std::string& msg);
  void EndOfWorker();

  std::shared_ptr<TShared> S;
  std::unique_ptr<TWSStreamSock> Socket;
  TTcpMessageParser Parser;
};

TTcpReceiveThread::~TTcpReceiveThread() {
  Socket.reset();  // closes the connection first
  // A worker that could not be started leaves the receiver alone.
  if (Started())
    EndOfWorker();
}

void TTcpReceiveThread::Execute() {
  S->SetWorkerThread();
  try {
    RunLoop();
  } catch (const EWSockError& e) {
    if (e.ErrorCode() == EPIPE || e.ErrorCode() == ESHUTDOWN) {
      ReportQuietly(false, "クライアントから接続切断されています。");
    } else {
      ReportQuietly(true, e.what());
    }
  } catch (const std::exception& e) {
    ReportQuietly(true, e.what());
  } catch (...) {
    ReportQuietly(true, "不明な例外が発生しました。");
  }
}

// How long the worker may sleep: until the NOP is due or the reply time-out would pass,
// whichever is first. Requests and stop requests end the sleep earlier through the wake-up.
// Never less than 100 ms (so an interval of 0 sends a
// NOP about every 100 ms, not continuously) and never more than a minute.
int32_t TTcpReceiveThread::WaitMs(uint32_t sinceSend, bool awaitingReply) const {
  auto until = [sinceSend](uint64_t limit) {
    return sinceSend > limit ? 0 : limit - sinceSend + 1;
  };
  uint64_t ms = until(S->KeepAliveIntervalMs);
  if (awaitingReply)
    ms = std::min(ms, until(S->KeepAliveResTimeoutMs));
  return static_cast<int32_t>(std::clamp<uint64_t>(ms, kMinWaitMs, kMaxWaitMs));
}

void TTcpReceiveThread::RunLoop() {
  TCRLFTextSeparator separator;
  uint32_t lastSend = GetTickCount();
  bool awaitingReply = false;
  bool ended = false;
  TWorkerLoop loop(S->Wake);
  const int fd = Socket->Handle();
  loop.WatchReads(fd, [&] {
    char buffer[kRecvChunk];
    int32_t received = Socket->Recv(buffer, kRecvChunk);
    if (received == 0) {
      Trace("サーバから接続切断されました。");
      ended = true;
      return;
    }
    Trace(std::to_string(received) + " バイトのレスポンスデータの受信");
    separator.AddText(buffer, received);
    awaitingReply = false;
    while (separator.HasLine() && !StopRequested())
      ParseLine(separator.FetchLine());
    if (separator.Overflowed()) {
      Error("レスポンスの行が長すぎます。");
      ended = true;
    }
  });
  loop.Run([&] {
    if (ended || StopRequested())
      return false;
    if (awaitingReply && TickDiff(GetTickCount(), lastSend) > S->KeepAliveResTimeoutMs) {
      Error("受信タイムアウト");
      return false;
    }
    // Keep-alive: only sending counts; received events do not postpone the NOP. While bytes
    // are still waiting to leave, the server is not taking them and another NOP would only
    // grow the buffer on every pass; those bytes keep the connection alive once they go.
    if (TickDiff(GetTickCount(), lastSend) > S->KeepAliveIntervalMs && S->Requests.Count() == 0) {
      S->Requests.AppendLine(std::string(tcpproto::kNop));
      Trace("NOP コマンド送信");
    }

    // The socket is blocking; sending without waiting keeps a server that stops reading from
    // holding the worker in send, so a stop request is always seen.
    int32_t sent = S->Requests.SendWith(
        [this](const char* bytes, int32_t count) { return Socket->SendNoWait(bytes, count); });
    if (sent > 0) {
      Trace(std::to_string(sent) + " バイトのリクエストデータの送信");
      lastSend = GetTickCount();
      awaitingReply = true;
    }
    if (StopRequested())
      return false;

    const bool unsent = S->Requests.Count() > 0;
    loop.SetEvents(fd, static_cast<short>(TWorkerLoop::kRead | (unsent ? TWorkerLoop::kWrite : 0)));
    loop.SetDeadlineIn(
        static_cast<uint32_t>(WaitMs(TickDiff(GetTickCount(), lastSend), awaitingReply)));
    return true;
  });
}

void TTcpReceiveThread::ParseLine(const std::string& line) {
  std::string error;
  std::shared_ptr<TTcpResponse> message = Parser.Feed(line, error);
  if (!error.empty())
    Error(error);
  if (message)
    DispatchMessage(message);
}

void TTcpReceiveThread::DispatchMessage(const std::shared_ptr<TTcpResponse>& message) {
  switch (ClassifyMessage(*message)) {
    case TTcpMessageKind::NopResponse:
      Trace("NOP コマンドレスポンス受信");
      return;
    case TTcpMessageKind::CommandResponse: {
      std::lock_guard<std::mutex> lock(S->Mutex);
      S->LastResponse = message;
      S->ResponseArrived = true;
      S->Changed.notify_all();
      return;
    }
    case TTcpMessageKind::Event:
      break;
  }
  PNumberDisplayData numberData;
  std::string error;
  if (!ReadPhoneDetectEvent(*message, numberData, error)) {
    Error(error);
    return;
  }
  DeliverPhoneDetect(numberData);
}

void TTcpReceiveThread::DeliverPhoneDetect(const PNumberDisplayData& numberData) {
  TCallGate::TPass gate(S->Gate);
  if (!gate)
    return;
  TTcpNumberReceiver& receiver = *S->Receiver;
  receiver.FOnPhoneDetect.RaiseMain(S->AsyncHandling, receiver.NotifyWindow.get(),
                                    std::ref(receiver), numberData);
}

void TTcpReceiveThread::Report(bool isError, const std::string& msg) {
  TCallGate::TPass gate(S->Gate);
  if (!gate)
    return;
  TTcpNumberReceiver& receiver = *S->Receiver;
  auto& event = isError ? receiver.FOnError : receiver.FOnTrace;
  event.RaiseTwin(std::ref(receiver), msg);
  // The twin may have closed or destroyed the receiver.
  if (!S->Gate.Attached())
    return;
  event.RaiseMain(S->AsyncHandling, receiver.NotifyWindow.get(), std::ref(receiver), msg);
}

void TTcpReceiveThread::ReportQuietly(bool isError, const std::string& msg) {
  try {
    Report(isError, msg);
  } catch (...) {
  }
}

void TTcpReceiveThread::EndOfWorker() {
  {
    std::lock_guard<std::mutex> lock(S->Mutex);
    S->WorkerEnded = true;
    S->Changed.notify_all();
    if (S->OwnerClosing)
      return;
  }
  TCallGate::TPass gate(S->Gate);
  if (!gate)
    return;
  TTcpNumberReceiver& receiver = *S->Receiver;
  if (!S->AsyncHandling) {
    // The receiver outlives the post: closing or destroying it drops the target first. An
    // exception from OnClose there has nobody to go to and is dropped.
    receiver.NotifyWindow->Post([&receiver] {
      try {
        receiver.FinishClose();
      } catch (...) {
      }
    });
    return;
  }
  receiver.FActive.store(false);
  try {
    receiver.FOnClose.RaiseMain(true, nullptr, std::ref(receiver));
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// TTcpNumberReceiver

TTcpNumberReceiver::TTcpNumberReceiver() = default;

TTcpNumberReceiver::~TTcpNumberReceiver() {
  Close();
}

void TTcpNumberReceiver::CheckClosed() const {
  if (Active())
    throw ETcpNumberReceiver(kMsgCloseFirst, reChangedWhileOpen);
}

void TTcpNumberReceiver::Open() {
  if (Active())
    return;
  ReleaseConnection();  // a connection that ended by itself on the worker (AsyncHandling)

  std::string bindAddr;
  if (!ResolveHostAddr(FBindAddr, bindAddr)) {
    throw ETcpNumberReceiver(FBindAddr + kMsgUnresolvable, reBindAddrUnresolvable);
  }
  std::unique_ptr<TWSStreamSock> socket;
  try {
    socket = std::make_unique<TWSStreamSock>(bindAddr, FBindPort);
  } catch (const std::exception& e) {
    throw ETcpNumberReceiver(e.what(), reSocketFailed);
  }
  std::string serverAddr;
  if (!ResolveHostAddr(FServerAddr, serverAddr)) {
    throw ETcpNumberReceiver(FServerAddr + kMsgUnresolvable, reServerAddrUnresolvable);
  }
  bool connected = false;
  try {
    connected =
        socket->Connect(serverAddr, FServerPort, true, FOpenCancelFd, nullptr, FConnectTimeoutMs);
  } catch (const std::exception& e) {
    throw ETcpNumberReceiver(e.what(), reConnectFailed);
  }
  if (!connected)
    throw ETcpNumberReceiver("接続を中止しました。", reConnectFailed);
  // Requests are single short lines; sending them without the Nagle delay keeps a READ queued
  // right behind a NOP from waiting for the server's acknowledgement.
  int noDelay = 1;
  setsockopt(socket->Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));

  auto shared = std::make_shared<TShared>(this);
  shared->AsyncHandling = FAsyncHandling;
  shared->KeepAliveIntervalMs = static_cast<uint64_t>(FKeepAliveInterval) * 1000;
  shared->KeepAliveResTimeoutMs = static_cast<uint64_t>(FKeepAliveResTimeout) * 1000;
  if (!FAsyncHandling) {
    // Events are typed posts; an exception from a handler there is dropped, so that the queue
    // keeps delivering the events behind it.
    NotifyWindow = std::make_unique<TMessageTarget>([](const TMessage&) {});
  }
  std::shared_ptr<TTcpReceiveThread> worker(new TTcpReceiveThread(shared, std::move(socket)));
  // Open before the worker runs: with AsyncHandling a connection that the server ends at once
  // is finished on the worker (Active false, OnClose, which may open again) possibly before
  // the launch has returned here, and must not be marked open again afterwards.
  Shared = std::move(shared);
  FActive.store(true);
  try {
    TThread::Launch(std::move(worker));  // the worker's only reference: it frees itself
  } catch (...) {
    Shared.reset();
    FActive.store(false);
    NotifyWindow.reset();
    throw;
  }
}

void TTcpNumberReceiver::Close() {
  if (!Shared) {
    FActive.store(false);
    return;
  }
  std::shared_ptr<TShared> shared = std::move(Shared);
  bool ended;
  {
    std::lock_guard<std::mutex> lock(shared->Mutex);
    shared->OwnerClosing = true;
    ended = shared->WorkerEnded;
  }
  if (!ended) {
    shared->RequestStop();
    shared->WaitWorkerEnded(kCloseWaitMs);
  }
  shared->Gate.Detach();
  NotifyWindow.reset();  // drops and releases the posts still queued
  FActive.store(false);
}

void TTcpNumberReceiver::ReleaseConnection() {
  if (!Shared)
    return;
  std::shared_ptr<TShared> shared = std::move(Shared);
  shared->Gate.Detach();
  NotifyWindow.reset();
}

void TTcpNumberReceiver::FinishClose() {
  ReleaseConnection();
  FActive.store(false);
  // Last: the handler may destroy the receiver.
  if (TNotifyEvent handler = FOnClose.Handler())
    handler(*this);
}

PTcpResponse TTcpNumberReceiver::Transact(const std::string& requestLine) {
  std::shared_ptr<TShared> shared = Shared;
  if (!Active() || !shared)
    throw ETcpNumberReceiver(kMsgNotOpen, reNotOpen);
  {
    std::lock_guard<std::mutex> lock(shared->Mutex);
    if (shared->WorkerEnded)
      throw ETcpNumberReceiver("接続が切断されました。(1)", reConnectionLost);
    shared->ResponseArrived = false;
    shared->LastResponse.reset();
  }
  shared->Requests.AppendLine(requestLine);
  shared->Wake.Signal();  // sent at once, not after the worker's wait slice
  std::unique_lock<std::mutex> lock(shared->Mutex);
  shared->Changed.wait_for(lock, std::chrono::milliseconds(FResponseTimeoutMs),
                           [&] { return shared->ResponseArrived || shared->WorkerEnded; });
  // A response that arrived counts, also when the server closed the connection right after it
  // (as it does after SHUTDOWN and RESET) before this thread woke.
  if (shared->ResponseArrived)
    return shared->LastResponse;
  if (shared->WorkerEnded)
    throw ETcpNumberReceiver("接続が切断されました。(2)", reConnectionLost);
  throw ETcpNumberReceiver("レスポンス待ちタイムアウト", reResponseTimeout);
}

namespace {

// The "Command" and "Result" headers of a READ or WRITE response, with the echoed arguments
// after the command word split into items; raises 201 (1) or 202 (1).
struct TEcho {
  std::vector<std::string> Args;
  std::string Result;
};

TEcho CheckEcho(const ITcpResponse& response, std::string_view word) {
  const TStringProperty* command = response.Headers().Find(std::string(tcpproto::kCommandHeader));
  const TStringProperty* result = response.Headers().Find(std::string(tcpproto::kResultHeader));
  if (command == nullptr || result == nullptr) {
    throw ETcpNumberReceiver("レスポンスヘッダエラー(1)", reBadResponseHeader);
  }
  if (!StartsWithNoCase(command->Value, word)) {
    throw ETcpNumberReceiver("コマンドとレスポンスが一致しません。(1)", reResponseMismatch);
  }
  return TEcho{
      tcpproto::ParseCommaText(TrimView(std::string_view(command->Value).substr(word.size()))),
      result->Value};
}

void CheckResult(const std::string& value, const char* failureMsg) {
  const std::optional<TResult<>> result = ParseResult(value);
  if (!result) {
    throw ETcpNumberReceiver("レスポンスヘッダエラー(2)", reBadResponseHeader);
  }
  result->ValueOrRaise<ETcpNumberReceiver>(failureMsg);
}

}  // namespace

void TTcpNumberReceiver::ReadMemory(int32_t AdaptorIndex, int32_t Addr,
                                    PNumberDisplayData& numberData) {
  numberData.reset();
  std::lock_guard<std::mutex> op(FMemoryOpLock);
  PTcpResponse response = Transact(tcpproto::FormatReadCommand(AdaptorIndex, Addr));
  TEcho echo = CheckEcho(*response, tcpproto::kRead);
  if (echo.Args.size() != 2 || tcpproto::ParseDecimal(echo.Args[0], -1) != AdaptorIndex ||
      tcpproto::ParseDecimal(echo.Args[1], -1) != Addr) {
    throw ETcpNumberReceiver("コマンドとレスポンスが一致しません。(2)", reResponseMismatch);
  }
  CheckResult(echo.Result, "メモリリードできません。");
  if (response->DataLines().empty()) {
    throw ETcpNumberReceiver("レスポンスデータがありません。", reBadResponseData);
  }
  if (!ParseNumberData(response->DataLines().front(), numberData)) {
    throw ETcpNumberReceiver("レスポンスデータが不正です。", reBadResponseData);
  }
}

void TTcpNumberReceiver::WriteMemory(int32_t AdaptorIndex, const std::string& Number) {
  std::lock_guard<std::mutex> op(FMemoryOpLock);
  // The text goes into the request line unchanged; a line end in it would end the request
  // early and send the rest to the server as a command of its own.
  if (Number.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw ETcpNumberReceiver("改行を含む番号は書き込めません。", reBadRequestText);
  }
  PTcpResponse response = Transact(tcpproto::FormatWriteCommand(AdaptorIndex, Number));
  TEcho echo = CheckEcho(*response, tcpproto::kWrite);
  if (echo.Args.size() != 2 || tcpproto::ParseDecimal(echo.Args[0], -1) != AdaptorIndex ||
      Trim(echo.Args[1]) != Trim(Number)) {
    throw ETcpNumberReceiver("コマンドとレスポンスが一致しません。(2)", reResponseMismatch);
  }
  CheckResult(echo.Result, "メモリライトできません。");
}

PTcpResponse TTcpNumberReceiver::ExecuteCommand(const std::string& Word) {
  bool plain = !Word.empty();
  for (char c : Word) {
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  // The worker takes every NOP response as a keep-alive reply, so a NOP would never be answered
  // here; the receiver sends its NOPs itself.
  if (!plain || StartsWithNoCase(Word, tcpproto::kNop))
    throw ETcpNumberReceiver("コマンドが正しくありません。", reBadRequestText);
  std::lock_guard<std::mutex> op(FMemoryOpLock);
  PTcpResponse response = Transact(Word);
  CheckEcho(*response, Word);
  return response;
}

}  // namespace rv
