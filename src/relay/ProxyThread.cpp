#include "relay/ProxyThread.h"

#include <cerrno>
#include <exception>

#include "platform/WorkerLoop.h"

namespace rv {
namespace {

// A failed accept leaves the connection pending (no descriptor left, for example): the listen
// thread pauses this long before the next try instead of spinning on it.
constexpr int kAcceptRetryMs = 100;

// What the client sends is read in pieces of this size and discarded.
constexpr int32_t kDiscardBufferSize = 512;

}  // namespace

// --- TProxyListenThread ---

TProxyListenThread::TProxyListenThread(std::unique_ptr<TWSStreamSock> listenSocket, TProxyLogFn log,
                                       size_t outboxLimit)
    : ListenSocket(std::move(listenSocket)),
      List(std::make_shared<TProxyClientList>(std::move(log), outboxLimit)) {}

TProxyListenThread::~TProxyListenThread() {
  // The thread waits on members of this object: it ends before they go.
  Terminate();
  WaitFor();

  List->Clients.TerminateAll([](TSharedOutbox& client) { client.RequestStop(); });
  List->Clients.WaitUntilEmpty(kClientEndWaitMs);
  // The listening socket closes with this object; client threads still running hold the list.
}

void TProxyListenThread::Broadcast(const std::string& message) {
  // Built once; every outbox holds the same bytes until its client has sent them.
  auto shared = std::make_shared<const std::string>(message);
  List->Clients.ForEach([&shared](TSharedOutbox& client) { client.Append(shared); });
}

void TProxyListenThread::AddClient(TSocketHandle handle, const std::string& peerAddr,
                                   int32_t peerPort) {
  auto outbox =
      std::make_shared<TSharedOutbox>(List->OutboxLimit, TSharedOutbox::TWhenFull::Overflow);
  // The thread owns the descriptor from here on, also when it cannot be started.
  auto thread = std::make_shared<TProxyClientThread>(List, outbox, handle, peerAddr, peerPort);
  // Listed before it runs, so its own removal always finds it. Once the relay is ending, the
  // connection closes with the thread that never ran.
  if (!List->Clients.Add(outbox))
    return;
  try {
    TThread::Launch(std::move(thread));  // its only reference: it frees itself
  } catch (...) {
    List->Clients.Remove(outbox.get());
    throw;
  }
}

size_t TProxyListenThread::ClientCount() const {
  return List->Clients.Count();
}

void TProxyListenThread::Execute() {
  try {
    TWorkerLoop loop(Wake);
    const int listening = ListenSocket->Handle();
    // Sleeps until a connection is pending or the owner asks the thread to end.
    loop.WatchReads(listening, [&] {
      try {
        std::string peerAddr;
        uint16_t peerPort = 0;
        TSocketHandle handle = ListenSocket->Accept(peerAddr, peerPort);
        AddClient(handle, peerAddr, peerPort);
      } catch (const std::exception& e) {
        List->Log(e.what());
        loop.Pause(listening, kAcceptRetryMs);
      }
    });
    loop.Run([this] { return !Terminated(); });
  } catch (const std::exception& e) {
    List->Log(e.what());
  } catch (...) {
    List->Log("unknown error");
  }
}

// --- TProxyClientThread ---

TProxyClientThread::TProxyClientThread(std::shared_ptr<TProxyClientList> list,
                                       std::shared_ptr<TSharedOutbox> outbox, TSocketHandle handle,
                                       const std::string& peerAddr, int32_t peerPort)
    : List(std::move(list)),
      Outbox(std::move(outbox)),
      Socket(TWSStreamSock::CreateFromHandle(handle)),
      Prefix("[" + peerAddr + " (" + std::to_string(peerPort) + ")] ") {}

TProxyClientThread::~TProxyClientThread() = default;

void TProxyClientThread::Log(const std::string& text) const {
  List->Log(Prefix + text);
}

void TProxyClientThread::Execute() {
  try {
    Log("クライアント接続開始");
    Relay();
  } catch (const EWSockError& e) {
    if (e.ErrorCode() == EPIPE || e.ErrorCode() == ESHUTDOWN)
      Log("クライアントから接続切断されています。");
    else
      Log(e.what());
  } catch (const std::exception& e) {
    Log(e.what());
  } catch (...) {
    Log("unknown error");
  }
}

void TProxyClientThread::Relay() {
  PSharedMessage current;  // the message being sent
  size_t sent = 0;         // bytes of it the socket has taken
  bool ended = false;
  char discard[kDiscardBufferSize];
  TWorkerLoop loop(Outbox->Wake);
  const int fd = Socket->Handle();
  // What the client sends is read and dropped; only its end counts.
  loop.WatchReads(fd, [&] {
    if (Socket->Recv(discard, sizeof discard) == 0) {
      Log("クライアントから接続切断されました。");
      ended = true;
    }
  });
  loop.Run([&] {
    if (ended || Terminated() || Outbox->StopRequested())
      return false;
    if (Outbox->Overflowed()) {
      Log("送信待ちのメッセージが " + std::to_string(List->OutboxLimit) +
          " 件を超えたため切断しました。");
      return false;
    }
    // Each round sends what the socket takes now; the rest waits until it is writable.
    for (;;) {
      if (!current) {
        current = Outbox->TakeOldest();
        sent = 0;
      }
      if (!current)
        break;
      sent += static_cast<size_t>(
          Socket->SendNoWait(current->data() + sent, static_cast<int32_t>(current->size() - sent)));
      if (sent < current->size())
        break;
      current.reset();
    }
    loop.SetEvents(fd,
                   static_cast<short>(TWorkerLoop::kRead | (current ? TWorkerLoop::kWrite : 0)));
    return true;
  });
}

void TProxyClientThread::DoTerminate() {
  Socket.reset();  // the connection closes before the client leaves the list
  List->Clients.Remove(Outbox.get());
}

}  // namespace rv
