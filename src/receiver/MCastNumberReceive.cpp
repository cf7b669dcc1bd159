#include "receiver/MCastNumberReceive.h"

#include <cstring>
#include <utility>

#include "common/CallPackets.h"
#include "common/MulticastSock.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"
#include "platform/WorkerLink.h"
#include "platform/WorkerLoop.h"

namespace rv {
namespace {

// After a failed wait the worker pauses this long before it waits again.
constexpr int kWaitRetryMs = 100;
constexpr uint32_t kCloseWaitMs = 2000;

}  // namespace

// State shared by the receiver and its worker (see TWorkerLink).
struct TMulticastNumberReceiver::TShared : TWorkerLink {
  explicit TShared(TMulticastNumberReceiver* receiver) : Receiver(receiver) {}
  bool AsyncHandling = false;                // copy; cannot change while open
  TMulticastNumberReceiver* const Receiver;  // only inside a pass of Gate
};

// TMCastReceiveThread: owns the multicast socket; frees itself when it ends.
//
// Sleeps until a datagram or a stop request, checks and delivers the datagram. Errors of
// single datagrams are reported and the loop goes on; it ends only when asked. Its destructor
// leaves the group, closes the socket and then marks the worker ended.
class TMCastReceiveThread final : public TThread {
 public:
  using TShared = TMulticastNumberReceiver::TShared;

  TMCastReceiveThread(std::shared_ptr<TShared> shared, std::unique_ptr<TMulticastSock> socket)
      : S(std::move(shared)), Socket(std::move(socket)) {}
  ~TMCastReceiveThread() override {
    Socket.reset();
    S->MarkWorkerEnded();
  }

 protected:
  void Execute() override;
  void TerminateRequested() override { S->Wake.Signal(); }

 private:
  bool StopRequested() const { return Terminated() || S->StopRequested(); }
  void ReceiveOne();
  void Deliver(const uint8_t* datagram, const std::string& fromAddr, uint16_t fromPort);
  void Error(const std::string& msg);
  // Reports, and lets nothing escape.
  void Failed(const std::string& msg);

  std::shared_ptr<TShared> S;
  std::unique_ptr<TMulticastSock> Socket;
};

void TMCastReceiveThread::Execute() {
  S->SetWorkerThread();
  TWorkerLoop loop(S->Wake);
  // A datagram that fails is reported and the next one is waited for.
  loop.Watch(Socket->Handle(), TWorkerLoop::kRead, [this](short) {
    try {
      ReceiveOne();
    } catch (const std::exception& e) {
      Failed(e.what());
    } catch (...) {
      Failed("不明な例外が発生しました。");
    }
  });
  while (!StopRequested()) {
    try {
      loop.Run([this] { return !StopRequested(); });
    } catch (const std::exception& e) {
      // The wait itself failed: reported, and tried again after a pause (ended early by a
      // stop request) rather than at once.
      Failed(e.what());
      S->Wake.Wait(kWaitRetryMs);
    }
  }
}

void TMCastReceiveThread::Failed(const std::string& msg) {
  try {
    Error(msg);
  } catch (...) {
  }
}

void TMCastReceiveThread::ReceiveOne() {
  uint8_t datagram[kCallDatagramSize];
  std::string fromAddr;
  uint16_t fromPort = 0;
  int32_t length = Socket->RecvFrom(datagram, kCallDatagramSize, fromAddr, fromPort);
  if (length != static_cast<int32_t>(kCallDatagramSize)) {
    Error("受信データサイズが一致しません。");
  } else if (!IsCallDatagram(datagram, kCallDatagramSize)) {
    Error("受信データ内容が正しくありません。");
  } else {
    Deliver(datagram, fromAddr, fromPort);
  }
}

void TMCastReceiveThread::Deliver(const uint8_t* datagram, const std::string& fromAddr,
                                  uint16_t fromPort) {
  TCallGate::TPass gate(S->Gate);
  if (!gate)
    return;
  TMulticastNumberReceiver& receiver = *S->Receiver;
  if (!receiver.FOnPhoneDetect.Assigned())
    return;
  receiver.FOnPhoneDetect.RaiseMain(S->AsyncHandling, receiver.NotifyWindow.get(),
                                    std::ref(receiver), DecodeCallDatagram(datagram), fromAddr,
                                    fromPort);
}

void TMCastReceiveThread::Error(const std::string& msg) {
  TCallGate::TPass gate(S->Gate);
  if (!gate)
    return;
  TMulticastNumberReceiver& receiver = *S->Receiver;
  receiver.FOnError.RaiseTwin(std::ref(receiver), msg);
  // The twin may have closed or destroyed the receiver.
  if (!S->Gate.Attached())
    return;
  receiver.FOnError.RaiseMain(S->AsyncHandling, receiver.NotifyWindow.get(), std::ref(receiver),
                              msg);
}

// ---------------------------------------------------------------------------------------------
// TMulticastNumberReceiver

TMulticastNumberReceiver::TMulticastNumberReceiver() = default;

TMulticastNumberReceiver::~TMulticastNumberReceiver() {
  Close();
}

void TMulticastNumberReceiver::CheckClosed() const {
  if (FActive)
    throw EMulticastNumberReceiver("クローズしてから設定して下さい。", reChangedWhileOpen);
}

void TMulticastNumberReceiver::Open() {
  if (FActive)
    return;
  std::string bindAddr;
  if (!ResolveHostAddr(FBindAddr, bindAddr)) {
    throw EMulticastNumberReceiver(FBindAddr + " をアドレスに変換できません。",
                                   reBindAddrUnresolvable);
  }
  std::unique_ptr<TMulticastSock> socket;
  try {
    // Nothing is sent: destination port 0, time to live 0.
    socket = std::make_unique<TMulticastSock>(FMCastAddr, 0, true, 0, bindAddr, FBindPort);
  } catch (const std::exception& e) {
    throw EMulticastNumberReceiver(e.what(), reSocketFailed);
  }
  auto shared = std::make_shared<TShared>(this);
  shared->AsyncHandling = FAsyncHandling;
  if (!FAsyncHandling) {
    // Events are typed posts; an exception from a handler there is dropped, so that the queue
    // keeps delivering the events behind it.
    NotifyWindow = std::make_unique<TMessageTarget>([](const TMessage&) {});
  }
  std::shared_ptr<TMCastReceiveThread> worker(new TMCastReceiveThread(shared, std::move(socket)));
  // Open before the worker runs: with AsyncHandling its handlers may close the receiver from
  // the first datagram on, possibly before the launch has returned here.
  Shared = std::move(shared);
  FActive = true;
  try {
    TThread::Launch(std::move(worker));  // the worker's only reference: it frees itself
  } catch (...) {
    Shared.reset();
    FActive = false;
    NotifyWindow.reset();
    throw;
  }
}

void TMulticastNumberReceiver::Close() {
  if (!FActive)
    return;
  std::shared_ptr<TShared> shared = std::move(Shared);
  shared->RequestStop();
  shared->WaitWorkerEnded(kCloseWaitMs);
  shared->Gate.Detach();
  NotifyWindow.reset();  // drops and releases the posts still queued
  FActive = false;
}

}  // namespace rv
