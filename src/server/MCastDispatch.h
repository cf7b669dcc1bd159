#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/CallPackets.h"
#include "common/NumberDisplayData.h"
#include "common/RingvaneEnv.h"
#include "server/DispatcherThread.h"

namespace rv {

class TMulticastSock;

// ---- The multicast dispatcher ----

// The values of [Dispatch.Multicast], defaults from its rows.
struct TMCastDispatcherConfig {
  // Interface address or host name; empty = automatic.
  std::string BindAddr{KeyDefaultText(kMulticastKeys, "bindAddr")};
  uint16_t BindPort = KeyDefault(kMulticastKeys, "bindPort");
  std::string MCastAddr{KeyDefaultText(kMulticastKeys, "mcastAddr")};
  uint16_t MCastPort = KeyDefault(kMulticastKeys, "mcastPort");
  int32_t Ttl = KeyDefault(kMulticastKeys, "ttl");
  int32_t Backlog = KeyDefault(kMulticastKeys, "backlog");
};

TMCastDispatcherConfig MCastDispatcherConfigOf(const TDispMulticastEnv& env);

class TMCastDispatcher;

// Resolves the bind address, opens and joins the multicast socket and starts the dispatcher.
// Throws with the message the hub logs (" をアドレスに変換できません。", or the socket's error).
std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener* listener,
                                                        const TMCastDispatcherConfig& config);

// Sends one datagram per queued call to the group. Threads: its own (the only user of the
// socket); Dispatch from adapter threads. Sleeps until a queued call, a writable socket for the
// call in hand, or a stop request; calls still queued at the stop are dropped unsent.
class TMCastDispatcher final : public TDispatcherThread {
 public:
  ~TMCastDispatcher() override;

  std::string LogPrefix() const override { return "(Multicast) "; }

 private:
  friend std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener*,
                                                                 const TMCastDispatcherConfig&);
  TMCastDispatcher(IDispatcherEventListener* listener, std::unique_ptr<TMulticastSock> sock,
                   int32_t backlog);

  void Execute() override;
  void ReleaseResources() noexcept override;

  std::unique_ptr<TMulticastSock> Sock;
};

}  // namespace rv
