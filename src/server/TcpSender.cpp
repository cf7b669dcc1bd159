#include "server/TcpSender.h"

#include <array>
#include <utility>

#include "common/Logger.h"
#include "common/WSock.h"

namespace rv {

void WriteCall(const PSharedMessage& message,
               const std::vector<std::shared_ptr<ITcpClientOutput>>& clients,
               TCallWriter& writer) noexcept {
  writer.Items.clear();
  writer.Targets.clear();
  try {
    writer.Items.reserve(clients.size());
    writer.Targets.reserve(clients.size());
  } catch (...) {
    // no memory for the lists: the clients beyond their room are written one at a time
  }
  for (const auto& c : clients) {
    int fd = -1;
    try {
      if (!c->BeginEvent(message, fd))
        continue;
    } catch (...) {
      continue;  // no memory for this client's output: the others still get the call
    }
    TSendBatch::TItem item{fd, message->data(), message->size(), 0};
    if (writer.Items.size() < writer.Items.capacity()) {
      writer.Items.push_back(item);
      writer.Targets.push_back(c.get());
    } else {
      writer.Batch.Send({&item, 1});
      if (c->EndEvent(message, item.Result) && GlobalLoggerCenter().Wants(lvTrace))
        c->TraceEvent(item.Result);
    }
  }
  writer.Batch.Send(writer.Items);
  for (size_t i = 0; i < writer.Items.size(); ++i) {
    if (!writer.Targets[i]->EndEvent(message, writer.Items[i].Result))
      writer.Targets[i] = nullptr;  // no trace lines for it
  }
  if (GlobalLoggerCenter().Wants(lvTrace)) {
    for (size_t i = 0; i < writer.Items.size(); ++i) {
      if (writer.Targets[i] != nullptr)
        writer.Targets[i]->TraceEvent(writer.Items[i].Result);
    }
  }
  writer.Targets.clear();
}

// The epoll errors are raised as the socket layer's, as the dispatcher's creation reports them.
TTcpSender::TTcpSender(bool batched) try : Writer(batched) {
  Epoll.WatchInput(WakeEv.Fd(), kWakeKey);
} catch (const EEpollError& e) {
  throw EWSockError(e.Function(), e.ErrorCode());
}

TTcpSender::~TTcpSender() {
  // The thread waits on members of this object: it ends before they go.
  Stop();
}

void TTcpSender::TerminateRequested() {
  {
    std::lock_guard<std::mutex> lock(Lock);
    Stopping = true;
  }
  WakeEv.Signal();
}

void TTcpSender::Stop() noexcept {
  Terminate();
  WaitFor();
  std::vector<TCall> calls;
  std::unordered_map<uint64_t, std::shared_ptr<ITcpClientOutput>> waiting;
  {
    std::lock_guard<std::mutex> lock(Lock);
    calls.swap(Inbox);
    waiting.swap(Waiting);
  }
}

void TTcpSender::Post(TCall call) {
  {
    std::lock_guard<std::mutex> lock(Lock);
    if (Stopping)
      return;
    Undelivered.fetch_add(1, std::memory_order_relaxed);
    Inbox.push_back(std::move(call));
  }
  WakeEv.Signal();
}

void TTcpSender::Arm(uint64_t id, int fd, std::shared_ptr<ITcpClientOutput> client) {
  std::lock_guard<std::mutex> lock(Lock);
  if (Stopping)
    return;  // nobody would drain; and the client must not be kept alive from here
  Waiting[id] = std::move(client);
  Epoll.WatchOutputOnce(fd, id);
}

void TTcpSender::Disarm(uint64_t id, int fd) {
  std::shared_ptr<ITcpClientOutput> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(Lock);
  auto it = Waiting.find(id);
  if (it != Waiting.end()) {
    dropped = std::move(it->second);
    Waiting.erase(it);
  }
  Epoll.Forget(fd);
}

void TTcpSender::Execute() {
  std::array<uint64_t, TEpoll::kMaxReady> ready{};
  std::vector<TCall> calls;
  std::vector<std::shared_ptr<ITcpClientOutput>> drains;
  for (;;) {
    const int n = Epoll.Wait(ready, -1);
    if (n < 0)
      return;  // only with a broken epoll descriptor; Stop still ends the object
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(Lock);
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t key = ready[static_cast<size_t>(i)];
        if (key == kWakeKey) {
          woken = true;
          continue;
        }
        auto it = Waiting.find(key);
        if (it != Waiting.end()) {
          drains.push_back(std::move(it->second));
          Waiting.erase(it);
        }
      }
      if (woken) {
        // Cleared under the lock that Post queues under: a call posted after this wakes the
        // next wait.
        WakeEv.Clear();
        calls.swap(Inbox);
      }
      stop = Stopping;
    }
    // A client that cannot be served (no memory for its output) is skipped, not the others.
    for (auto& c : drains) {
      try {
        c->DrainOutput();
      } catch (...) {
      }
    }
    drains.clear();
    for (auto& call : calls) {
      WriteCall(call.Message, call.Clients, Writer);
      // Released: a dispatching thread that sees the count fall finds this call with each of
      // its clients (written, waiting or queued) before it adds its own.
      Undelivered.fetch_sub(1, std::memory_order_release);
    }
    calls.clear();
    if (stop)
      return;
  }
}

}  // namespace rv
