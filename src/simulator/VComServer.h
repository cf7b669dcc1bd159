#pragma once

// The simulator's network side: it accepts the TCP connections of the server's simulator
// adapters, answers their memory read requests from the simulated memory, hands their memory
// writes to it, and sends every simulated call to every connection.
//
// Ownership and threads:
// - TVComServer is the owner's handle (the owner thread: the simulator's window thread, or the
//   main thread of a headless simulator). It binds the listening socket and starts the server
//   thread, and its Stop asks every thread to end and waits until all have let go.
// - TVComServerThread accepts connections; one TVComClientThread serves each. Both free
//   themselves when they end. Neither ever points at the other or at the owner: everything they
//   share (the client list, the owner's mailbox) is held by std::shared_ptr, so a late thread
//   never touches freed memory, whatever the order of the ends.
// - Lock order: the connection registry's lock before a connection's outbox lock.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/CallPackets.h"
#include "common/WSock.h"
#include "platform/Clock.h"
#include "platform/ConnectionRegistry.h"
#include "platform/DetachableLink.h"
#include "platform/MessageQueue.h"
#include "platform/SharedOutbox.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace rv {

class TWSStreamSock;
class TVComClientThread;

// Messages posted to the owner of the simulated memory (see TSimMemoryModel):
// memory read: WParam = the requesting connection's id, LParam = the entry number, Payload =
// the TVComClientList to answer through (SendPacket); memory write: Payload = std::string, the
// written text (bytes 1..20 of the request up to a zero byte, blanks trimmed on both sides).
constexpr uint32_t kVComMsgMemoryRead = 0x0500;
constexpr uint32_t kVComMsgMemoryWrite = 0x0501;

// The owner's post box: its message target behind a link. The owner makes it for the target on
// its own thread and detaches it before the target goes; connection threads post through it
// from any thread (With), and a post made after the detach is dropped.
using TVComMailbox = TDetachableLink<TMessageTarget>;

// One connection as the list holds it: "address(port)", its id, and the responses waiting to be
// sent to it. Shared by the list and the connection's thread.
struct TVComConnection {
  // Responses waiting for one connection: as many as the link's buffer bound holds; a response
  // that finds them all waiting is dropped.
  static constexpr size_t kMaxWaitingResponses =
      TByteBuffer::kDefaultLimit / vcomlink::kResponseSize;

  TVComConnection(std::string name, uint64_t id)
      : Name(std::move(name)),
        Id(id),
        Outbox(kMaxWaitingResponses, TSharedOutbox::TWhenFull::DropMessage) {}

  const std::string Name;
  const uint64_t Id;
  TSharedOutbox Outbox;
};

// What the server thread, the connection threads and the owner share: the list of connections
// ("address(port)" and the serving thread, with a stable id per connection), the owner's
// mailbox, and the count of threads still running. Any thread.
class TVComClientList : public std::enable_shared_from_this<TVComClientList> {
 public:
  explicit TVComClientList(std::shared_ptr<TVComMailbox> mailbox);

  int32_t ClientCount();
  // "address(port)" of each connection, in the order they were accepted.
  std::vector<std::string> ClientNames();
  std::vector<uint64_t> ClientIds();
  // Queues a packet: with a target id, as the memory read answer to that connection if it is
  // still listed (false otherwise); with target 0, as an incoming call to every connection (one
  // response built once for all). False when a connection could not take it.
  bool SendPacket(uint64_t target, const TCallPacket& packet);
  // Asks every connection thread to end.
  void TerminateAll();

  // Stop of the whole server: the server thread leaves its loop, no connection is added any
  // more, and every connection thread is asked to end.
  void RequestStop();
  bool StopRequested();
  // Waits until every thread that used this list has ended (at most timeoutMs); true if so.
  bool WaitAllEnded(uint32_t timeoutMs);

  const std::shared_ptr<TVComMailbox>& Mailbox() const { return mailbox_; }
  // Signalled by RequestStop: the server thread's wake-up.
  TWakeEvent& StopEvent() { return stopEvent_; }

 private:
  friend class TVComServerThread;
  friend class TVComClientThread;
  // A connection is listed before its thread starts (so that its own removal always comes
  // after) and unlists itself as its thread goes; once the server stops, none is listed any more.
  void ThreadBegins();
  void ThreadEnds();

  std::shared_ptr<TVComMailbox> mailbox_;
  TConnectionRegistry<TVComConnection> connections_;
  std::atomic<uint64_t> nextId_{1};
  TWakeEvent stopEvent_;
  std::mutex liveMutex_;
  std::condition_variable liveCv_;
  int live_ = 0;
};

// Accepts connections on the listening socket (which it owns) until the list asks it to stop;
// each accepted connection gets a TVComClientThread. Frees itself; on its end every
// connection thread is asked to end.
class TVComServerThread : public TThread {
 public:
  // Listens with a backlog of 1 and starts the thread. Raises EWSockError.
  static void Run(std::shared_ptr<TVComClientList> clients, std::unique_ptr<TWSStreamSock> socket);
  ~TVComServerThread() override;

 protected:
  void Execute() override;
  void TerminateRequested() override;

 private:
  TVComServerThread(std::shared_ptr<TVComClientList> clients,
                    std::unique_ptr<TWSStreamSock> socket);
  void AcceptClient();

  std::shared_ptr<TVComClientList> clients_;
  std::unique_ptr<TWSStreamSock> socket_;
};

// Serves one connection: assembles 21-byte requests and posts them to the owner's mailbox,
// sends queued 32-byte responses (at once: queueing wakes the thread). Frees itself when the
// peer closes, on a socket error, or when asked to end.
class TVComClientThread : public TThread {
 public:
  // Requests of one connection posted to the owner and not yet handled there: at most this
  // many; further requests are dropped until the owner catches up. A simulator adapter keeps
  // at most one read outstanding and writes at the pace of its clients, so only a peer that
  // floods the simulator while its owner is busy loses any.
  static constexpr int kMaxPendingPosts = 64;

  ~TVComClientThread() override;

 protected:
  void Execute() override;
  void TerminateRequested() override;

 private:
  friend class TVComServerThread;
  TVComClientThread(std::shared_ptr<TVComClientList> clients,
                    std::shared_ptr<TVComConnection> connection,
                    std::unique_ptr<TWSStreamSock> socket);
  void HandleRequest(const uint8_t* request);
  void SendResponses();

  std::shared_ptr<TVComClientList> clients_;
  std::shared_ptr<TVComConnection> connection_;
  std::unique_ptr<TWSStreamSock> socket_;
  PSharedMessage sending_;    // the response being sent, taken from the outbox
  size_t sent_ = 0;           // bytes of it the socket has taken
  bool sendBlocked_ = false;  // the socket took nothing at the last try
  // Posts of this connection still queued at the owner; each post's payload gives its count
  // back when the owner has handled or dropped it, also after this thread has gone.
  std::shared_ptr<std::atomic<int>> pendingPosts_ = std::make_shared<std::atomic<int>>(0);
};

// The owner's handle on one simulator server. Owner thread only.
class TVComServer {
 public:
  // `mailbox` receives the memory requests (the simulated memory's, TSimMemoryModel::Mailbox()).
  explicit TVComServer(std::shared_ptr<TVComMailbox> mailbox);
  // Stops the server if it runs.
  ~TVComServer();
  TVComServer(const TVComServer&) = delete;
  TVComServer& operator=(const TVComServer&) = delete;

  // Binds to bindAddr (dotted text; empty = every local address) and port (0 = an ephemeral
  // port), listens and starts accepting. Raises EWSockError ("バインドできません" ...).
  void Start(const std::string& bindAddr, uint16_t port);
  // The same with a socket the owner has bound already (a dialog that binds on its OK).
  void Start(std::unique_ptr<TWSStreamSock> boundSocket);
  bool Running() const { return clients_ != nullptr; }
  // The bound address and port (the real port when 0 was asked for).
  const std::string& LocalAddr() const { return localAddr_; }
  int32_t LocalPort() const { return localPort_; }

  int32_t ClientCount();
  std::vector<std::string> ClientNames();
  // Sends a simulated incoming call to every connection: BuildCallPacket(number, when).
  void SendCall(const std::string& number, const TDateTime& when);
  // The list shared with the threads (null while stopped).
  std::shared_ptr<TVComClientList> Clients() const { return clients_; }

  // Asks the server thread and every connection thread to end and waits up to timeoutMs until
  // all have ended; true if they did. The server can be started again afterwards.
  bool Stop(uint32_t timeoutMs = 5000);

 private:
  TWSLibrary wsLibrary_;  // socket library kept started while the handle lives
  std::shared_ptr<TVComMailbox> mailbox_;
  std::shared_ptr<TVComClientList> clients_;
  std::string localAddr_;
  int32_t localPort_ = -1;
};

}  // namespace rv
