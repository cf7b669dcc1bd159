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
#include "platform/SendBatch.h"
#include "platform/SharedOutbox.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace rv {

// What the threads that write calls to a TCP client may ask of it: the client orders these
// writes with its own answers (its output lock), so none interleave and calls keep their order.
// Called from the dispatching thread and from the client's sender thread.
//
// A call comes in two halves, so that one thread can write it to many clients with one batch
// of sends. `message` is the call's event message, built once for all clients.
class ITcpClientOutput {
 public:
  // Queues the call behind what waits for the socket (or drops it when the backlog is full)
  // and answers false; or, when nothing waits, answers true with the socket's descriptor in
  // `fd`: the caller then sends the whole message there and must report what the socket took
  // with EndEvent. Until then nothing else is written to the socket, and it stays open.
  virtual bool BeginEvent(const PSharedMessage& message, int& fd) = 0;
  // `result`: the bytes the socket took, or the negated errno of a failed send. False when the
  // call did not count as written (a failed send, or a client that ended meanwhile).
  virtual bool EndEvent(const PSharedMessage& message, ssize_t result) noexcept = 0;
  // The trace lines of a call written after BeginEvent, once every client of the batch has had
  // its EndEvent (a line may wait for the log, and a client's end waits for its EndEvent).
  // Only while trace lines are written.
  virtual void TraceEvent(ssize_t result) noexcept = 0;
  // The socket takes more: what waits for it, then the queued calls.
  virtual void DrainOutput() = 0;

 protected:
  ~ITcpClientOutput() = default;
};

// What one thread keeps for writing calls: its batch of sends and the lists of one call, kept
// from call to call so that a call allocates nothing once they have grown.
struct TCallWriter {
  explicit TCallWriter(bool batched = true) : Batch(batched) {}
  TSendBatch Batch;
  std::vector<TSendBatch::TItem> Items;
  std::vector<ITcpClientOutput*> Targets;
};

// Writes one call to each of `clients`: queued with those that have output waiting, sent to
// the others with one batch. A client whose output cannot take it (no memory) is skipped, not
// the others.
void WriteCall(const PSharedMessage& message,
               const std::vector<std::shared_ptr<ITcpClientOutput>>& clients,
               TCallWriter& writer) noexcept;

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

  // Throws EWSockError when the system gives no epoll instance. `batched` false: one plain send
  // per client (TSendBatch).
  explicit TTcpSender(bool batched = true);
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
  TCallWriter Writer;  // the sender's thread only
  std::mutex Lock;     // guards Inbox, Waiting and Stopping
  std::vector<TCall> Inbox;
  // Calls posted and not yet handed to all of their clients (calls dropped at the stop stay
  // counted: nothing is delivered any more then).
  std::atomic<size_t> Undelivered{0};
  std::unordered_map<uint64_t, std::shared_ptr<ITcpClientOutput>> Waiting;
  bool Stopping = false;
};

}  // namespace rv
