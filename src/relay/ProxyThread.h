#pragma once

// The relay's side towards its own clients: a listen thread that accepts them and one thread per
// client that sends it the relay messages queued in its outbox.
//
// Threads and locks. The listen thread (owned by whoever created it) accepts connections and
// starts one client thread each. A client thread disposes of itself when it ends. What the
// threads share (the client list, each client's outbox) lives in reference-counted state, so a
// client thread that outlives its listen thread never touches freed memory.
// - The list lock guards the client list; the broadcast, adding and removing clients take it.
// - Each outbox has its own lock; the broadcast takes it inside the list lock, a client thread
//   takes it alone and never holds it while taking the list lock.
//
// Log lines. Every thread reports through the TProxyLogFn it was given, on its own thread; that
// function must hand the line on without waiting for any other thread (the owner waits for these
// threads at shutdown).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/WSStreamSock.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace rv {

using TProxyLogFn = std::function<void(const std::string& line)>;

// One relay message, shared by the outboxes of every client it is queued for.
using PRelayMessage = std::shared_ptr<const std::string>;

// The outbox of one client: the messages waiting to be sent, oldest first, and the requests the
// client thread acts on. The broadcast (any thread) fills it; the client thread empties it.
class TProxyOutbox {
 public:
  explicit TProxyOutbox(size_t limit) : Limit(limit) {}

  // Queues a message and wakes the client thread. A client that has `Limit` messages waiting
  // already is not sent more: its outbox is emptied and the client thread drops the connection.
  // Any thread.
  void Append(const PRelayMessage& message);
  // The oldest message, or null when none waits. Client thread.
  PRelayMessage TakeOldest();
  // Asks the client thread to end. Any thread.
  void RequestStop();
  bool StopRequested() const;
  bool Overflowed() const;
  size_t Count() const;

  // Signalled for a new message, an overflow or a stop request; cleared by the client thread.
  TWakeEvent Wake;

 private:
  mutable std::mutex Lock;
  std::deque<PRelayMessage> Messages;
  const size_t Limit;
  bool Stop = false;
  bool FOverflowed = false;
};

// What the listen thread and its client threads share.
struct TProxyClientList {
  TProxyClientList(TProxyLogFn log, size_t outboxLimit)
      : Log(std::move(log)), OutboxLimit(outboxLimit) {}

  const TProxyLogFn Log;
  const size_t OutboxLimit;

  std::mutex Lock;  // guards Clients
  std::condition_variable Emptied;
  std::vector<std::shared_ptr<TProxyOutbox>> Clients;

  void Remove(const TProxyOutbox* outbox);
};

// The listen thread. Owner: the relay, which starts it once and destroys it. Destruction stops
// the listen thread, asks every client thread to end and waits for the client list to empty, at
// most 5000 ms; a client thread still running then finishes on its own without touching the
// listen thread.
class TProxyListenThread : public TThread {
 public:
  static constexpr size_t kDefaultOutboxLimit = 256;
  static constexpr uint32_t kClientEndWaitMs = 5000;

  // `listenSocket` is bound and listening.
  TProxyListenThread(std::unique_ptr<TWSStreamSock> listenSocket, TProxyLogFn log,
                     size_t outboxLimit = kDefaultOutboxLimit);
  ~TProxyListenThread() override;

  // Queues `message` in the outbox of every client connected now. Any thread.
  void Broadcast(const std::string& message);
  // Starts a client thread for a connected descriptor (taken over) and adds it to the list.
  // The listen thread calls it for each accepted connection. Any thread.
  void AddClient(TSocketHandle handle, const std::string& peerAddr, int32_t peerPort);

  size_t ClientCount() const;
  const std::shared_ptr<TProxyClientList>& Clients() const { return List; }

 protected:
  void Execute() override;
  void TerminateRequested() override { Wake.Signal(); }

 private:
  std::unique_ptr<TWSStreamSock> ListenSocket;
  std::shared_ptr<TProxyClientList> List;
  TWakeEvent Wake;
};

// The thread of one client connection; frees itself when it ends. It sleeps until the client
// sends something (read and discarded), a message waits in its outbox, the socket takes more of
// a message half sent, or it is asked to stop.
class TProxyClientThread : public TThread {
 public:
  TProxyClientThread(std::shared_ptr<TProxyClientList> list, std::shared_ptr<TProxyOutbox> outbox,
                     TSocketHandle handle, const std::string& peerAddr, int32_t peerPort);
  ~TProxyClientThread() override;

 protected:
  void Execute() override;
  // Removes the client from the list: the last thing done with the shared state.
  void DoTerminate() override;
  void TerminateRequested() override { Outbox->RequestStop(); }

 private:
  void Log(const std::string& text) const;
  void Relay();

  std::shared_ptr<TProxyClientList> List;
  std::shared_ptr<TProxyOutbox> Outbox;
  std::unique_ptr<TWSStreamSock> Socket;
  std::string Prefix;  // "[address (port)] "
};

}  // namespace rv
