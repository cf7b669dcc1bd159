/*
 * Plays a one-connection TCP service on a thread of its own, which does all the accepting,
 * receiving, sending and closing of connections. The test's calls only change the shared TState
 * under its mutex, and Send, Drop and the destructor then write to an eventfd to wake the thread
 * from poll. The thread reports back through the condition variable Changed, on which the waiting
 * calls block. A responder, such as the login one at the end, turns received bytes into an answer
 * on that same thread.
 */
#include "support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/Wait.h"

namespace rv::test {

struct TLoopbackPeer::TState {
  std::mutex Mutex;  // guards everything but the descriptors the thread alone uses
  std::condition_variable Changed;
  int Listener = -1;
  int Wake = -1;  // eventfd: a drop, a send, or the end
  int Connection = -1;
  uint16_t Port = 0;
  std::string Greeting;
  TResponder Responder;
  std::string Pending;   // what the current connection sent and the responder has not consumed
  std::string Received;  // everything
  std::string Outbox;    // what the test asked to send
  bool DropAsked = false;
  bool Stop = false;
  // Set when the other side ends the connection, not by Drop, and stays true until the next
  // accept.
  bool PeerClosed = false;
  int Accepted = 0;
  std::thread Thread;

  void Signal() {
    const uint64_t one = 1;
    (void)!::write(Wake, &one, sizeof(one));
  }

  // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
  // connection into an error return instead of a SIGPIPE that would end the test process; the rest
  // is then dropped silently.
  static void SendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      at += static_cast<size_t>(n);
    }
  }

  // Called with Mutex held. Clearing Pending keeps half a message from running into the next
  // connection's first bytes; Received is kept.
  void CloseConnection() {
    if (Connection >= 0)
      ::close(Connection);
    Connection = -1;
    Pending.clear();
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{Wake, POLLIN, 0}, {-1, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(Mutex);
        // The listener is polled only while there is no connection, so a second client stays in
        // the listen queue. Only this thread changes Connection, so the descriptor chosen here is
        // still the current one after the poll.
        fds[1].fd = Connection >= 0 ? Connection : Listener;
      }
      if (::poll(fds, 2, -1) < 0)
        continue;
      std::unique_lock<std::mutex> lock(Mutex);
      // One read resets the eventfd's counter, so several signals can arrive as a single wake.
      // That is why Stop, Outbox and DropAsked are all checked below on each pass.
      if (fds[0].revents) {
        uint64_t n;
        (void)!::read(Wake, &n, sizeof(n));
      }
      if (Stop) {
        CloseConnection();
        return;
      }
      // What was sent before a drop goes out before it; nothing is kept for the next connection.
      if (!Outbox.empty() && Connection >= 0)
        SendAll(Connection, Outbox);
      Outbox.clear();
      if (DropAsked) {
        DropAsked = false;
        CloseConnection();
        Changed.notify_all();
        // The poll result may belong to the descriptor just closed, so poll again.
        continue;
      }
      if (!fds[1].revents)
        continue;
      if (Connection < 0) {
        const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          continue;
        Connection = fd;
        PeerClosed = false;
        ++Accepted;
        if (!Greeting.empty())
          SendAll(fd, Greeting);
        Changed.notify_all();
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(Connection, buffer, sizeof(buffer), 0);
      // Zero is an orderly close and a negative result an error; both count as closed by the other
      // side.
      if (n <= 0) {
        CloseConnection();
        PeerClosed = true;
        Changed.notify_all();
        continue;
      }
      Received.append(buffer, static_cast<size_t>(n));
      Pending.append(buffer, static_cast<size_t>(n));
      // The responder runs with Mutex held, so it must not call the peer's own methods: they would
      // lock the same mutex again. Bytes it does not consume stay in front of what arrives next.
      if (Responder) {
        size_t consumed = 0;
        const std::string answer = Responder(Pending, consumed);
        Pending.erase(0, std::min(consumed, Pending.size()));
        if (!answer.empty())
          SendAll(Connection, answer);
      }
      Changed.notify_all();
    }
  }
};

TLoopbackPeer::TLoopbackPeer(uint16_t port) : state_(std::make_shared<TState>()) {
  TState& s = *state_;
  s.Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(s.Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(s.Listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(s.Listener, 4) != 0) {
    ::close(s.Listener);
    throw std::runtime_error("loopback peer: cannot listen");
  }
  // With port 0 the kernel picked the port, so the real one is read back.
  socklen_t len = sizeof(a);
  ::getsockname(s.Listener, reinterpret_cast<sockaddr*>(&a), &len);
  s.Port = ntohs(a.sin_port);
  s.Wake = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since the thread polls Listener and Wake from its first pass. The reference to
  // the state stays valid because the destructor joins the thread.
  s.Thread = std::thread([&s] { s.Run(); });
}

TLoopbackPeer::~TLoopbackPeer() {
  {
    std::lock_guard<std::mutex> lock(state_->Mutex);
    state_->Stop = true;
  }
  state_->Signal();
  // The thread must be gone before the descriptors it polls are closed.
  state_->Thread.join();
  ::close(state_->Listener);
  ::close(state_->Wake);
}

// Needs no lock: the port is written only before the thread starts.
uint16_t TLoopbackPeer::Port() const {
  return state_->Port;
}

void TLoopbackPeer::SetGreeting(const std::string& text) {
  std::lock_guard<std::mutex> lock(state_->Mutex);
  state_->Greeting = text;
}

void TLoopbackPeer::SetResponder(TResponder responder) {
  std::lock_guard<std::mutex> lock(state_->Mutex);
  state_->Responder = std::move(responder);
}

// Accepted is a running total, so a count of 2 means the second connection since the start, and
// returns at once if that has already come.
bool TLoopbackPeer::WaitAccepted(int count) {
  std::unique_lock<std::mutex> lock(state_->Mutex);
  if (state_->Changed.wait_for(lock, kWaitBound, [&] { return state_->Accepted >= count; }))
    return true;
  ReportWaitRanOut("a connection to the loopback peer");
  return false;
}

int TLoopbackPeer::Accepted() {
  std::lock_guard<std::mutex> lock(state_->Mutex);
  return state_->Accepted;
}

bool TLoopbackPeer::Send(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(state_->Mutex);
    if (state_->Connection < 0)
      return false;
    // True means queued: the thread does the sending after the wake.
    state_->Outbox += bytes;
  }
  state_->Signal();
  return true;
}

void TLoopbackPeer::Drop() {
  std::unique_lock<std::mutex> lock(state_->Mutex);
  state_->DropAsked = true;
  state_->Signal();
  // The thread cannot act on the request until this wait releases the mutex. It clears DropAsked
  // even when there is no connection, so the wait ends then too.
  state_->Changed.wait_for(lock, kWaitBound, [&] { return !state_->DropAsked; });
}

bool TLoopbackPeer::WaitPeerClosed() {
  std::unique_lock<std::mutex> lock(state_->Mutex);
  if (state_->Changed.wait_for(lock, kWaitBound, [&] { return state_->PeerClosed; }))
    return true;
  ReportWaitRanOut("the loopback peer's connection to close");
  return false;
}

std::string TLoopbackPeer::AllReceived() {
  std::lock_guard<std::mutex> lock(state_->Mutex);
  return state_->Received;
}

TLoopbackPeer::TResponder AmiLoginResponder(std::string user, std::string secret,
                                            std::atomic<int>* logins) {
  return [user, secret, logins](const std::string& received, size_t& consumed) -> std::string {
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos)
      return {};
    // For "Action: Login\r\n\r\n", end is 13: 17 bytes are consumed and action keeps the first 15,
    // so the last header still has its line ending for the search below.
    consumed = end + 4;
    const std::string action = received.substr(0, end + 2);
    if (logins)
      ++*logins;
    // Matching through the line ending keeps the user "bob" from being found in "Username: bobby".
    const bool ok = action.find("Username: " + user + "\r\n") != std::string::npos &&
                    action.find("Secret: " + secret + "\r\n") != std::string::npos;
    return std::string("Response: ") + (ok ? "Success" : "Error") +
           "\r\nActionID: ringvane-login\r\nMessage: " +
           (ok ? "Authentication accepted" : "Authentication failed") + "\r\n\r\n";
  };
}

}  // namespace rv::test
