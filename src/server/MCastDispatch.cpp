#include "server/MCastDispatch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/MulticastSock.h"
#include "common/RingvaneEnv.h"
#include "common/WSock.h"
#include "platform/TextCodec.h"

namespace rv {

namespace {
const char kCallDetected[] = "電話着信あり";
const char kPacketSent[] = "パケット送信完了";

// When the socket is not writable, how long to wait before asking again.
constexpr int32_t kWriteRetryMs = 100;
// Idle slice: an upper bound only, Dispatch and Terminate wake the thread at once.
constexpr int32_t kIdleMs = 500;
}  // namespace

// ---- dispatcher ----

std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener* listener,
                                                        const TDispMulticastEnv& settings) {
  std::string bindAddr;
  if (!ResolveHostAddr(settings.BindAddr, bindAddr))
    throw std::runtime_error(settings.BindAddr + " をアドレスに変換できません。");
  auto sock = std::make_unique<TMulticastSock>(settings.MCastAddr, settings.MCastPort, true,
                                               settings.Ttl, bindAddr, settings.BindPort);
  std::shared_ptr<TMCastDispatcher> d(
      new TMCastDispatcher(listener, std::move(sock), settings.Backlog));
  TThread::Launch(d);
  return d;
}

TMCastDispatcher::TMCastDispatcher(IDispatcherEventListener* listener,
                                   std::unique_ptr<TMulticastSock> sock, int32_t backlog)
    : TDispatcherThread(listener, backlog), Sock(std::move(sock)) {}

TMCastDispatcher::~TMCastDispatcher() = default;

void TMCastDispatcher::ReleaseResources() noexcept {
  try {
    if (Sock)
      Sock->Close();
  } catch (const std::exception& e) {
    ReportError(e.what());
  }
  Sock.reset();
}

void TMCastDispatcher::Execute() {
  try {
    while (!Terminated()) {
      // Cleared before the queue is looked at, so a call queued after the look wakes the wait.
      Wake().Clear();
      PNumberDisplayData record;
      if (!NextRecord(record)) {
        if (!Terminated())
          Wake().Wait(kIdleMs);
        continue;
      }
      if (Terminated())
        break;
      ReportTrace(kCallDetected);
      TCallDatagram datagram = BuildCallDatagram(*record);
      bool writable = false;
      while (!Terminated()) {
        bool woken = false;
        writable = Sock->WaitEvent(weWrite, -1, -1, Wake().Fd(), &woken);
        if (writable)
          break;
        // Woken without the socket being writable: a stop request, or a call queued meanwhile
        // (it waits in the queue); pause briefly before asking the socket again.
        if (!Terminated())
          Wake().Wait(kWriteRetryMs);
        Wake().Clear();
      }
      if (Terminated())
        break;
      try {
        Sock->SendTo(datagram.data(), static_cast<int32_t>(datagram.size()));
        ReportTrace(kPacketSent);
      } catch (const std::exception& e) {
        ReportError(e.what());
      }
    }
  } catch (const std::exception& e) {
    ReportError(e.what());
  } catch (...) {
    ReportError("unknown error");
  }
}

}  // namespace rv
