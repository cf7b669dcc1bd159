#include "server/TcpClientSet.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "server/TcpDispatch.h"

namespace rv {

TTcpClientSet::TTcpClientSet(ICommandExecutor* executor, int32_t senders) : Executor(executor) {
  int32_t n = senders;
  if (n <= 0)
    n = std::clamp(static_cast<int32_t>(std::thread::hardware_concurrency() / 2), 1, 8);
  for (int32_t i = 0; i < n; ++i)
    Senders.push_back(std::make_unique<TTcpSender>());
}

TTcpClientSet::~TTcpClientSet() {
  StopSenders();
}

void TTcpClientSet::StartSenders() {
  for (auto& s : Senders)
    s->Start();
}

void TTcpClientSet::StopSenders() noexcept {
  for (auto& s : Senders)
    s->Stop();
}

TTcpClientSet::TPlace TTcpClientSet::Enlist() {
  size_t pick = 0;
  for (size_t i = 0; i < Senders.size(); ++i) {
    const size_t load = Senders[i]->Load.load();
    if (load < kClientsBeforeSpreading) {
      pick = i;
      break;
    }
    if (load < Senders[pick]->Load.load())
      pick = i;
  }
  ++Senders[pick]->Load;
  return {pick, NextId++};
}

void TTcpClientSet::Leave(const TPlace& place, int fd) {
  TTcpSender& sender = *Senders[place.SenderIndex];
  sender.Disarm(place.Id, fd);
  --sender.Load;
}

bool TTcpClientSet::EndAdmission(const TTcpClientDispatcher* client, bool admit) {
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
  // A refused client is on no list the dispatcher's end waits for, yet its thread still
  // reports its end: its way to the dispatcher is cut before the lists can be seen empty.
  if (waiting)
    waiting->DetachListener();
  if (CountLocked() == 0)
    Emptied.notify_all();
  return false;
}

void TTcpClientSet::Remove(const TDispatchWorker* client) {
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

}  // namespace rv
