#pragma once

// The relay's side towards its own clients: a listen thread that accepts them and one thread per
// client that sends it the relay messages queued in its outbox.
//
// Threads and locks. The listen thread (owned by whoever created it) accepts connections and
// starts one client thread each. A client thread disposes of itself when it ends. What the
// threads share (the client list, each client's outbox) lives in reference-counted state, so a
// client thread that outlives its listen thread never touches freed memory.
// - The client registry's lock guards the client list; the broadcast, adding and removing
//   clients take it.
// - Each outbox has its own lock; the broadcast takes it inside the registry's lock, a client
//   thread takes it alone and never holds it while taking the registry's lock.
//
// Log lines. Every thread reports through the TProxyLogFn it was given, on its own thread; that
// function must hand the line on without waiting for any other thread (the owner waits for these
// threads at shutdown).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/WSStreamSock.h"
#include "platform/ConnectionRegistry.h"
#include "platform/SharedOutbox.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace rv {

using TProxyLogFn = std::function<void(const std::string& line)>;

// What the listen thread and its client threads share: the log, the outbox bound and the
// registry of the clients' outboxes (a client is listed from before its thread starts until its
// connection has closed).
struct TProxyClientList {
  TProxyClientList(TProxyLogFn log, size_t outboxLimit)
      : Log(std::move(log)), OutboxLimit(outboxLimit) {}

  const TProxyLogFn Log;
  const size_t OutboxLimit;
  TConnectionRegistry<TSharedOutbox> Clients;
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
  TProxyClientThread(std::shared_ptr<TProxyClientList> list, std::shared_ptr<TSharedOutbox> outbox,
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
  std::shared_ptr<TSharedOutbox> Outbox;
  std::unique_ptr<TWSStreamSock> Socket;
  std::string Prefix;  // "[address (port)] "
};

}  // namespace rv
