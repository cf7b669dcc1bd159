#include "server/TcpClientSet.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "server/Metrics.h"
#include "server/TcpDispatch.h"

namespace rv {

TTcpClientSet::TTcpClientSet(ICommandExecutor* executor, int32_t senders, bool batched)
    : DispatchWriter(batched), Executor(executor) {
  int32_t n = senders;
  if (n <= 0)
    n = std::clamp(static_cast<int32_t>(std::thread::hardware_concurrency() / 2), 1, 8);
  for (int32_t i = 0; i < n; ++i)
    Senders.push_back(std::make_unique<TTcpSender>(batched));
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

bool TTcpClientSet::EndAdmission(TTcpClientDispatcher& client, bool admit) {
  // A connection listed after the registry closed never runs, so a listed one that is admitted
  // here either gets calls or is among those the dispatcher's end has asked to stop.
  if (admit && !Clients.Closed()) {
    client.MarkAdmitted();
    ServerMetrics().TcpClients(1);
    return true;
  }
  // A refused client leaves the registry the dispatcher's end waits for, yet its thread still
  // reports its end: its way to the dispatcher is cut before the registry can be seen empty.
  client.DetachListener();
  std::shared_ptr<TTcpClientDispatcher> removed = Clients.Remove(&client);
  return false;
}

void TTcpClientSet::Remove(const TDispatchWorker* client) {
  // Released here, outside the registry's lock.
  std::shared_ptr<TTcpClientDispatcher> removed =
      Clients.Remove(static_cast<const TTcpClientDispatcher*>(client));
}

size_t TTcpClientSet::AdmittedCount() {
  size_t n = 0;
  Clients.ForEach([&n](TTcpClientDispatcher& c) { n += c.Admitted() ? 1 : 0; });
  return n;
}

size_t TTcpClientSet::AdmittingCount() {
  size_t n = 0;
  Clients.ForEach([&n](TTcpClientDispatcher& c) { n += c.Admitted() ? 0 : 1; });
  return n;
}

}  // namespace rv
