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

class TMCastDispatcher;

// Resolves the bind address of [Dispatch.Multicast], opens and joins the multicast socket and
// starts the dispatcher (its enabled switch is not looked at). Throws with the message the hub
// logs (" をアドレスに変換できません。", or the socket's error).
std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener* listener,
                                                        const TDispMulticastEnv& settings);

// Sends one datagram per queued call to the group. Threads: its own (the only user of the
// socket); Dispatch from adapter threads. Sleeps until a queued call, a writable socket for the
// call in hand, or a stop request; calls still queued at the stop are dropped unsent.
class TMCastDispatcher final : public TDispatcherThread {
 public:
  ~TMCastDispatcher() override;

  std::string LogPrefix() const override { return "(Multicast) "; }

 private:
  friend std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener*,
                                                                 const TDispMulticastEnv&);
  TMCastDispatcher(IDispatcherEventListener* listener, std::unique_ptr<TMulticastSock> sock,
                   int32_t backlog);

  void Execute() override;
  void ReleaseResources() noexcept override;

  std::unique_ptr<TMulticastSock> Sock;
};

}  // namespace rv
