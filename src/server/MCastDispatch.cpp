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
    TWorkerLoop loop(Wake());
    const int fd = Sock->Handle();
    // The call in hand, from the queue until the socket takes it; the socket is watched only
    // while there is one.
    std::optional<TCallDatagram> pending;
    auto onWritable = [&](short) {
      try {
        Sock->SendTo(pending->data(), static_cast<int32_t>(pending->size()));
        ReportTrace(kPacketSent);
      } catch (const std::exception& e) {
        ReportError(e.what());
      }
      pending.reset();
      loop.Unwatch(fd);
    };
    loop.Run([&] {
      if (Terminated())
        return false;
      PNumberDisplayData record;
      if (!pending && NextRecord(record)) {
        ReportTrace(kCallDetected);
        pending = BuildCallDatagram(*record);
        loop.Watch(fd, TWorkerLoop::kWrite, onWritable);
      }
      return true;
    });
  } catch (...) {
    ReportCaught();
  }
}

}  // namespace rv
