#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// Sends one datagram per call to the group. A call that finds nothing waiting for the socket is
// sent by the thread that dispatches it, the datagram built once and sent without waiting:
// no hand-over to the dispatcher's thread. Otherwise (the socket full, or calls before it still
// queued) it is queued, its backlog as for every queueing dispatcher, and the dispatcher's
// thread sends it in order once the socket takes it. Threads: its own, and Dispatch from adapter
// threads; the send lock orders their sends. The thread sleeps until a queued call, a writable
// socket for the call in hand, or a stop request; calls still queued at the stop are dropped
// unsent.
class TMCastDispatcher final : public TDispatcherThread {
 public:
  ~TMCastDispatcher() override;

  // Any thread: sent at once, or queued behind what waits (see above).
  void Dispatch(const PNumberDisplayData& record) override;

  std::string LogPrefix() const override { return "(Multicast) "; }

 private:
  friend std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener*,
                                                                 const TDispMulticastEnv&);
  TMCastDispatcher(IDispatcherEventListener* listener, std::unique_ptr<TMulticastSock> sock,
                   int32_t backlog);

  void Execute() override;
  void ReleaseResources() noexcept override;

  // Guards Sock's sends and its close, and InHand: a call sent directly never passes one that
  // waits.
  std::mutex SendLock;
  std::unique_ptr<TMulticastSock> Sock;
  // The datagram waiting for the socket to take it, sent by the dispatcher's thread.
  std::optional<TCallDatagram> InHand;
};

}  // namespace rv
