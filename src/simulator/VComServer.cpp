#include "simulator/VComServer.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/TextUtil.h"
#include "common/WSStreamSock.h"
#include "platform/TextCodec.h"
#include "platform/WorkerLoop.h"

namespace rv {
namespace {

// The pause after a failed accept.
constexpr uint32_t kAcceptRetryMs = 100;

// The payload of one posted request: what the owner reads (Value) and the count of the
// connection's queued posts, given back when the owner releases the payload.
template <typename T>
struct TCountedPayload {
  TCountedPayload(T value, std::shared_ptr<std::atomic<int>> pending)
      : Value(std::move(value)), Pending(std::move(pending)) {}
  ~TCountedPayload() { --*Pending; }
  TCountedPayload(const TCountedPayload&) = delete;
  TCountedPayload& operator=(const TCountedPayload&) = delete;

  T Value;
  std::shared_ptr<std::atomic<int>> Pending;
};

// A payload that points at the value (as the owner expects it) and owns the counted holder.
template <typename T, typename Pointee>
std::shared_ptr<void> CountedPayload(T value, Pointee* (*pointee)(T&),
                                     const std::shared_ptr<std::atomic<int>>& pending) {
  ++*pending;
  auto holder = std::make_shared<TCountedPayload<T>>(std::move(value), pending);
  return std::shared_ptr<void>(holder, pointee(holder->Value));
}

}  // namespace

// --- TVComClientList ---

TVComClientList::TVComClientList(std::shared_ptr<TVComMailbox> mailbox)
    : mailbox_(std::move(mailbox)) {}

int32_t TVComClientList::ClientCount() {
  return static_cast<int32_t>(connections_.Count());
}

std::vector<std::string> TVComClientList::ClientNames() {
  std::vector<std::string> names;
  connections_.ForEach([&](const TVComConnection& c) { names.push_back(c.Name); });
  return names;
}

std::vector<uint64_t> TVComClientList::ClientIds() {
  std::vector<uint64_t> ids;
  connections_.ForEach([&](const TVComConnection& c) { ids.push_back(c.Id); });
  return ids;
}

bool TVComClientList::SendPacket(uint64_t target, const TCallPacket& packet) {
  const uint8_t kind = target != 0 ? vcomlink::kMemoryRead : vcomlink::kIncomingCall;
  const TVComResponse response = BuildVComResponse(kind, packet);
  auto message = std::make_shared<const std::string>(response.begin(), response.end());
  if (target != 0) {
    bool queued = false;
    connections_.ForEach([&](TVComConnection& c) {
      if (c.Id == target)
        queued = c.Outbox.Append(message);
    });
    return queued;
  }
  bool all = true;
  connections_.ForEach([&](TVComConnection& c) { all = c.Outbox.Append(message) && all; });
  return all;
}

void TVComClientList::TerminateAll() {
  connections_.TerminateAll([](TVComConnection& c) { c.Outbox.RequestStop(); });
}

void TVComClientList::RequestStop() {
  TerminateAll();
  stopEvent_.Signal();
}

bool TVComClientList::StopRequested() {
  return connections_.Closed();
}

bool TVComClientList::WaitAllEnded(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(liveMutex_);
  return liveCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return live_ == 0; });
}

void TVComClientList::ThreadBegins() {
  std::lock_guard<std::mutex> lock(liveMutex_);
  ++live_;
}

void TVComClientList::ThreadEnds() {
  {
    std::lock_guard<std::mutex> lock(liveMutex_);
    --live_;
  }
  liveCv_.notify_all();
}

// --- TVComServerThread ---

void TVComServerThread::Run(std::shared_ptr<TVComClientList> clients,
                            std::unique_ptr<TWSStreamSock> socket) {
  socket->Listen(1);
  clients->ThreadBegins();
  std::shared_ptr<TVComServerThread> thread(new TVComServerThread(clients, std::move(socket)));
  try {
    TThread::Launch(std::move(thread));  // its only reference: it frees itself
  } catch (...) {
    clients->ThreadEnds();  // a thread that never ran is not waited for
    throw;
  }
}

TVComServerThread::TVComServerThread(std::shared_ptr<TVComClientList> clients,
                                     std::unique_ptr<TWSStreamSock> socket)
    : clients_(std::move(clients)), socket_(std::move(socket)) {}

TVComServerThread::~TVComServerThread() {
  socket_.reset();
  clients_->TerminateAll();
  // Counted only once everything of this thread that others could see is gone.
  if (Started())
    clients_->ThreadEnds();
}

void TVComServerThread::TerminateRequested() {
  clients_->StopEvent().Signal();
}

void TVComServerThread::Execute() {
  TWorkerLoop loop(clients_->StopEvent());
  const int listening = socket_->Handle();
  loop.WatchReads(listening, [&] {
    try {
      AcceptClient();
    } catch (...) {
      // A failed accept is ignored; listening goes on after a pause, so a failure that
      // repeats (no descriptors left) does not spin.
      loop.Pause(listening, kAcceptRetryMs);
    }
  });
  loop.Run([&] { return !Terminated() && !clients_->StopRequested(); });
}

void TVComServerThread::AcceptClient() {
  TSocketHandle handle = socket_->Accept();
  std::unique_ptr<TWSStreamSock> connection = TWSStreamSock::CreateFromHandle(handle);
  auto line = std::make_shared<TVComConnection>(
      connection->PeerAddr() + "(" + std::to_string(connection->PeerPort()) + ")",
      clients_->nextId_++);
  std::shared_ptr<TVComClientThread> client(
      new TVComClientThread(clients_, line, std::move(connection)));
  if (!clients_->connections_.Add(line))
    return;  // the server is stopping
  clients_->ThreadBegins();
  try {
    // Its only reference: it frees itself. Not started, it unlists itself as it goes.
    TThread::Launch(std::move(client));
  } catch (...) {
    clients_->ThreadEnds();
  }
}

// --- TVComClientThread ---

TVComClientThread::TVComClientThread(std::shared_ptr<TVComClientList> clients,
                                     std::shared_ptr<TVComConnection> connection,
                                     std::unique_ptr<TWSStreamSock> socket)
    : clients_(std::move(clients)),
      connection_(std::move(connection)),
      socket_(std::move(socket)) {}

TVComClientThread::~TVComClientThread() {
  clients_->connections_.Remove(connection_.get());
  socket_.reset();
  if (Started())
    clients_->ThreadEnds();
}

void TVComClientThread::TerminateRequested() {
  connection_->Outbox.RequestStop();
}

void TVComClientThread::Execute() {
  uint8_t request[vcomlink::kRequestSize];
  size_t received = 0;
  bool closed = false;
  TWorkerLoop loop(connection_->Outbox.Wake);
  const int fd = socket_->Handle();
  loop.WatchReads(fd, [&] {
    int32_t n =
        socket_->Recv(request + received, static_cast<int32_t>(vcomlink::kRequestSize - received));
    if (n == 0) {
      closed = true;  // the peer closed
      return;
    }
    received += static_cast<size_t>(n);
    if (received == vcomlink::kRequestSize) {
      HandleRequest(request);
      received = 0;
    }
  });
  try {
    loop.Run([&] {
      if (Terminated() || closed || connection_->Outbox.StopRequested())
        return false;
      SendResponses();
      // Responses the socket would not take wait until it is writable again.
      loop.SetEvents(
          fd, static_cast<short>(TWorkerLoop::kRead | (sendBlocked_ ? TWorkerLoop::kWrite : 0)));
      return true;
    });
  } catch (...) {
    // A reset or any other socket error ends the connection quietly.
  }
}

void TVComClientThread::HandleRequest(const uint8_t* r) {
  if (r[0] != vcomlink::kMemoryWrite && r[0] != vcomlink::kMemoryRead)
    return;  // any other first byte: dropped
  // The owner's queue holds only a few requests of one connection.
  if (pendingPosts_->load() >= kMaxPendingPosts)
    return;
  if (r[0] == vcomlink::kMemoryWrite) {
    auto payload = CountedPayload<std::string, std::string>(
        RequestText(r), [](std::string& t) { return &t; }, pendingPosts_);
    clients_->Mailbox()->With(
        [&](TMessageTarget& t) { t.Post(kVComMsgMemoryWrite, 0, 0, std::move(payload)); });
  } else {
    auto payload = CountedPayload<std::shared_ptr<TVComClientList>, TVComClientList>(
        clients_, [](std::shared_ptr<TVComClientList>& c) { return c.get(); }, pendingPosts_);
    clients_->Mailbox()->With([&](TMessageTarget& t) {
      t.Post(kVComMsgMemoryRead, static_cast<uintptr_t>(connection_->Id),
             static_cast<intptr_t>(RequestEntry(r)), std::move(payload));
    });
  }
}

void TVComClientThread::SendResponses() {
  if (!sending_) {
    sending_ = connection_->Outbox.TakeOldest();
    sent_ = 0;
    if (!sending_)
      return;
  }
  // A peer that stops reading must not block the thread: send only what fits now.
  sendBlocked_ = !socket_->WaitEvent(weWrite, 0, 0);
  while (!sendBlocked_ && sending_) {
    int32_t sent;
    try {
      sent = socket_->Send(sending_->data() + sent_, static_cast<int32_t>(sending_->size() - sent_),
                           MSG_DONTWAIT);
    } catch (const EWSockError& e) {
      if (e.ErrorCode() != EAGAIN && e.ErrorCode() != EWOULDBLOCK)
        throw;
      sent = 0;
    }
    if (sent > 0)
      sent_ += static_cast<size_t>(sent);
    if (sent_ < sending_->size()) {
      sendBlocked_ = true;  // the socket is full: the rest waits until it is writable
      return;
    }
    sending_ = connection_->Outbox.TakeOldest();
    sent_ = 0;
  }
}

// --- TVComServer ---

TVComServer::TVComServer(std::shared_ptr<TVComMailbox> mailbox) : mailbox_(std::move(mailbox)) {}

TVComServer::~TVComServer() {
  Stop();
}

void TVComServer::Start(const std::string& bindAddr, uint16_t port) {
  if (clients_)
    return;
  Start(std::make_unique<TWSStreamSock>(bindAddr, port));
}

void TVComServer::Start(std::unique_ptr<TWSStreamSock> socket) {
  if (clients_)
    return;
  localAddr_ = socket->LocalAddr();
  localPort_ = socket->LocalPort();
  auto clients = std::make_shared<TVComClientList>(mailbox_);
  TVComServerThread::Run(clients, std::move(socket));
  clients_ = std::move(clients);
}

int32_t TVComServer::ClientCount() {
  return clients_ ? clients_->ClientCount() : 0;
}

std::vector<std::string> TVComServer::ClientNames() {
  return clients_ ? clients_->ClientNames() : std::vector<std::string>{};
}

void TVComServer::SendCall(const std::string& number, const TDateTime& when) {
  if (clients_)
    clients_->SendPacket(0, BuildCallPacket(number, when));
}

bool TVComServer::Stop(uint32_t timeoutMs) {
  if (!clients_)
    return true;
  clients_->RequestStop();
  bool ended = clients_->WaitAllEnded(timeoutMs);
  clients_.reset();
  return ended;
}

}  // namespace rv
