#include "server/Ringvane.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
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
#include "platform/Error.h"
#include "platform/MessageQueue.h"
#include "platform/ProgramDir.h"
#include "server/AdaptorStatus.h"
#include "server/CallHistory.h"
#include "server/CallLog.h"
#include "server/DispatcherThread.h"
#include "server/HistoryMemory.h"
#include "server/HttpDispatch.h"
#include "server/MCastDispatch.h"
#include "server/Metrics.h"
#include "server/MqttDispatch.h"
#include "server/NumberDisplayAdaptor.h"
#include "server/NumberDisplayAdaptorManager.h"
#include "server/TcpDispatch.h"

namespace rv {
namespace {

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

// What a dispatcher's factory is given: the settings, the hub's two interfaces, and a way to
// put a warning of its own in the log before it starts (with its row's prefix).
struct TDispatcherStart {
  const TRingvaneEnviron& Env;
  IDispatcherEventListener* Listener;
  ICommandExecutor* Executor;
  std::function<void(const std::string&)> Warn;
  // The call log's read side: set by the call log's row when it starts, read by the rows after
  // it; empty while no call log runs.
  std::shared_ptr<ICallHistory>& History;
  // The port name of an adapter as of the call being handed over; any thread.
  std::function<std::string(int32_t adaptorIndex)> AdaptorPort;
  // The adapters' states, for the rows that show them.
  std::shared_ptr<IAdaptorStatus> Adaptors;
};

// One output of the server: the settings section whose `enabled` switches it on, how it is
// made, what the hub's own lines about it say, and how long a stop waits for it.
struct TDispatcherRow {
  const TDispInterfaceEnv& (*Section)(const TRingvaneEnviron&);
  std::shared_ptr<TDispatchWorker> (*Create)(const TDispatcherStart&);
  // Put before the hub's lines about this dispatcher (its start and its failure to start).
  const char* LogPrefix;
  const char* EnablingText;
  const char* FailedText;
  // A stop waits for this dispatcher at most this long; the hub's wait ends with the longest.
  uint32_t StopWaitMs;
};

// The dispatchers in the order they are started and handed each call.
const TDispatcherRow kDispatcherRows[] = {
    {[](const TRingvaneEnviron& env) -> const TDispInterfaceEnv& { return env.Multicast; },
     [](const TDispatcherStart& start) -> std::shared_ptr<TDispatchWorker> {
       return CreateMCastDispatcher(start.Listener, start.Env.Multicast);
     },
     "", "ＩＰマルチキャスト転送を有効にします。", "ＩＰマルチキャスト転送を有効にできません。",
     5000},
    {[](const TRingvaneEnviron& env) -> const TDispInterfaceEnv& { return env.Tcp; },
     [](const TDispatcherStart& start) -> std::shared_ptr<TDispatchWorker> {
       return CreateTcpDispatcher(start.Listener, start.Executor, start.Env.Tcp);
     },
     "", "ＴＣＰ／ＩＰ転送を有効にします。", "ＴＣＰ／ＩＰ転送を有効にできません。", 5000},
    // However its broker behaves, a stop does not hang on the MQTT dispatcher.
    {[](const TRingvaneEnviron& env) -> const TDispInterfaceEnv& { return env.Mqtt; },
     [](const TDispatcherStart& start) -> std::shared_ptr<TDispatchWorker> {
       if (auto warning = MqttPasswordFileWarning(start.Env.Mqtt, start.Env.FileName))
         start.Warn(*warning);
       return CreateMqttDispatcher(start.Listener, start.Env.Mqtt, MqttContextOf(start.Env));
     },
     "(MQTT) ", "ＭＱＴＴ転送を有効にします。", "ＭＱＴＴ転送を有効にできません。", 1000},
    // A stop writes what is still queued before the log's thread ends.
    {[](const TRingvaneEnviron& env) -> const TDispInterfaceEnv& { return env.CallLog; },
     [](const TDispatcherStart& start) -> std::shared_ptr<TDispatchWorker> {
       TCallLogContext context = CallLogContextOf(start.Env);
       context.AdaptorPort = start.AdaptorPort;
       std::shared_ptr<TCallLog> log = CreateCallLog(start.Listener, start.Env.CallLog, context);
       // A log that could not be opened serves no reads: the web page then keeps calls of its
       // own, so it still shows them as they come.
       if (log->OpenedAtStart())
         start.History = log;
       return log;
     },
     "(CallLog) ", "着信履歴を有効にします。", "着信履歴を有効にできません。", 5000},
    {[](const TRingvaneEnviron& env) -> const TDispInterfaceEnv& { return env.Http; },
     [](const TDispatcherStart& start) -> std::shared_ptr<TDispatchWorker> {
       return CreateHttpDispatcher(start.Listener, start.Env.Http,
                                   HttpContextOf(start.Env, start.History, start.Adaptors));
     },
     "(HTTP) ", "ＨＴＴＰ転送を有効にします。", "ＨＴＴＰ転送を有効にできません。", 5000},
};

// The part of the hub that the other threads call: the three listener interfaces and the state
// they read.
//
// Threads and locks: `shuttingDown_` is a single flag. `dispatchersLock_` guards the list of
// running dispatchers (the adapters' threads copy it while the host thread fills it and the
// dispatchers' ends empty its entries) and is never held while calling out;
// `dispatchersEnded_` wakes the shut-down's wait when a dispatcher reports its end.
// `startGate_` is held exclusively by the host thread while it makes a dispatcher and enters it
// in the list, and shared by an adapter's thread while it copies the list: a dispatcher's thread
// starts inside its factory and may already say that it serves (an MQTT status, a listening
// port) before it is entered, so a call that follows must wait for the entry rather than miss
// the dispatcher. A factory only binds and starts, it never waits for a peer. `managerGuard_`
// is held shared by each memory command for its whole length and exclusively by the shut-down while
// it frees the adapters, so no command uses a freed adapter. `historyLock_` guards the memory
// commands' copy of the call log's read side; it is held only to copy the pointer.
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
  void DispatcherTrace(TDispatchWorker* dispatcher, const std::string& message) override;
  void DispatcherError(TDispatchWorker* dispatcher, const std::string& message) override;
  void DispatcherTerminated(TDispatchWorker* dispatcher) override;

  // INDAEventListener
  void AdaptorPhoneDetect(TNumberDisplayAdaptor& adaptor, PNumberDisplayData data) override;
  void AdaptorCommError(TNumberDisplayAdaptor& adaptor, uint32_t errorMask) override;
  void AdaptorError(TNumberDisplayAdaptor& adaptor, const std::string& message) override;
  void AdaptorTrace(TNumberDisplayAdaptor& adaptor, const std::string& message,
                    uint32_t win32ErrCode) override;
  bool WantsAdaptorTrace() const override { return GlobalLoggerCenter().Wants(lvTrace); }
  void AdaptorStateChanged(TNumberDisplayAdaptor& adaptor) override;

 private:
  // A running dispatcher and its row; Worker is reset once it has reported its end.
  struct TRunning {
    const TDispatcherRow* Row;
    std::shared_ptr<TDispatchWorker> Worker;
  };

  void StartDispatcher(const TDispatcherRow& row);
  // The shut-down after the shutting-down flag is set; raises what a step raised.
  void TearDown();
  void StopDispatchers();
  // The adapter a memory command addresses; raises EError with the answer's text and result
  // code when the command cannot reach it. Called with managerGuard_ held shared.
  TNumberDisplayAdaptor& CheckAdaptor(int32_t adaptorIndex);
  // Runs a memory command on the adapter it addresses. A failure is answered with its text and
  // code: the checks' own, or an adapter's failure with `failedCode`. Called with managerGuard_
  // held shared (or, once shutting down, without it).
  template <class Command>
  bool RunMemoryCommand(int32_t adaptorIndex, int32_t failedCode, Command&& command,
                        std::string& message, int32_t& code);
  void PostToHost(uint32_t msg);
  // A line caused by an adapter, within that adapter's log budget; `build` makes the text after
  // the "Adaptors[n]: " prefix and runs only when the line is written.
  template <class Build>
  void AdaptorLine(TNumberDisplayAdaptor& adaptor, int level, Build&& build);

  const std::weak_ptr<TMessageTarget> hostWindow_;
  std::atomic<bool> shuttingDown_{false};
  bool wsStarted_ = false;  // host thread only

  std::shared_mutex managerGuard_;
  std::unique_ptr<TNumberDisplayAdaptorManager> manager_;

  std::shared_mutex startGate_;
  std::mutex dispatchersLock_;
  std::condition_variable dispatchersEnded_;
  std::vector<TRunning> dispatchers_;  // in the order of kDispatcherRows
  // Host thread only (the dispatchers' start); see TDispatcherStart::History.
  std::shared_ptr<ICallHistory> history_;
  // The adapters' states for the readers outside the hub (any thread).
  const std::shared_ptr<TAdaptorStatusBoard> adaptorBoard_ =
      std::make_shared<TAdaptorStatusBoard>();
  // What the memory commands of adapters without memory read: history_ as the host thread
  // last published it.
  std::mutex historyLock_;
  std::shared_ptr<ICallHistory> memoryHistory_;

  // The port name of each adapter as of its latest call (the call log stores it with the call).
  // Shared with the call log, which asks for it while the hub hands it a call.
  struct TAdaptorPorts {
    std::mutex Lock;
    std::map<int32_t, std::string> Names;
  };
  const std::shared_ptr<TAdaptorPorts> adaptorPorts_ = std::make_shared<TAdaptorPorts>();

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
    std::vector<TAdaptorStatus> adaptors;
    for (int i = 0; i < env.Adaptors.Count(); ++i) {
      const std::string& name = env.Adaptors.Item(i).CommPortName;
      const std::string kind = AdaptorKindOf(name);
      const size_t colon = name.find(':');
      adaptors.push_back(
          {i, kind == "serial" || colon == std::string::npos ? name : name.substr(colon + 1), kind,
           TAdaptorState::Closed});
    }
    adaptorBoard_->Reset(std::move(adaptors));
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
  for (const TDispatcherRow& row : kDispatcherRows) {
    if (row.Section(*GlobalEnviron).Enabled)
      StartDispatcher(row);
    // Memory reads of adapters without memory find the call log as soon as its row has run.
    std::lock_guard<std::mutex> lock(historyLock_);
    memoryHistory_ = history_;
  }
}

void TRingvane::TCore::StartDispatcher(const TDispatcherRow& row) {
  const std::string prefix = row.LogPrefix;
  LogMessage(prefix + row.EnablingText, lvTrace);
  try {
    const TDispatcherStart start{
        *GlobalEnviron,
        this,
        this,
        [&](const std::string& warning) { LogMessage(prefix + warning, lvWarning); },
        history_,
        [ports = adaptorPorts_](int32_t index) {
          std::lock_guard<std::mutex> lock(ports->Lock);
          auto it = ports->Names.find(index);
          return it != ports->Names.end() ? it->second : std::string();
        },
        adaptorBoard_};
    std::unique_lock<std::shared_mutex> gate(startGate_);
    std::shared_ptr<TDispatchWorker> d = row.Create(start);
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    // A dispatcher whose thread ended before it could be entered here reported its end to a
    // list without it; it stays out.
    if (!d->Ended())
      dispatchers_.push_back({&row, std::move(d)});
  } catch (...) {
    LogMessage(prefix + ExceptionText(std::current_exception()), lvError);
    LogMessage(prefix + row.FailedText, lvError);
  }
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
  adaptorBoard_->Clear();
  // The adapters are gone: what their budgets left out is told now.
  adaptorLogs_.WriteLeftOut([](const std::string& index, const std::string& text, int level) {
    LogMessage("Adaptors[" + index + "]: " + text, level);
  });
  StopDispatchers();
  {
    std::lock_guard<std::mutex> lock(historyLock_);
    memoryHistory_.reset();
  }
  history_.reset();
  GlobalEnviron.reset();
  if (wsStarted_) {
    wsStarted_ = false;
    WSCleanup();
  }
}

void TRingvane::TCore::StopDispatchers() {
  std::vector<TRunning> running;
  {
    std::unique_lock<std::mutex> lock(dispatchersLock_);
    for (const TRunning& r : dispatchers_) {
      if (r.Worker)
        running.push_back(r);
    }
  }
  for (const TRunning& r : running)
    r.Worker->Terminate();
  {
    std::unique_lock<std::mutex> lock(dispatchersLock_);
    const uint32_t start = GetTickCount();
    for (;;) {
      const uint32_t passed = TickDiff(GetTickCount(), start);
      // The nearest bound among those still running that it has not passed yet.
      uint32_t until = 0;
      for (const TRunning& r : dispatchers_) {
        if (r.Worker && passed < r.Row->StopWaitMs && (until == 0 || r.Row->StopWaitMs < until))
          until = r.Row->StopWaitMs;
      }
      if (until == 0)
        break;
      dispatchersEnded_.wait_for(lock, std::chrono::milliseconds(until - passed));
    }
  }
  // One that is still running is cut off from the hub (and its clients from the executor)
  // before the hub frees anything; it ends on its own later and calls nothing of ours.
  std::vector<std::shared_ptr<TDispatchWorker>> late;
  {
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    for (const TRunning& r : dispatchers_) {
      if (r.Worker)
        late.push_back(r.Worker);
    }
  }
  for (const auto& d : late)
    d->DetachListener();
  {
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    dispatchers_.clear();
  }
  // The readers of the call log are gone with their dispatchers.
  history_.reset();
}

TNumberDisplayAdaptor& TRingvane::TCore::CheckAdaptor(int32_t adaptorIndex) {
  if (shuttingDown_ || !manager_)
    throw EError("シャットダウン中です。", tcpproto::rcShuttingDown);
  if (adaptorIndex < 0 || adaptorIndex >= manager_->Count())
    throw EError("アダプタインデックスが範囲外です。", tcpproto::rcIndexOutOfRange);
  TNumberDisplayAdaptor* adaptor = manager_->GetAdaptor(adaptorIndex);
  if (!adaptor->IsOpen())
    throw EError("アダプタがまだオープンしていません。", tcpproto::rcAdaptorNotOpen);
  return *adaptor;
}

template <class Command>
bool TRingvane::TCore::RunMemoryCommand(int32_t adaptorIndex, int32_t failedCode, Command&& command,
                                        std::string& message, int32_t& code) {
  try {
    TNumberDisplayAdaptor& adaptor = CheckAdaptor(adaptorIndex);
    try {
      command(adaptor);
      return true;
    } catch (...) {
      throw EError(ExceptionText(std::current_exception()), failedCode);
    }
  } catch (const EError& e) {
    message = e.Message();
    code = e.ErrorCode();
    return false;
  }
}

bool TRingvane::TCore::ReadMemory(TTcpClientDispatcher*, int32_t adaptorIndex, int32_t memoryNo,
                                  PNumberDisplayData& record, std::string& message, int32_t& code) {
  record.reset();
  // Once shutting down, commands answer without queueing behind the shut-down's exclusive hold.
  std::shared_lock<std::shared_mutex> guard(managerGuard_, std::defer_lock);
  if (!shuttingDown_)
    guard.lock();
  const bool ok = RunMemoryCommand(
      adaptorIndex, tcpproto::rcReadFailed,
      [&](TNumberDisplayAdaptor& adaptor) {
        if (!adaptor.HasMemory()) {
          std::shared_ptr<ICallHistory> history;
          {
            std::lock_guard<std::mutex> lock(historyLock_);
            history = memoryHistory_;
          }
          record = ReadHistoryMemory(history.get(), adaptorIndex, memoryNo, adaptor.Clock().Now());
          return;
        }
        adaptor.ReadMemory(memoryNo, record);
      },
      message, code);
  if (!ok)
    record.reset();
  return ok;
}

bool TRingvane::TCore::WriteMemory(TTcpClientDispatcher*, int32_t adaptorIndex,
                                   const std::string& text, std::string& message, int32_t& code) {
  std::shared_lock<std::shared_mutex> guard(managerGuard_);
  return RunMemoryCommand(
      adaptorIndex, tcpproto::rcWriteFailed,
      [&](TNumberDisplayAdaptor& adaptor) {
        if (!adaptor.HasMemory())
          throw EError(kNoMemoryText);  // the call log answers reads only
        adaptor.WriteMemory(text);
      },
      message, code);
}

void TRingvane::TCore::GetClientList(TTcpClientDispatcher*, std::vector<std::string>& lines) {
  std::shared_ptr<TTcpDispatcher> tcp;
  {
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    for (const TRunning& r : dispatchers_) {
      if (auto listener = std::dynamic_pointer_cast<TTcpDispatcher>(r.Worker)) {
        tcp = std::move(listener);
        break;
      }
    }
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

void TRingvane::TCore::DispatcherTrace(TDispatchWorker* dispatcher, const std::string& message) {
  if (GlobalLoggerCenter().Wants(lvTrace))
    LogMessage(dispatcher->LogPrefix() + message, lvTrace);
}

void TRingvane::TCore::DispatcherError(TDispatchWorker* dispatcher, const std::string& message) {
  LogMessage(dispatcher->LogPrefix() + message, lvError);
}

void TRingvane::TCore::DispatcherTerminated(TDispatchWorker* dispatcher) {
  std::shared_ptr<TDispatchWorker> ended;  // released outside the lock
  std::lock_guard<std::mutex> lock(dispatchersLock_);
  // From now on the hub neither hands this one records nor asks it to stop.
  for (TRunning& r : dispatchers_) {
    if (r.Worker.get() == dispatcher) {
      ended = std::move(r.Worker);
      break;
    }
  }
  dispatchersEnded_.notify_all();
}

void TRingvane::TCore::AdaptorPhoneDetect(TNumberDisplayAdaptor& adaptor, PNumberDisplayData data) {
  if (shuttingDown_ || !data)
    return;
  const std::string port = adaptor.GetPortName();
  {
    std::lock_guard<std::mutex> lock(adaptorPorts_->Lock);
    adaptorPorts_->Names[adaptor.Index()] = port;
  }
  // Copied under the lock (at most one per row), handed the call outside it.
  std::array<std::shared_ptr<TDispatchWorker>, std::size(kDispatcherRows)> targets;
  size_t count = 0;
  {
    std::shared_lock<std::shared_mutex> gate(startGate_);
    std::lock_guard<std::mutex> lock(dispatchersLock_);
    for (const TRunning& r : dispatchers_) {
      if (r.Worker && count < targets.size())
        targets[count++] = r.Worker;
    }
  }
  // Each only queues (a full queue drops the call for that dispatcher alone).
  for (size_t i = 0; i < count; ++i)
    targets[i]->Dispatch(data);
  ServerMetrics().CallReceived(data->AdaptorIndex(), data->NumType());
  LogNumber(port, *data);
}

void TRingvane::TCore::AdaptorStateChanged(TNumberDisplayAdaptor& adaptor) {
  // Told only when one opened or was lost: not open then means lost.
  adaptorBoard_->Update(adaptor.Index(),
                        adaptor.IsOpen() ? TAdaptorState::Open : TAdaptorState::Lost,
                        adaptor.GetPortName());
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
