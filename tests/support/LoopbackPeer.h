#pragma once

// A TCP service on 127.0.0.1 played by the test: the router's call monitor or the telephone
// system's manager interface that a network call source connects to. One connection at a time;
// a second one waits until the first is dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rv::test {

class TLoopbackPeer {
 public:
  // Called with everything the current connection has sent so far, each time more arrives; what
  // it answers is sent back (empty: nothing) and `consumed` bytes are taken off the front.
  using TResponder = std::function<std::string(const std::string& received, size_t& consumed)>;

  // Listens at once; port 0 takes an ephemeral port, a given one starts "the same service" again.
  explicit TLoopbackPeer(uint16_t port = 0);
  // Drops the connection, stops listening and ends the peer's thread.
  ~TLoopbackPeer();
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  uint16_t Port() const;
  // Sent to every connection as soon as it is accepted (a banner).
  void SetGreeting(const std::string& text);
  void SetResponder(TResponder responder);

  // Waits until `count` connections were accepted since the start (the tests' bound).
  bool WaitAccepted(int count);
  int Accepted();
  // Sends to the current connection; false without one.
  bool Send(const std::string& bytes);
  // Ends the current connection (the peer closes it); the next one is accepted.
  void Drop();
  // Waits until the current connection was closed by the other side.
  bool WaitPeerClosed();
  // Everything the connections have sent, in order.
  std::string AllReceived();

 private:
  struct TState;
  std::shared_ptr<TState> state_;
};

// The manager interface's side of a login: each message the peer receives is a login answered as
// one; it is accepted for `user` with `secret`, refused ("Authentication failed") otherwise.
// Counts the logins in `logins` when given. Set the banner with SetGreeting.
inline constexpr const char* kAmiBanner = "Asterisk Call Manager/5.0.2\r\n";
TLoopbackPeer::TResponder AmiLoginResponder(std::string user, std::string secret,
                                            std::atomic<int>* logins = nullptr);

}  // namespace rv::test
