#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "server/AmiMessage.h"
#include "server/NDANetwork.h"

namespace rv {

// Asterisk (and FreePBX) as a call source: a TCP connection to the manager interface
// (kDefaultPort unless the port name gives one), logged in with the entry's user and secret.
// A channel that starts ringing and matches the entry's pattern (AmiRingingCall) is a call,
// once per call however many of its channels ring, with the caller's number and the caller-ID
// name as the record's line name. A refused login fails the Open with the manager's own message.
// The secret goes to the manager only; no text of the adapter holds it.
//
// Threads: those of TNDANetwork. SetLogin before Open; the reader and the calls seen belong to
// the opening thread during the login, then to the read thread.
class TNDAAsterisk final : public TNDANetwork {
 public:
  static constexpr uint16_t kDefaultPort = 5038;
  // Calls remembered so that a call whose channels ring one after the other counts once.
  static constexpr size_t kRememberedCalls = 64;

  TNDAAsterisk(int32_t index, INDAEventListener* listener, IClock& clock = SystemClock());
  ~TNDAAsterisk() override;

  void SetLogin(const std::string& user, const std::string& secret, const std::string& match);

 protected:
  void Begin(TNetSession& session) override;
  void Received(std::string_view bytes) override;

 private:
  void HandleMessage(const TAmiMessage& message);

  std::mutex loginMutex_;  // guards the three below
  std::string user_;
  std::string secret_;
  std::string match_;

  std::string matchInUse_;  // match_ as the current session took it
  TAmiReader reader_;
  std::deque<std::string> recentCalls_;
  // The login's answer, while Begin waits for it.
  bool answered_ = false;
  bool accepted_ = false;
  std::string answer_;
};

// The login action for `user` and `secret` (line ends and other control characters left out, so
// that neither can add a line of its own).
std::string AmiLoginAction(std::string_view user, std::string_view secret);

}  // namespace rv
