#include "server/NDAVirtual.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/TextUtil.h"
#include "common/WSStreamSock.h"
#include "platform/Error.h"
#include "platform/TextCodec.h"
#include "platform/WakeEvent.h"
#include "platform/WorkerLink.h"
#include "platform/WorkerLoop.h"

namespace rv {

namespace {

const char* const kMsgNotOpen = "まだオープンしていません。";
const char* const kMsgClosed = "クローズされています。";
const char* const kMsgTimeout = "レスポンス待ちタイムアウト";
const char* const kMsgBadPortName = "仮想通信ポート名が不正です。";
const char* const kMsgBufferFull = "リクエストバッファがいっぱいです。";

// How long Close waits for the connection thread to close its socket. The adapter is safe
// without it (the gate has cut the thread off); this only keeps the socket's end orderly.
constexpr uint32_t kThreadEndWaitMs = 5000;

// A whole decimal number (one optional sign), -1 otherwise or when out of range.
int32_t PortNumberOf(const std::string& text) {
  if (text.empty())
    return -1;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size())
    return -1;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return -1;
    value = value * 10 + (text[i] - '0');
    if (value > 0x7FFFFFFF)
      return -1;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

// --- wire protocol ---

// --- the link between an adapter and its connection thread ---

struct TNDAVirtualLink : TWorkerLink {
  explicit TNDAVirtualLink(TNDAVirtual* adaptor) : Adaptor(adaptor) {}

  // Guarded by Mutex. Active: requests are accepted; false once the thread begins to end or
  // the adapter closes.
  bool Active = true;
  TByteBuffer Requests;  // waiting to be sent to the simulator
  bool ResponseArrived = false;
  uint8_t Response[callpacket::kSize] = {};

  // Answer arrived or connection gone, for a waiting memory read.
  TWakeEvent ResponseWake;

  // Reached only inside a pass of Gate. A listener may close the adapter from within a call.
  TNDAVirtual* const Adaptor;

  // Queues one request and wakes the thread; false when the link no longer accepts requests
  // (closed == true) or the buffer is full (closed == false).
  bool Queue(const TVComRequest& request, bool clearResponse, bool& closed) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      closed = !Active;
      if (closed)
        return false;
      if (!Requests.Append(request.data(), request.size()))
        return false;
      if (clearResponse)
        ResponseArrived = false;
    }
    Wake.Signal();
    return true;
  }

  // Runs fn(adaptor) inside a pass of the gate unless the adapter has let go.
  template <typename F>
  void WithAdaptor(F&& fn) {
    TCallGate::TPass pass(Gate);
    if (pass)
      fn(*Adaptor);
  }
};

// --- TNDAVirtual ---

TNDAVirtual::TNDAVirtual(int32_t index, INDAEventListener* listener, IClock& clock)
    : TNumberDisplayAdaptor(index, listener, clock) {}

TNDAVirtual::~TNDAVirtual() {
  // An Open on another thread would keep the access lock for as long as its connect waits.
  CancelOpen();
  Close();
  // A memory read still inside the access lock has been woken by Close, and an Open in
  // progress gives up or finishes; let them leave.
  Lock();
  Unlock();
  // The connection an Open made just before it let go of the lock.
  Close();
}

std::shared_ptr<TNDAVirtualLink> TNDAVirtual::CurrentLink() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return link_;
}

bool TNDAVirtual::IsOpen() {
  auto link = CurrentLink();
  if (!link)
    return false;
  std::lock_guard<std::mutex> lock(link->Mutex);
  return link->Active;
}

std::string TNDAVirtual::GetPortName() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return portName_;
}

void TNDAVirtual::SetPortName(const std::string& name) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  portName_ = name;
  size_t colon = name.find(':');
  if (colon == std::string::npos) {
    host_.clear();
    port_ = -1;
  } else {
    host_ = Trim(name.substr(0, colon));
    port_ = PortNumberOf(Trim(name.substr(colon + 1)));
  }
}

std::string TNDAVirtual::Host() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return host_;
}

int32_t TNDAVirtual::Port() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return port_;
}

void TNDAVirtual::Open() {
  std::lock_guard<std::mutex> access(AccessMutex());
  if (IsOpen())
    return;
  std::string host;
  int32_t port;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    host = host_;
    port = port_;
  }
  // Ports beyond 16 bits cannot be reached; they are as wrong as a missing one.
  if (host.empty() || port < 0 || port > 0xFFFF)
    throw EError(kMsgBadPortName);
  // A socket whose connect failed is dropped, not kept for the next attempt: its state after
  // a failed connect is unspecified here.
  auto socket = std::make_unique<TWSStreamSock>();
  bool cancelled = openCancelled_.load();
  if (!cancelled) {
    // A connect not answered in time raises like a refused one (ETIMEDOUT).
    socket->Connect(host, static_cast<uint16_t>(port), true, cancelOpen_.Fd(), &cancelled,
                    static_cast<int32_t>(connectTimeoutMs_.load()));
  }
  if (cancelled)
    throw EWSockError("ホスト接続エラー", ECANCELED);
  auto link = std::make_shared<TNDAVirtualLink>(this);
  std::shared_ptr<TNDAVirtualLink> ended;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ended = std::exchange(link_, link);
  }
  // The link of a connection that ended on its own is cut like one that is closed.
  if (ended)
    Detach(*ended);
  try {
    TNDAVirtualComThread::Run(link, std::move(socket));
  } catch (...) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    link_.reset();
    throw;
  }
}

void TNDAVirtual::Close() {
  std::shared_ptr<TNDAVirtualLink> link;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    link = std::move(link_);
  }
  if (link)
    Detach(*link);
}

void TNDAVirtual::Detach(TNDAVirtualLink& link) {
  {
    std::lock_guard<std::mutex> lock(link.Mutex);
    link.Active = false;
  }
  link.RequestStop();
  link.ResponseWake.Signal();
  // Waits out a call into the adapter in progress; afterwards the thread cannot reach us.
  link.Gate.Detach();
  link.WaitWorkerEnded(kThreadEndWaitMs);
}

void TNDAVirtual::CancelOpen() {
  openCancelled_ = true;
  cancelOpen_.Signal();
}

void TNDAVirtual::ReadMemory(int32_t entry, PNumberDisplayData& data) {
  if (!IsOpen())
    throw EError(kMsgNotOpen);
  std::lock_guard<std::mutex> access(AccessMutex());
  auto link = CurrentLink();
  if (!link)
    throw EError(kMsgClosed);
  link->ResponseWake.Clear();
  bool closed = false;
  if (!link->Queue(BuildMemoryReadRequest(entry), true, closed)) {
    throw EError(closed ? kMsgClosed : kMsgBufferFull);
  }
  IClock& clock = Clock();
  const uint32_t start = clock.TickCount();
  bool arrived = false, active = true;
  uint8_t packet[callpacket::kSize];
  for (;;) {
    link->ResponseWake.Clear();
    {
      std::lock_guard<std::mutex> lock(link->Mutex);
      arrived = link->ResponseArrived;
      active = link->Active;
      if (arrived)
        std::memcpy(packet, link->Response, sizeof(packet));
    }
    if (arrived || !active)
      break;
    uint32_t elapsed = TickDiff(clock.TickCount(), start);
    if (elapsed >= kResponseTimeoutMs)
      break;
    uint32_t left = kResponseTimeoutMs - elapsed;
    clock.WaitWake(link->ResponseWake, left < kResponsePollMs ? left : kResponsePollMs);
  }
  if (!active)
    throw EError(kMsgClosed);
  if (!arrived)
    throw EError(kMsgTimeout);
  data = PacketToRecord(packet);
}

void TNDAVirtual::WriteMemory(const std::string& text) {
  if (!IsOpen())
    throw EError(kMsgNotOpen);
  std::lock_guard<std::mutex> access(AccessMutex());
  auto link = CurrentLink();
  bool closed = true;
  if (!link || !link->Queue(BuildMemoryWriteRequest(text), false, closed)) {
    throw EError(closed ? kMsgNotOpen : kMsgBufferFull);
  }
}

void TNDAVirtual::CallArrived(const uint8_t* packet) {
  if (INDAEventListener* l = Listener())
    l->AdaptorPhoneDetect(*this, PacketToRecord(packet));
}

void TNDAVirtual::ReportError(const std::string& text) {
  if (INDAEventListener* l = Listener())
    l->AdaptorError(*this, text);
}

bool TNDAVirtual::WantsTrace() const {
  const INDAEventListener* l = Listener();
  return l != nullptr && l->WantsAdaptorTrace();
}

void TNDAVirtual::ReportTrace(const std::string& text) {
  if (INDAEventListener* l = Listener())
    l->AdaptorTrace(*this, text, 0);
}

// --- TNDAVirtualComThread ---

void TNDAVirtualComThread::Run(std::shared_ptr<TNDAVirtualLink> link,
                               std::unique_ptr<TWSStreamSock> socket) {
  TThread::Launch(std::shared_ptr<TNDAVirtualComThread>(
      new TNDAVirtualComThread(std::move(link), std::move(socket))));
}

TNDAVirtualComThread::TNDAVirtualComThread(std::shared_ptr<TNDAVirtualLink> link,
                                           std::unique_ptr<TWSStreamSock> socket)
    : link_(std::move(link)), socket_(std::move(socket)) {}

TNDAVirtualComThread::~TNDAVirtualComThread() {
  // The adapter already sees the link inactive (EndLink); it detaches the link at its next
  // Open, Close or destruction.
  socket_.reset();
  link_->MarkWorkerEnded();
}

void TNDAVirtualComThread::TerminateRequested() {
  link_->Wake.Signal();
}

void TNDAVirtualComThread::Execute() {
  link_->SetWorkerThread();
  try {
    Loop();
  } catch (const EWSockError& e) {
    EndLink();
    if (e.ErrorCode() == ECONNRESET) {
      link_->WithAdaptor([&](TNDAVirtual& a) {
        a.ReportTrace("仮想ナンバーディスプレイアダプタから接続切断されました。(2)");
        a.ReportConnectionLost();
      });
    } else {
      std::string text = std::string("エラーのため通信スレッド終了（") + e.what() +
                         "）SockErrCode=" + std::to_string(e.ErrorCode());
      link_->WithAdaptor([&](TNDAVirtual& a) {
        a.ReportError(text);
        a.ReportConnectionLost();
      });
    }
  } catch (const std::exception& e) {
    EndLink();
    std::string text = std::string("エラーのため通信スレッド終了（") + e.what() + "）";
    link_->WithAdaptor([&](TNDAVirtual& a) {
      a.ReportError(text);
      a.ReportConnectionLost();
    });
  } catch (...) {
    EndLink();
    link_->WithAdaptor([&](TNDAVirtual& a) {
      a.ReportError("エラーのため通信スレッド終了（不明な例外）");
      a.ReportConnectionLost();
    });
  }
  EndLink();
}

void TNDAVirtualComThread::EndLink() {
  {
    std::lock_guard<std::mutex> lock(link_->Mutex);
    link_->Active = false;
  }
  link_->ResponseWake.Signal();
}

void TNDAVirtualComThread::Loop() {
  TVComResponseAssembler responses;
  bool closed = false;
  TWorkerLoop loop(link_->Wake);
  const int fd = socket_->Handle();
  loop.WatchReads(fd, [&] {
    int32_t n = socket_->Recv(responses.Space(), static_cast<int32_t>(responses.Wanted()));
    if (n == 0) {
      closed = true;
      EndLink();
      link_->WithAdaptor([&](TNDAVirtual& a) {
        a.ReportTrace("仮想ナンバーディスプレイアダプタから接続切断されました。(1)");
        a.ReportConnectionLost();
      });
      return;
    }
    link_->WithAdaptor([&](TNDAVirtual& a) {
      if (a.WantsTrace())
        a.ReportTrace(Format("%d バイトのレスポンスデータの受信", n));
    });
    switch (responses.Added(static_cast<size_t>(n))) {
      case TVComResponseAssembler::EResult::kRecord:
        try {
          HandleResponse(responses.Record().data());
        } catch (...) {
          // A failure while handling one response (a listener that raised) ends nothing.
        }
        break;
      case TVComResponseAssembler::EResult::kUnknown:
        // Said once; the records that follow a torn one are found again by their markers.
        link_->WithAdaptor([&](TNDAVirtual& a) { a.ReportError("レスポンスデータが不正です。"); });
        break;
      case TVComResponseAssembler::EResult::kIncomplete:
        break;
    }
  });
  // Each round sends the requests queued so far (what the socket takes now); the thread then
  // sleeps until a response, a request, a stop or, for requests the socket would not take, a
  // writable socket.
  loop.Run([&] {
    if (closed || Terminated() || link_->StopRequested())
      return false;
    SendRequests();
    loop.SetEvents(
        fd, static_cast<short>(TWorkerLoop::kRead | (sendBlocked_ ? TWorkerLoop::kWrite : 0)));
    return true;
  });
}

void TNDAVirtualComThread::HandleResponse(const uint8_t* r) {
  switch (r[0]) {
    case vcomlink::kMemoryRead:
      link_->WithAdaptor(
          [&](TNDAVirtual& a) { a.ReportTrace("メモリリードレスポンスの受信完了"); });
      {
        std::lock_guard<std::mutex> lock(link_->Mutex);
        std::memcpy(link_->Response, r + 1, callpacket::kSize);
        link_->ResponseArrived = true;
      }
      link_->ResponseWake.Signal();
      break;
    case vcomlink::kIncomingCall:
      link_->WithAdaptor([&](TNDAVirtual& a) {
        a.ReportTrace("電話着信レスポンスの受信完了");
        a.CallArrived(r + 1);
      });
      break;
    default:
      break;  // the assembler hands over only the two kinds
  }
}

void TNDAVirtualComThread::SendRequests() {
  // The bytes are copied out so the socket is never used under the lock; only this thread
  // consumes, and callers only append, so the copied bytes stay the front of the buffer.
  size_t count;
  {
    std::lock_guard<std::mutex> lock(link_->Mutex);
    count = link_->Requests.Count();
    if (count == 0)
      return;
    sendBuffer_.assign(link_->Requests.Data(), link_->Requests.Data() + count);
  }
  // A simulator that stops reading must not block the thread: send only what fits now.
  sendBlocked_ = !socket_->WaitEvent(weWrite, 0, 0);
  if (sendBlocked_)
    return;
  int32_t sent;
  try {
    sent = socket_->Send(sendBuffer_.data(), static_cast<int32_t>(count), MSG_DONTWAIT);
  } catch (const EWSockError& e) {
    if (e.ErrorCode() != EAGAIN && e.ErrorCode() != EWOULDBLOCK)
      throw;
    sent = 0;
  }
  link_->WithAdaptor([&](TNDAVirtual& a) {
    if (a.WantsTrace())
      a.ReportTrace(Format("%d バイトのリクエストデータの送信", sent));
  });
  if (sent > 0) {
    std::lock_guard<std::mutex> lock(link_->Mutex);
    link_->Requests.Consume(static_cast<size_t>(sent));
  }
}

}  // namespace rv
