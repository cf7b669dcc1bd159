#include "server/NumberDisplayAdaptorManager.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "common/Logger.h"
#include "common/RingvaneEnv.h"
#include "common/TextUtil.h"
#include "server/NDAAlohaPC1.h"
#include "server/NDAVirtual.h"

namespace rv {
namespace {

constexpr uint32_t kRetrySliceMs = 500;

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

std::string Prefix(int32_t index) {
  return "Adaptors[" + std::to_string(index) + "]";
}

TNDAAlohaPC1* AsDevice(TNumberDisplayAdaptor* a) {
  return dynamic_cast<TNDAAlohaPC1*>(a);
}

const TNDAdaptors& GlobalAdaptorSettings() {
  if (!GlobalEnviron)
    throw std::runtime_error("settings are not loaded");
  return GlobalEnviron->Adaptors;
}

}  // namespace

TNumberDisplayAdaptorManager::TNumberDisplayAdaptorManager(INDAEventListener* listener)
    : TNumberDisplayAdaptorManager(listener, GlobalAdaptorSettings()) {}

TNumberDisplayAdaptorManager::TNumberDisplayAdaptorManager(INDAEventListener* listener,
                                                           const TNDAdaptors& settings,
                                                           TAdaptorManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : SystemClock()),
      listener_(listener) {
  Build(settings);
  const uint32_t interval = static_cast<uint32_t>(std::max(settings.ConnRetryInterval, 0)) * 1000u;
  if (!TryOpenAll() && interval != 0) {
    retryThread_ = std::make_unique<TConnRetryThread>(
        *this, interval, clock_, [this](const std::string& m, int l) { Log(m, l); });
    retryThread_->Start();
  }
}

TNumberDisplayAdaptorManager::~TNumberDisplayAdaptorManager() {
  if (retryThread_) {
    retryThread_->Terminate();
    // An attempt in progress is finished first; one that waits for a connection gives up.
    for (auto& adaptor : adaptors_)
      adaptor->CancelOpen();
    retryThread_->WaitFor();
    retryThread_.reset();
  }
  for (auto& adaptor : adaptors_)
    adaptor.reset();
  adaptors_.clear();
}

void TNumberDisplayAdaptorManager::Build(const TNDAdaptors& settings) {
  if (settings.Count() == 0) {
    Log("ナンバーディスプレイアダプタ数が 0 になっています。", lvWarning);
  }
  for (int i = 0; i < settings.Count(); ++i) {
    const std::string& name = settings.Item(i).CommPortName;
    std::unique_ptr<TNumberDisplayAdaptor> adaptor;
    std::string line;
    if (name.empty()) {
      adaptor = std::make_unique<TNDAAlohaPC1>(i, listener_, clock_);
      adaptor->SetPortName("");  // the line's own default would be a fixed port
      line = Prefix(i) + " = 自動検索";
    } else if (name.size() >= 5 && EqualsNoCase(name.substr(0, 5), "DEMO:")) {
      adaptor = std::make_unique<TNDAVirtual>(i, listener_, clock_);
      adaptor->SetPortName(name.substr(5));
      line = Prefix(i) + " = シミュレータ " + Quoted(adaptor->GetPortName());
    } else {
      adaptor = std::make_unique<TNDAAlohaPC1>(i, listener_, clock_);
      adaptor->SetPortName(name);
      line = Prefix(i) + " = " + Quoted(adaptor->GetPortName());
    }
    adaptors_.push_back(std::move(adaptor));
    Log(line, lvTrace);
  }
}

void TNumberDisplayAdaptorManager::Log(const std::string& message, int level) const {
  if (options_.Log) {
    options_.Log(message, level);
  } else {
    LogMessage(message, level);
  }
}

bool TNumberDisplayAdaptorManager::RetryThreadRunning() const {
  return retryThread_ && !retryThread_->Finished();
}

bool TNumberDisplayAdaptorManager::TryOpenAll() {
  bool automatic = false;
  bool failed = false;
  for (auto& a : adaptors_) {
    TNDAAlohaPC1* device = AsDevice(a.get());
    if (device && device->GetPortName().empty()) {
      automatic = true;
      continue;
    }
    if (a->IsOpen())
      continue;
    try {
      a->Open();
      Log(Prefix(a->Index()) + " = " + Quoted(a->GetPortName()) + " をオープンしました。", lvTrace);
    } catch (...) {
      failed = true;
      Log(Prefix(a->Index()) + " = " + Quoted(a->GetPortName()) + " をオープンできません。",
          lvError);
    }
  }
  if (!automatic)
    return !failed;

  std::vector<std::string> ports = FindFreePorts();
  if (ports.empty()) {
    Log("ナンバーディスプレイアダプタに接続している通信ポートが見つかりません。", lvWarning);
  } else {
    for (auto& a : adaptors_) {
      if (ports.empty())
        break;
      TNDAAlohaPC1* device = AsDevice(a.get());
      if (!device || !device->GetPortName().empty())
        continue;
      const std::string port = ports.front();
      ports.erase(ports.begin());
      try {
        device->SetPortName(port);
        Log("自動ポート: [" + port + "]", lvTrace);
        device->Open();
        Log(Prefix(a->Index()) + " = " + Quoted(port) + " をオープンしました。", lvTrace);
      } catch (const std::exception& e) {
        Log(Prefix(a->Index()) + " = " + Quoted(port) + " をオープンできません。(" + e.what() + ")",
            lvError);
        try {
          device->SetPortName("");
        } catch (...) {
        }
        failed = true;
      }
    }
  }
  for (auto& a : adaptors_) {
    TNDAAlohaPC1* device = AsDevice(a.get());
    if (device && device->GetPortName().empty())
      return false;
  }
  // A fixed entry that failed in the first pass fails the attempt too.
  return !failed;
}

std::vector<std::string> TNumberDisplayAdaptorManager::FindFreePorts() {
  std::vector<std::string> found;
  if (options_.Discovery.ListPorts || options_.Discovery.Probe) {
    FindAdaptorPorts(found, options_.Discovery);
  } else {
    FindAdaptorPorts(found);
  }
  // Sorted as text without regard to case, each name once.
  std::vector<std::string> ports;
  for (auto& name : found) {
    auto pos = std::lower_bound(
        ports.begin(), ports.end(), name,
        [](const std::string& a, const std::string& b) { return LessNoCase(a, b); });
    if (pos != ports.end() && EqualsNoCase(*pos, name))
      continue;
    ports.insert(pos, name);
  }
  // Ports configured for an entry stay reserved for it, also while it cannot be opened.
  for (auto& a : adaptors_) {
    TNDAAlohaPC1* device = AsDevice(a.get());
    if (!device || device->IsOpen())
      continue;
    const std::string reserved = device->GetPortName();
    if (reserved.empty())
      continue;
    ports.erase(std::remove_if(ports.begin(), ports.end(),
                               [&](const std::string& p) { return EqualsNoCase(p, reserved); }),
                ports.end());
  }
  return ports;
}

// --- TConnRetryThread ---

TConnRetryThread::TConnRetryThread(TNumberDisplayAdaptorManager& manager, uint32_t intervalMs,
                                   IClock& clock, std::function<void(const std::string&, int)> log)
    : manager_(manager), interval_(intervalMs), clock_(clock), log_(std::move(log)) {}

TConnRetryThread::~TConnRetryThread() {
  Terminate();
  WaitFor();
}

void TConnRetryThread::TerminateRequested() {
  wake_.Signal();
}

void TConnRetryThread::Execute() {
  // The lowest priority this thread may take; a refusal changes nothing else.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  try {
    uint32_t t0 = clock_.TickCount();
    while (!Terminated()) {
      for (;;) {
        if (Terminated())
          return;
        const uint32_t elapsed = TickDiff(clock_.TickCount(), t0);
        if (elapsed >= interval_)
          break;
        const uint32_t left = interval_ - elapsed;
        clock_.WaitWake(wake_, left < kRetrySliceMs ? left : kRetrySliceMs);
      }
      t0 = clock_.TickCount();  // the next interval counts from the start of this attempt
      log_("ナンバーディスプレイアダプタのオープンをリトライします。", lvTrace);
      if (manager_.TryOpenAll()) {
        log_("リトライ完了", lvTrace);
        return;
      }
      log_("リトライ処理終了", lvTrace);
    }
  } catch (const std::exception& e) {
    log_(e.what(), lvError);
  } catch (...) {
  }
}

}  // namespace rv
