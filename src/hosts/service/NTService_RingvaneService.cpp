#include "hosts/service/NTService_RingvaneService.h"

#include <csignal>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

#include "common/InstanceNames.h"
#include "common/Logger.h"
#include "hosts/service/ServiceFramework.h"
#include "platform/MessageQueue.h"
#include "platform/StopSignalWatch.h"
#include "server/ServerHost.h"

namespace rv {
namespace {

// The signals that stop the service (see Main.cpp); they are blocked for the whole process.
const std::initializer_list<int> kStopSignals = {SIGTERM, SIGINT};

}  // namespace

TRingvaneService::TRingvaneService(std::shared_ptr<TMessageQueue> queue)
    : queue_(std::move(queue)) {}

TRingvaneService::~TRingvaneService() {
  ServiceStop();
}

bool TRingvaneService::ServiceStart() {
  EventLogInfo("Ringvane サービス開始");

  // The name carries no access rights of its own here (any local user can connect to it, which
  // is all the settings editor needs); a socket that cannot be made at all is tried once more.
  auto created = instanceEvent_.Create(kServerInstanceName);
  if (created == TNamedEvent::TCreateResult::Failed) {
    LogMessage("CreateEvent アクセス権開放失敗", lvWarning);
    created = instanceEvent_.Create(kServerInstanceName);
  }
  if (created != TNamedEvent::TCreateResult::Created) {
    LogMessage("(((((((((((( 二重起動エラー ))))))))))))", lvError);
    EventLogError("二重起動エラー（\"vanesrv\" が起動していると思われます。）");
    instanceEvent_.Close();
    return false;
  }

  hostWindow_ = std::make_shared<TMessageTarget>(
      [this](const TMessage& message) { HostWindowProc(message); }, queue_);
  server_ = std::make_unique<TServerHost>(RingvaneServerFactory(), hostWindow_);
  bool serving = false;
  try {
    TStopSignalWatch stopSignals{kStopSignals};
    server_->Create(stopSignals.Token());
    serving = true;
  } catch (const std::exception& e) {
    // The reason (a refused settings file, say) is in the log; the event log gets it too, and so
    // does the terminal of one who started the service by hand.
    EventLogError(e.what());
  } catch (...) {
  }
  if (!serving) {
    server_.reset();
    hostWindow_.reset();
    instanceEvent_.Close();
    LogMessage("(((((((((((( ＮＴサービス開始エラー ))))))))))))", lvError);
    return false;
  }
  LogMessage("(((((((((((( ＮＴサービス開始 ))))))))))))", lvTrace);
  return true;
}

void TRingvaneService::ServiceStop() {
  if (!instanceEvent_.Held())
    return;  // never started, or already stopped
  EventLogInfo("Ringvane サービス終了");
  try {
    if (server_)
      server_->Destroy();
  } catch (...) {
    LogMessage("(((((((((((( ＮＴサービス終了エラー ))))))))))))", lvError);
  }
  server_.reset();
  hostWindow_.reset();
  instanceEvent_.Close();
  LogMessage("(((((((((((( ＮＴサービス終了 ))))))))))))", lvTrace);
}

void TRingvaneService::RequestRestart() {
  if (hostWindow_)
    hostWindow_->Post(WM_SERVER_RESET);
}

void TRingvaneService::ReportStopped(int exitStatus) {
  stopped_ = true;
  exitStatus_ = exitStatus;
  if (onStopped_)
    onStopped_();
}

void TRingvaneService::HostWindowProc(const TMessage& message) {
  if (stopped_ || !server_)
    return;
  // A restart builds a new hub; a stop signal meanwhile must not wait for its adapters.
  // To the service manager a restart is a reload (SIGHUP from its ExecReload, or a client's
  // RESET): reloading until the new hub serves.
  const bool restart = message.Msg == WM_SERVER_RESET;
  std::optional<TStopSignalWatch> stopSignals;
  if (restart) {
    NotifyReloading();
    stopSignals.emplace(kStopSignals);
  }
  const auto outcome =
      server_->ServerMessage(message.Msg, stopSignals ? stopSignals->Token() : std::stop_token());
  stopSignals.reset();
  switch (outcome) {
    case TServerHost::TOutcome::Running:
      if (restart)
        NotifyReady();
      break;
    case TServerHost::TOutcome::Stopped:
      ReportStopped(0);
      break;
    case TServerHost::TOutcome::RestartFailed:
      if (!server_->RestartFailure().empty())
        EventLogError(server_->RestartFailure());
      ReportStopped(1);
      break;
  }
}

}  // namespace rv
