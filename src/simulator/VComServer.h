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
// - Lock order: the client list's lock before a client's response lock.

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
#include "platform/DetachableLink.h"
#include "platform/MessageQueue.h"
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
  // still listed (false otherwise); with target 0, as an incoming call to every connection.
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
  struct TLine {
    std::string Name;
    TVComClientThread* Thread;  // valid while listed: a thread unlists itself before it goes
    uint64_t Id;
  };
  // Lists a connection thread before it starts (so its own removal always comes after);
  // 0 when the server is stopping.
  uint64_t AddClient(TVComClientThread* thread, std::string name);
  void RemoveClient(TVComClientThread* thread);
  void ThreadBegins();
  void ThreadEnds();

  std::shared_ptr<TVComMailbox> mailbox_;
  std::mutex clientsLock_;  // guards lines_, nextId_, stopping_
  std::vector<TLine> lines_;
  uint64_t nextId_ = 1;
  bool stopping_ = false;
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

  // Under the client list's lock (the list calls it): appends '*' (incoming call) or 'M'
  // (memory answer) and the packet, and wakes the thread. False when the buffer is full.
  bool QueueResponse(uint8_t kind, const TCallPacket& packet);

 protected:
  void Execute() override;
  void TerminateRequested() override;

 private:
  friend class TVComServerThread;
  TVComClientThread(std::shared_ptr<TVComClientList> clients,
                    std::unique_ptr<TWSStreamSock> socket);
  void HandleRequest(const uint8_t* request);
  void SendResponses();

  std::shared_ptr<TVComClientList> clients_;
  std::unique_ptr<TWSStreamSock> socket_;
  uint64_t id_ = 0;
  std::mutex responseLock_;  // guards responses_
  TByteBuffer responses_;    // waiting to be sent
  std::vector<uint8_t> sendBuffer_;
  bool sendBlocked_ = false;  // the socket took nothing at the last try
  TWakeEvent wake_;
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
