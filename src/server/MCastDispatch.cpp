/*
 * Turns call records into datagrams and sends them to a multicast group by two routes. Dispatch
 * tries a send that does not wait, on the calling thread. If an earlier call is still waiting, the
 * record goes to the base class's queue; if the socket is full, the datagram is left in InHand.
 * Execute's loop then finishes the work when the socket can be written. Both routes hold SendLock
 * from the check to the send, which keeps the calls in order.
 */
#include "server/MCastDispatch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "common/MulticastSock.h"
#include "common/RingvaneEnv.h"
#include "common/WSock.h"
#include "platform/Error.h"
#include "platform/TextCodec.h"
#include "platform/WorkerLoop.h"

namespace rv {

namespace {
const char kCallDetected[] = "電話着信あり";
const char kPacketSent[] = "パケット送信完了";
}  // namespace

// ---- dispatcher ----

std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener* listener,
                                                        const TDispMulticastEnv& settings) {
  std::string bindAddr;
  if (!ResolveHostAddr(settings.BindAddr, bindAddr))
    throw EError(settings.BindAddr + " をアドレスに変換できません。");
  auto sock = std::make_unique<TMulticastSock>(settings.MCastAddr, settings.MCastPort, true,
                                               settings.Ttl, bindAddr, settings.BindPort);
  std::shared_ptr<TMCastDispatcher> d(
      new TMCastDispatcher(listener, std::move(sock), settings.Backlog));
  // Launched last: if the address or the socket throws above, no thread has been started yet.
  TThread::Launch(d);
  return d;
}

TMCastDispatcher::TMCastDispatcher(IDispatcherEventListener* listener,
                                   std::unique_ptr<TMulticastSock> sock, int32_t backlog)
    : TDispatcherThread(listener, backlog), Sock(std::move(sock)) {}

TMCastDispatcher::~TMCastDispatcher() = default;

void TMCastDispatcher::Dispatch(const PNumberDisplayData& record) {
  if (!record)
    return;
  std::lock_guard<std::mutex> lock(SendLock);
  // Sock is null once ReleaseResources has run, so a late call takes this branch and never reaches
  // the send below.
  if (!Sock || Terminated() || InHand || !QueueEmpty()) {
    // Behind what waits (or dropped after the end, as the queue does).
    TDispatcherThread::Dispatch(record);
    return;
  }
  ReportTrace(kCallDetected);
  const TCallDatagram datagram = BuildCallDatagram(*record);
  try {
    // False means the socket could not take the datagram now, and it is kept for the thread. An
    // exception means the send failed: it is reported and the call is not tried again.
    if (Sock->SendToNoWait(datagram.data(), static_cast<int32_t>(datagram.size()))) {
      ReportTrace(kPacketSent);
      return;
    }
  } catch (const std::exception& e) {
    ReportError(e.what());
    return;
  }
  // The socket is full: the dispatcher's thread sends it once the socket takes it.
  InHand = datagram;
  // The thread may be asleep without watching the socket, so it has to be woken to see InHand and
  // start the watch.
  Wake().Signal();
}

// Taking the lock waits out a Dispatch in the middle of a send. Close may throw, and since this
// method is noexcept the exception has to end here.
void TMCastDispatcher::ReleaseResources() noexcept {
  std::lock_guard<std::mutex> lock(SendLock);
  try {
    if (Sock)
      Sock->Close();
  } catch (const std::exception& e) {
    ReportError(e.what());
  }
  Sock.reset();
  InHand.reset();
}

void TMCastDispatcher::Execute() {
  try {
    TWorkerLoop loop(Wake());
    const int fd = Sock->Handle();
    // The call in hand (left by Dispatch, or taken from the queue) until the socket takes it;
    // the socket is watched only while there is one.
    bool watching = false;
    auto onWritable = [&](short) {
      std::lock_guard<std::mutex> lock(SendLock);
      if (InHand) {
        try {
          Sock->SendTo(InHand->data(), static_cast<int32_t>(InHand->size()));
          ReportTrace(kPacketSent);
        } catch (const std::exception& e) {
          ReportError(e.what());
        }
        // Cleared after a failed send too, so one bad datagram does not hold up the calls behind
        // it.
        InHand.reset();
      }
      // An idle socket is nearly always writable; left watched with nothing to send, it would keep
      // waking the loop.
      loop.Unwatch(fd);
      watching = false;
    };
    loop.Run([&] {
      if (Terminated())
        return false;
      std::lock_guard<std::mutex> lock(SendLock);
      PNumberDisplayData record;
      // InHand is tested first, so no record is taken from the queue while an earlier datagram
      // still waits.
      if (!InHand && NextRecord(record)) {
        ReportTrace(kCallDetected);
        InHand = BuildCallDatagram(*record);
      }
      if (InHand && !watching) {
        loop.Watch(fd, TWorkerLoop::kWrite, onWritable);
        watching = true;
      }
      return true;
    });
  } catch (...) {
    ReportCaught();
  }
}

}  // namespace rv
