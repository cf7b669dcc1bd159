#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DetachableLink.h"
#include "server/TcpSender.h"

namespace rv {

class ICommandExecutor;
class TDispatchWorker;
class TTcpClientDispatcher;

// The shared part of a TCP dispatcher and its clients: the client list, its lock, the sender
// threads and the executor slot. Held by shared_ptr by all of them, so a client that ends after
// the dispatcher touches nothing freed.
struct TTcpClientSet {
  struct TEntry {
    std::string Line;
    std::shared_ptr<TTcpClientDispatcher> Client;
  };
  // Where a new client's calls are written from: its sender and its key there.
  struct TPlace {
    size_t SenderIndex = 0;
    uint64_t Id = 0;
  };

  // How many clients a sender takes before the next sender is used: few clients cost one wake-up
  // per call, many are spread over all senders.
  static constexpr size_t kClientsBeforeSpreading = 32;

  // `senders` 0: one per two processors, 1 to 8.
  TTcpClientSet(ICommandExecutor* executor, int32_t senders);
  ~TTcpClientSet();
  TTcpClientSet(const TTcpClientSet&) = delete;
  TTcpClientSet& operator=(const TTcpClientSet&) = delete;

  void StartSenders();
  void StopSenders() noexcept;

  // Gives a new client its sender and its key; Leave gives the place back at its end.
  TPlace Enlist();
  void Leave(const TPlace& place, int fd);

  std::vector<std::unique_ptr<TTcpSender>> Senders;
  std::atomic<uint64_t> NextId{1};
  std::mutex DispatchLock;  // held by Dispatch from its list of clients to its last hand-over

  // The clients' way to the hub's commands; detached when the dispatcher ends. Never hold Lock
  // while passing it.
  TDetachableLink<ICommandExecutor> Executor;

  std::mutex Lock;  // guards everything below
  std::condition_variable Emptied;
  std::vector<TEntry> Clients;
  // Connections whose client filter has not answered yet; they count toward the limit.
  std::vector<std::shared_ptr<TTcpClientDispatcher>> Admitting;
  bool Stopping = false;  // nobody is admitted any more

  size_t CountLocked() const { return Clients.size() + Admitting.size(); }

  // Takes `client` out of the waiting list; with `admit`, into the client list (under the one
  // lock, so the limit never sees it twice or not at all). False when it was not admitted.
  bool EndAdmission(const TTcpClientDispatcher* client, bool admit);
  void Remove(const TDispatchWorker* client);
};

}  // namespace rv
