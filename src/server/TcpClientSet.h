#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ConnectionRegistry.h"
#include "platform/DetachableLink.h"
#include "server/TcpSender.h"

namespace rv {

class ICommandExecutor;
class TDispatchWorker;
class TTcpClientDispatcher;

// The shared part of a TCP dispatcher and its clients: the registry of connections, the sender
// threads and the executor slot. Held by shared_ptr by all of them, so a client that ends after
// the dispatcher touches nothing freed.
struct TTcpClientSet {
  // Where a new client's calls are written from: its sender and its key there.
  struct TPlace {
    size_t SenderIndex = 0;
    uint64_t Id = 0;
  };

  // How many clients a sender takes before the next sender is used: few clients cost one wake-up
  // per call, many are spread over all senders. The first sender's share, while within this, is
  // written by the dispatching thread itself: a sender thread woken for a call costs as much
  // processor time as a few dozen sends, and this many sends still leave in well under a
  // millisecond.
  static constexpr size_t kClientsBeforeSpreading = 128;

  // `senders` 0: one per two processors, 1 to 8. `batched` false: one plain send per client.
  TTcpClientSet(ICommandExecutor* executor, int32_t senders, bool batched = true);
  ~TTcpClientSet();
  TTcpClientSet(const TTcpClientSet&) = delete;
  TTcpClientSet& operator=(const TTcpClientSet&) = delete;

  void StartSenders();
  void StopSenders() noexcept;

  // Gives a new client its sender and its key; Leave gives the place back at its end.
  TPlace Enlist();
  void Leave(const TPlace& place, int fd);

  // The client filter's answer for `client`: admitted (it gets calls and is listed by CLLIST
  // from now on), or, when refused or when the dispatcher is ending, unlisted. False when it
  // was not admitted.
  bool EndAdmission(TTcpClientDispatcher& client, bool admit);
  void Remove(const TDispatchWorker* client);

  // Clients admitted, and connections still waiting for the client filter (both count toward
  // the limit).
  size_t AdmittedCount();
  size_t AdmittingCount();

  std::vector<std::unique_ptr<TTcpSender>> Senders;
  std::atomic<uint64_t> NextId{1};
  std::mutex DispatchLock;     // held by Dispatch from its list of clients to its last hand-over
  TCallWriter DispatchWriter;  // what Dispatch writes with itself, under DispatchLock

  // The clients' way to the hub's commands; detached when the dispatcher ends.
  TDetachableLink<ICommandExecutor> Executor;

  // Every connection from its accept to its end, in the order of connection: those still asking
  // the client filter as well as the admitted ones (TTcpClientDispatcher::Admitted). Closed
  // (TerminateAll) when the dispatcher ends: nobody is admitted any more.
  TConnectionRegistry<TTcpClientDispatcher> Clients;
};

}  // namespace rv
