#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Epoll.h"
#include "platform/SharedOutbox.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace rv {

// What the threads that write calls to a TCP client may ask of it: the client orders these
// writes with its own answers (its output lock), so none interleave and calls keep their order.
// Called from the dispatching thread and from the client's sender thread.
class ITcpClientOutput {
 public:
  // One call: written at once when nothing waits for the socket, else queued behind what does.
  // `message` is the call's event message, built once for all clients.
  virtual void DeliverEvent(const PSharedMessage& message) = 0;
  // The socket takes more: what waits for it, then the queued calls.
  virtual void DrainOutput() = 0;

 protected:
  ~ITcpClientOutput() = default;
};

// Writes each call to the sockets of its share of the clients, and drains a client's waiting
// output once its socket can take more (epoll, one shot per request). Two descriptors whatever
// the number of clients: its epoll instance and its wake event.
//
// Owned by the client set, which waits for it (TThread::Start). Its thread is started with the
// dispatcher and ended by Stop, which the dispatcher calls when it ends (after its clients have
// ended or been left behind); a client that outlives that still finds the object, but nobody
// drains for it any more.
class TTcpSender final : public TThread {
 public:
  // One call on its way to the clients of this sender: its event message (built once for all of
  // them) and the clients that were connected when it was dispatched.
  struct TCall {
    PSharedMessage Message;
    std::vector<std::shared_ptr<ITcpClientOutput>> Clients;
  };

  // Throws EWSockError when the system gives no epoll instance.
  TTcpSender();
  ~TTcpSender() override;

  // Any thread but the sender's own; waits for the thread to end and drops what it had not
  // handed out. Again, or before Start: nothing more.
  void Stop() noexcept;

  // Any thread.
  void Post(TCall call);

  // True when every call posted so far has been handed to all of its clients. The dispatching
  // thread, which alone posts, asks it before it writes a call itself to clients of this sender:
  // a call written there while an earlier one still waits here would overtake it.
  bool AllDelivered() const { return Undelivered.load(std::memory_order_acquire) == 0; }

  // The client's output lock held: drain `client` once socket `fd` can take more.
  void Arm(uint64_t id, int fd, std::shared_ptr<ITcpClientOutput> client);
  // At the client's end, before its socket closes.
  void Disarm(uint64_t id, int fd);

  // Clients given to this sender and not ended yet (to spread new ones).
  std::atomic<size_t> Load{0};

 private:
  static constexpr uint64_t kWakeKey = 0;  // client ids start at 1

  void Execute() override;
  void TerminateRequested() override;

  TEpoll Epoll;
  TWakeEvent WakeEv;
  std::mutex Lock;  // guards Inbox, Waiting and Stopping
  std::vector<TCall> Inbox;
  // Calls posted and not yet handed to all of their clients (calls dropped at the stop stay
  // counted: nothing is delivered any more then).
  std::atomic<size_t> Undelivered{0};
  std::unordered_map<uint64_t, std::shared_ptr<ITcpClientOutput>> Waiting;
  bool Stopping = false;
};

}  // namespace rv
