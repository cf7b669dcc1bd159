#include "server/ServerHost.h"

#include <exception>
#include <utility>

#include "server/Ringvane.h"

namespace rv {
namespace {

class TRingvaneServer : public IHostedServer {
 public:
  TRingvaneServer(std::shared_ptr<TMessageTarget> hostWindow, std::stop_token startCancel)
      : hub_(std::move(hostWindow), std::move(startCancel)) {}
  void Shutdown() override { hub_.Shutdown(); }

 private:
  TRingvane hub_;
};

}  // namespace

TServerFactory RingvaneServerFactory() {
  return [](std::shared_ptr<TMessageTarget> hostWindow,
            std::stop_token startCancel) -> std::unique_ptr<IHostedServer> {
    return std::make_unique<TRingvaneServer>(std::move(hostWindow), std::move(startCancel));
  };
}

TServerHost::TServerHost(TServerFactory factory, std::shared_ptr<TMessageTarget> hostWindow)
    : factory_(std::move(factory)), hostWindow_(std::move(hostWindow)) {}

TServerHost::~TServerHost() {
  try {
    Destroy();
  } catch (...) {
    // logged by the hub; nothing is left to do about it
  }
}

void TServerHost::Create(std::stop_token startCancel) {
  server_ = factory_(hostWindow_, std::move(startCancel));
}

void TServerHost::Destroy() {
  if (!server_)
    return;
  // Shutdown may raise after it has logged; the hub is gone either way.
  std::unique_ptr<IHostedServer> server = std::move(server_);
  server->Shutdown();
}

TServerHost::TOutcome TServerHost::ServerMessage(uint32_t message, std::stop_token startCancel) {
  switch (message) {
    case WM_SERVER_RESET:
      try {
        Destroy();
      } catch (...) {
        // logged by the hub; the new one starts from scratch anyway
      }
      restartFailure_.clear();
      try {
        Create(std::move(startCancel));
      } catch (const std::exception& e) {
        restartFailure_ = e.what();
        return TOutcome::RestartFailed;
      } catch (...) {
        return TOutcome::RestartFailed;
      }
      return TOutcome::Running;
    case WM_SERVER_SHUTDOWN:
      try {
        Destroy();
      } catch (...) {
      }
      return TOutcome::Stopped;
    default:
      return TOutcome::Running;
  }
}

}  // namespace rv
