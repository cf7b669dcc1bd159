#include "server/Ringvane.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/LogRateLimit.h"
#include "common/Logger.h"
#include "common/RingvaneEnv.h"
#include "common/TcpProtocol.h"
#include "common/TextUtil.h"
#include "common/WSock.h"
#include "platform/Clock.h"
#include "platform/MessageQueue.h"
#include "platform/ProgramDir.h"
#include "server/DispatcherThread.h"
#include "server/MCastDispatch.h"
#include "server/MqttDispatch.h"
#include "server/NumberDisplayAdaptor.h"
#include "server/NumberDisplayAdaptorManager.h"
#include "server/TcpDispatch.h"

namespace rv {
namespace {

constexpr uint32_t kDispatcherWaitMs = 5000;
// The MQTT dispatcher is waited for no longer than this: however its broker behaves, a stop
// does not hang on it.
constexpr uint32_t kMqttWaitMs = 1000;
constexpr const char* kMqttPrefix = "(MQTT) ";
constexpr const char* kStartBanner = "*********** サービス開始 ***********";
constexpr const char* kEndBanner = "*********** サービス終了 ***********";

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The part of the hub that the other threads call: the three listener interfaces and the state
// they read.
//
// Threads and locks: `shuttingDown_` and the two end flags are single flags. `dispatchersLock_`
// guards the two dispatcher references (the adapters' threads copy them while the host thread
// sets them) and is never held while calling out; `dispatchersEnded_` wakes the shut-down's
// wait when a dispatcher reports its end. `managerGuard_` is held shared by each memory command
// for its whole length and exclusively by the shut-down while it frees the adapters, so no
// command uses a freed adapter.
class TRingvane::TCore final : public ICommandExecutor,
                               public IDispatcherEventListener,
                               public INDAEventListener {
 public:
  explicit TCore(std::shared_ptr<TMessageTarget> hostWindow) : hostWindow_(std::move(hostWindow)) {}
  ~TCore() = default;

  void Start(std::stop_token startCancel);
  void Shutdown();

  // ICommandExecutor
  bool ReadMemory(TTcpClientDispatcher* client, int32_t adaptorIndex, int32_t memoryNo,
                  PNumberDisplayData& record, std::string& message, int32_t& code) override;
  bool WriteMemory(TTcpClientDispatcher* client, int32_t adaptorIndex, const std::string& text,
                   std::string& message, int32_t& code) override;
  void GetClientList(TTcpClientDispatcher* client, std::vector<std::string>& lines) override;
  void ResetServer(TTcpClientDispatcher* client) override;
  void ShutdownServer(TTcpClientDispatcher* client) override;

  // IDispatcherEventListener
  void DispatcherTrace(TDispatcherThread* dispatcher, const std::string& message) override;
  void DispatcherError(TDispatcherThread* dispatcher, const std::string& message) override;
  void DispatcherTerminated(TDispatcherThread* dispatcher) override;

  // INDAEventListener
  void AdaptorPhoneDetect(TNumberDisplayAdaptor& adaptor, PNumberDisplayData data) override;
  void AdaptorCommError(TNumberDisplayAdaptor& adaptor, uint32_t errorMask) override;
  void AdaptorError(TNumberDisplayAdaptor& adaptor, const std::string& message) override;
  void AdaptorTrace(TNumberDisplayAdaptor& adaptor, const std::string& message,
                    uint32_t win32ErrCode) override;
  bool WantsAdaptorTrace() const override { return GlobalLoggerCenter().Wants(lvTrace); }

 private:
  void StartMulticast();
  void StartTcp();
  void StartMqtt();
  // Enters a dispatcher that its creation returned; false (and left out) when it has ended.
  // Called with dispatchersLock_ held.
  bool Register(const std::shared_ptr<TDispatcherThread>& dispatcher,
                std::shared_ptr<TDispatcherThread>& slot, std::atomic<bool>& ended);
  // The shut-down after the shutting-down flag is set; raises what a step raised.
  void TearDown();
  void StopDispatchers();
  // The checks shared by both memory commands; false with message and code when one applies.
  // Called with managerGuard_ held shared.
  TNumberDisplayAdaptor* CheckAdaptor(int32_t adaptorIndex, std::string& message, int32_t& code);
  void PostToHost(uint32_t msg);
  // A line caused by an adapter, within that adapter's log budget; `build` makes the text after
  // the "Adaptors[n]: " prefix and runs only when the line is written.
  template <class Build>
  void AdaptorLine(TNumberDisplayAdaptor& adaptor, int level, Build&& build);

  const std::weak_ptr<TMessageTarget> hostWindow_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> multicastEnded_{true};
  std::atomic<bool> tcpEnded_{true};
  std::atomic<bool> mqttEnded_{true};
  bool wsStarted_ = false;  // host thread only

  std::shared_mutex managerGuard_;
  std::unique_ptr<TNumberDisplayAdaptorManager> manager_;

  std::mutex dispatchersLock_;
  std::condition_variable dispatchersEnded_;
  std::shared_ptr<TDispatcherThread> mcastDispatcher_;
  std::shared_ptr<TDispatcherThread> tcpDispatcher_;
  std::shared_ptr<TTcpDispatcher> tcpListener_;  // the same object, for its client list
  std::shared_ptr<TDispatcherThread> mqttDispatcher_;

  // What each adapter (by index) may make the log take.
  TLogBudgets adaptorLogs_{SystemClock(), TLogRate{}};
};

void TRingvane::TCore::Start(std::stop_token startCancel) {
  const std::string dir = ProgramDir();
  try {
    GlobalEnviron = std::make_unique<TRingvaneEnviron>(dir);
    try {
      GlobalEnviron->Load();
    } catch (...) {
      LogMessage(kStartBanner, lvComment);
      LogMessage("設定ファイルディレクトリ: " + dir, lvComment);
      throw;
    }
    const TRingvaneEnviron& env = *GlobalEnviron;
    GlobalLoggerCenter().ApplySettings(env.Settings.LogDirName, env.Settings.LogLevel,
                                       env.Settings.LogFileForcedWrites);
    LogMessage(kStartBanner, lvComment);
    LogMessage("設定ファイルディレクトリ: " + dir, lvComment);
    if (env.Adaptors.Count() != env.Adaptors.AdaptorCount) {
      LogMessage(Format("%d/%d 個のアダプタを使います。", env.Adaptors.Count(),
                        static_cast<int>(env.Adaptors.AdaptorCount)),
                 lvWarning);
    }
    WSStartup();
    wsStarted_ = true;
    manager_ = std::make_unique<TNumberDisplayAdaptorManager>(this, std::move(startCancel));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    LogMessage(ExceptionText(failure), lvError);
    shuttingDown_ = true;
    try {
      TearDown();
    } catch (...) {
      LogMessage(ExceptionText(std::current_exception()), lvError);
    }
    LogMessage(kEndBanner, lvComment);
    std::rethrow_exception(failure);
  }
  if (GlobalEnviron->Multicast.Enabled)
    StartMulticast();
  if (GlobalEnviron->Tcp.Enabled)
    StartTcp();
  if (GlobalEnviron->Mqtt.Enabled)
    StartMqtt();
}

void TRingvane::TCore::StartMulticast() {
  LogMessage("ＩＰマルチキャスト転送を有効にします。", lvTrace);
  try {
    auto d = CreateMCastDispatcher(this, MCastDispatcherConfigOf(GlobalEnviron->Multicast));
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    Register(d, mcastDispatcher_, multicastEnded_);
  } catch (...) {
    LogMessage(ExceptionText(std::current_exception()), lvError);
    LogMessage("ＩＰマルチキャスト転送を有効にできません。", lvError);
  }
}

void TRingvane::TCore::StartTcp() {
  LogMessage("ＴＣＰ／ＩＰ転送を有効にします。", lvTrace);
  try {
    auto d = CreateTcpDispatcher(this, this, TcpDispatcherConfigOf(GlobalEnviron->Tcp));
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    if (Register(d, tcpDispatcher_, tcpEnded_))
      tcpListener_ = d;
  } catch (...) {
    LogMessage(ExceptionText(std::current_exception()), lvError);
    LogMessage("ＴＣＰ／ＩＰ転送を有効にできません。", lvError);
  }
}

void TRingvane::TCore::StartMqtt() {
  const TRingvaneEnviron& env = *GlobalEnviron;
  LogMessage(std::string(kMqttPrefix) + "ＭＱＴＴ転送を有効にします。", lvTrace);
  if (auto warning = MqttPasswordFileWarning(env.Mqtt, env.FileName))
    LogMessage(kMqttPrefix + *warning, lvWarning);
  try {
    TMqttDispatcherConfig config = MqttDispatcherConfigOf(env.Mqtt, env.Adaptors.Count());
    config.PhonebookFile = env.Phonebook.FileName;
    auto d = CreateMqttDispatcher(this, config);
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    Register(d, mqttDispatcher_, mqttEnded_);
  } catch (...) {
    LogMessage(kMqttPrefix + ExceptionText(std::current_exception()), lvError);
    LogMessage(std::string(kMqttPrefix) + "ＭＱＴＴ転送を有効にできません。", lvError);
  }
}

bool TRingvane::TCore::Register(const std::shared_ptr<TDispatcherThread>& dispatcher,
                                std::shared_ptr<TDispatcherThread>& slot,
                                std::atomic<bool>& ended) {
  // A dispatcher whose thread ended before it could be entered here reported its end to an
  // empty slot; it stays out.
  if (dispatcher->Ended())
    return false;
  slot = dispatcher;
  ended = false;
  return true;
}

void TRingvane::TCore::Shutdown() {
  shuttingDown_ = true;
  try {
    TearDown();
  } catch (...) {
    LogMessage(ExceptionText(std::current_exception()), lvError);
    LogMessage(kEndBanner, lvComment);
    throw;
  }
  LogMessage(kEndBanner, lvComment);
}

void TRingvane::TCore::TearDown() {
  {
    // Waits for memory commands in progress; later ones answer "shutting down".
    std::unique_lock<std::shared_mutex> guard(managerGuard_);
    manager_.reset();
  }
  // The adapters are gone: what their budgets left out is told now.
  adaptorLogs_.WriteLeftOut([](const std::string& index, const std::string& text, int level) {
    LogMessage("Adaptors[" + index + "]: " + text, level);
  });
  StopDispatchers();
  GlobalEnviron.reset();
  if (wsStarted_) {
    wsStarted_ = false;
    WSCleanup();
  }
}

void TRingvane::TCore::StopDispatchers() {
  std::shared_ptr<TDispatcherThread> mcast;
  std::shared_ptr<TDispatcherThread> tcp;
  std::shared_ptr<TDispatcherThread> mqtt;
  {
    std::unique_lock<std::mutex> lock(dispatchersLock_);
    if (!multicastEnded_)
      mcast = mcastDispatcher_;
    if (!tcpEnded_)
      tcp = tcpDispatcher_;
    if (!mqttEnded_)
      mqtt = mqttDispatcher_;
  }
  if (mcast)
    mcast->Terminate();
  if (tcp)
    tcp->Terminate();
  if (mqtt)
    mqtt->Terminate();
  {
    std::unique_lock<std::mutex> lock(dispatchersLock_);
    const uint32_t start = GetTickCount();
    for (;;) {
      const uint32_t passed = TickDiff(GetTickCount(), start);
      const bool mqttDone = mqttEnded_ || passed >= kMqttWaitMs;
      if ((multicastEnded_ && tcpEnded_ && mqttDone) || passed >= kDispatcherWaitMs)
        break;
      const uint32_t until = mqttDone ? kDispatcherWaitMs : kMqttWaitMs;
      dispatchersEnded_.wait_for(lock, std::chrono::milliseconds(until - passed));
    }
  }
  // One that is still running is cut off from the hub (and its clients from the executor)
  // before the hub frees anything; it ends on its own later and calls nothing of ours.
  if (mcast && !multicastEnded_)
    mcast->DetachListener();
  if (tcp && !tcpEnded_)
    tcp->DetachListener();
  if (mqtt && !mqttEnded_)
    mqtt->DetachListener();
  std::lock_guard<std::mutex> lock(dispatchersLock_);
  mcastDispatcher_.reset();
  tcpDispatcher_.reset();
  tcpListener_.reset();
  mqttDispatcher_.reset();
  multicastEnded_ = true;
  tcpEnded_ = true;
  mqttEnded_ = true;
}

TNumberDisplayAdaptor* TRingvane::TCore::CheckAdaptor(int32_t adaptorIndex, std::string& message,
                                                      int32_t& code) {
  if (shuttingDown_ || !manager_) {
    message = "シャットダウン中です。";
    code = tcpproto::rcShuttingDown;
    return nullptr;
  }
  if (adaptorIndex < 0 || adaptorIndex >= manager_->Count()) {
    message = "アダプタインデックスが範囲外です。";
    code = tcpproto::rcIndexOutOfRange;
    return nullptr;
  }
  TNumberDisplayAdaptor* adaptor = manager_->GetAdaptor(adaptorIndex);
  if (!adaptor->IsOpen()) {
    message = "アダプタがまだオープンしていません。";
    code = tcpproto::rcAdaptorNotOpen;
    return nullptr;
  }
  return adaptor;
}

bool TRingvane::TCore::ReadMemory(TTcpClientDispatcher*, int32_t adaptorIndex, int32_t memoryNo,
                                  PNumberDisplayData& record, std::string& message, int32_t& code) {
  record.reset();
  // Once shutting down, commands answer without queueing behind the shut-down's exclusive hold.
  std::shared_lock<std::shared_mutex> guard(managerGuard_, std::defer_lock);
  if (!shuttingDown_)
    guard.lock();
  TNumberDisplayAdaptor* adaptor = CheckAdaptor(adaptorIndex, message, code);
  if (!adaptor)
    return false;
  try {
    adaptor->ReadMemory(memoryNo, record);
    return true;
  } catch (...) {
    record.reset();
    message = ExceptionText(std::current_exception());
    code = tcpproto::rcReadFailed;
    return false;
  }
}

bool TRingvane::TCore::WriteMemory(TTcpClientDispatcher*, int32_t adaptorIndex,
                                   const std::string& text, std::string& message, int32_t& code) {
  std::shared_lock<std::shared_mutex> guard(managerGuard_);
  TNumberDisplayAdaptor* adaptor = CheckAdaptor(adaptorIndex, message, code);
  if (!adaptor)
    return false;
  try {
    adaptor->WriteMemory(text);
    return true;
  } catch (...) {
    message = ExceptionText(std::current_exception());
    code = tcpproto::rcWriteFailed;
    return false;
  }
}

void TRingvane::TCore::GetClientList(TTcpClientDispatcher*, std::vector<std::string>& lines) {
  std::shared_ptr<TTcpDispatcher> tcp;
  {
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    tcp = tcpListener_;
  }
  lines.clear();
  if (tcp)
    tcp->GetClientLines(lines);
}

void TRingvane::TCore::PostToHost(uint32_t msg) {
  if (auto window = hostWindow_.lock())
    window->Post(msg);
}

void TRingvane::TCore::ResetServer(TTcpClientDispatcher*) {
  PostToHost(WM_SERVER_RESET);
}

void TRingvane::TCore::ShutdownServer(TTcpClientDispatcher*) {
  PostToHost(WM_SERVER_SHUTDOWN);
}

void TRingvane::TCore::DispatcherTrace(TDispatcherThread* dispatcher, const std::string& message) {
  if (GlobalLoggerCenter().Wants(lvTrace))
    LogMessage(dispatcher->LogPrefix() + message, lvTrace);
}

void TRingvane::TCore::DispatcherError(TDispatcherThread* dispatcher, const std::string& message) {
  LogMessage(dispatcher->LogPrefix() + message, lvError);
}

void TRingvane::TCore::DispatcherTerminated(TDispatcherThread* dispatcher) {
  std::lock_guard<std::mutex> lock(dispatchersLock_);
  // From now on the hub neither hands this one records nor asks it to stop.
  if (dispatcher == mcastDispatcher_.get()) {
    multicastEnded_ = true;
    mcastDispatcher_.reset();
  } else if (dispatcher == tcpDispatcher_.get()) {
    tcpEnded_ = true;
    tcpDispatcher_.reset();
    tcpListener_.reset();
  } else if (dispatcher == mqttDispatcher_.get()) {
    mqttEnded_ = true;
    mqttDispatcher_.reset();
  }
  dispatchersEnded_.notify_all();
}

void TRingvane::TCore::AdaptorPhoneDetect(TNumberDisplayAdaptor& adaptor, PNumberDisplayData data) {
  if (shuttingDown_ || !data)
    return;
  std::shared_ptr<TDispatcherThread> mcast;
  std::shared_ptr<TDispatcherThread> tcp;
  std::shared_ptr<TDispatcherThread> mqtt;
  {
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    mcast = mcastDispatcher_;
    tcp = tcpDispatcher_;
    mqtt = mqttDispatcher_;
  }
  // Each only queues (a full queue drops the call for that dispatcher alone).
  if (mcast)
    mcast->Dispatch(data);
  if (tcp)
    tcp->Dispatch(data);
  if (mqtt)
    mqtt->Dispatch(data);
  LogNumber(adaptor.GetPortName(), *data);
}

template <class Build>
void TRingvane::TCore::AdaptorLine(TNumberDisplayAdaptor& adaptor, int level, Build&& build) {
  if (shuttingDown_ || !GlobalLoggerCenter().Wants(level))
    return;
  const std::string index = std::to_string(adaptor.Index());
  WriteRateLimited(*adaptorLogs_.For(index), level, std::forward<Build>(build),
                   [&](const std::string& text, int lineLevel) {
                     LogMessage("Adaptors[" + index + "]: " + text, lineLevel);
                   });
}

void TRingvane::TCore::AdaptorCommError(TNumberDisplayAdaptor& adaptor, uint32_t errorMask) {
  AdaptorLine(adaptor, lvError,
              [&] { return Format("回線エラー(%d)", static_cast<int>(errorMask)); });
}

void TRingvane::TCore::AdaptorError(TNumberDisplayAdaptor& adaptor, const std::string& message) {
  AdaptorLine(adaptor, lvError, [&] { return "通信エラー (" + message + ")"; });
}

void TRingvane::TCore::AdaptorTrace(TNumberDisplayAdaptor& adaptor, const std::string& message,
                                    uint32_t win32ErrCode) {
  if (win32ErrCode != 0) {
    AdaptorLine(adaptor, lvError, [&] {
      return message + Format(" (Win32ErrCode=%d)", static_cast<int>(win32ErrCode));
    });
  } else {
    AdaptorLine(adaptor, lvTrace, [&] { return message; });
  }
}

TRingvane::TRingvane(std::shared_ptr<TMessageTarget> hostWindow, std::stop_token startCancel)
    : core_(std::make_unique<TCore>(std::move(hostWindow))) {
  core_->Start(std::move(startCancel));
}

void TRingvane::Shutdown() {
  if (!core_)
    return;
  std::unique_ptr<TCore> core = std::move(core_);
  core->Shutdown();
}

TRingvane::~TRingvane() {
  try {
    Shutdown();
  } catch (...) {
    // logged by the shut-down
  }
}

}  // namespace rv
