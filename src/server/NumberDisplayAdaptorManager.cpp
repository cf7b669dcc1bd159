#include "server/NumberDisplayAdaptorManager.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "common/Logger.h"
#include "common/PasswordFileWarning.h"
#include "common/RingvaneEnv.h"
#include "common/TextUtil.h"
#include "platform/Error.h"
#include "platform/TermiosSerialDevice.h"
#include "platform/WorkerLoop.h"
#include "server/NDAAlohaPC1.h"
#include "server/NDAAsterisk.h"
#include "server/NDAFritzBox.h"
#include "server/NDAModem.h"
#include "server/NDAVirtual.h"

namespace rv {
namespace {

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

std::string Prefix(int32_t index) {
  return "Adaptors[" + std::to_string(index) + "]";
}

TNDAAlohaPC1* AsDevice(TNumberDisplayAdaptor* a) {
  return dynamic_cast<TNDAAlohaPC1*>(a);
}

// Two port names for one device: the same path, or links to one device node
// (/dev/serial/by-id/... beside ttyACM0).
bool SameDevice(const std::string& a, const std::string& b) {
  const std::string pa = SerialDevicePath(a), pb = SerialDevicePath(b);
  if (pa == pb)
    return true;
  char ra[PATH_MAX], rb[PATH_MAX];
  return ::realpath(pa.c_str(), ra) && ::realpath(pb.c_str(), rb) && std::strcmp(ra, rb) == 0;
}

const TNDAdaptors& GlobalAdaptorSettings() {
  if (!GlobalEnviron)
    throw EError("settings are not loaded");
  return GlobalEnviron->Adaptors;
}

std::string GlobalAdaptorSettingsFile() {
  return GlobalEnviron ? GlobalEnviron->FileName : std::string();
}

// The entry's text after `prefix` (compared without regard to case); nullopt without it.
std::optional<std::string> AfterPrefix(const std::string& name, std::string_view prefix) {
  if (name.size() < prefix.size() || !EqualsNoCase(name.substr(0, prefix.size()), prefix))
    return std::nullopt;
  return name.substr(prefix.size());
}

TAdaptorManagerOptions StartOptions(std::stop_token startCancel) {
  TAdaptorManagerOptions options;
  options.StartCancel = std::move(startCancel);
  options.SettingsFile = GlobalAdaptorSettingsFile();
  return options;
}

}  // namespace

TNumberDisplayAdaptorManager::TNumberDisplayAdaptorManager(INDAEventListener* listener,
                                                           std::stop_token startCancel)
    : TNumberDisplayAdaptorManager(listener, GlobalAdaptorSettings(),
                                   StartOptions(std::move(startCancel))) {}

TNumberDisplayAdaptorManager::TNumberDisplayAdaptorManager(INDAEventListener* listener,
                                                           const TNDAdaptors& settings,
                                                           TAdaptorManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : SystemClock()),
      listener_(listener),
      intervalMs_(static_cast<uint32_t>(std::max(settings.ConnRetryInterval, 0)) * 1000u) {
  Build(settings);
  bool opened;
  {
    // A stop asked for during the start-up attempt makes every wait for a connection give up.
    std::stop_callback cancel(options_.StartCancel, [this] {
      for (auto& adaptor : adaptors_)
        adaptor->CancelOpen();
    });
    opened = TryOpenAll();
  }
  // Adapters lost during the attempt waited for its end (retrying_ was set).
  std::lock_guard<std::mutex> lock(lostMutex_);
  if ((!opened || !lost_.empty()) && intervalMs_ != 0) {
    StartRetryLocked();
  } else {
    retrying_ = false;
    lost_.clear();
  }
}

TNumberDisplayAdaptorManager::~TNumberDisplayAdaptorManager() {
  std::unique_ptr<TConnRetryThread> thread;
  {
    // From here on a lost adapter starts nothing.
    std::lock_guard<std::mutex> lock(lostMutex_);
    stopping_ = true;
    thread = std::move(retryThread_);
  }
  if (thread) {
    thread->Terminate();
    // An attempt in progress is finished first; one that waits for a connection gives up.
    for (auto& adaptor : adaptors_)
      adaptor->CancelOpen();
    thread->WaitFor();
    thread.reset();
  }
  for (auto& adaptor : adaptors_)
    adaptor.reset();
  adaptors_.clear();
}

void TNumberDisplayAdaptorManager::StartRetryLocked() {
  if (retryThread_) {
    // It has said it is done (RetryDone or RetryEnded) and touches nothing of ours any more.
    retryThread_->WaitFor();
    retryThread_.reset();
  }
  retrying_ = true;
  retryThread_ = std::make_unique<TConnRetryThread>(
      *this, intervalMs_, clock_, [this](const std::string& m, int l) { Log(m, l); });
  retryThread_->Start();
}

void TNumberDisplayAdaptorManager::AdaptorLost(TNumberDisplayAdaptor& adaptor) noexcept {
  try {
    std::lock_guard<std::mutex> lock(lostMutex_);
    if (stopping_)
      return;
    Log(Prefix(adaptor.Index()) + " = " + Quoted(adaptor.GetPortName()) + " が切断されました。",
        lvError);
    if (listener_)
      listener_->AdaptorStateChanged(adaptor);
    if (intervalMs_ == 0)
      return;  // never re-opened: it stays closed
    lost_.push_back(&adaptor);
    if (!retrying_) {
      StartRetryLocked();
    } else if (retryThread_) {
      retryThread_->Wake();
    }
  } catch (...) {
    // A thread that cannot be started leaves the adapter closed; nothing more can be done here.
  }
}

bool TNumberDisplayAdaptorManager::TakeLost() {
  std::vector<TNumberDisplayAdaptor*> lost;
  {
    std::lock_guard<std::mutex> lock(lostMutex_);
    lost.swap(lost_);
  }
  for (TNumberDisplayAdaptor* a : lost) {
    a->Close();
    if (automatic_[static_cast<size_t>(a->Index())]) {
      try {
        a->SetPortName("");
      } catch (...) {
      }
    }
  }
  return !lost.empty();
}

bool TNumberDisplayAdaptorManager::RetryDone() {
  std::lock_guard<std::mutex> lock(lostMutex_);
  if (!lost_.empty())
    return false;
  retrying_ = false;
  return true;
}

void TNumberDisplayAdaptorManager::RetryEnded() {
  std::lock_guard<std::mutex> lock(lostMutex_);
  retrying_ = false;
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
    } else if (auto fritz = AfterPrefix(name, "FRITZ:")) {
      adaptor = std::make_unique<TNDAFritzBox>(i, listener_, clock_);
      adaptor->SetPortName(*fritz);
      line = Prefix(i) + " = FRITZ!Box " + Quoted(adaptor->GetPortName());
    } else if (auto ami = AfterPrefix(name, "AMI:")) {
      const TNDAdaptor& entry = settings.Item(i);
      auto asterisk = std::make_unique<TNDAAsterisk>(i, listener_, clock_);
      asterisk->SetLogin(entry.AmiUser, entry.AmiSecret, entry.AmiMatch);
      adaptor = std::move(asterisk);
      adaptor->SetPortName(*ami);
      line = Prefix(i) + " = Asterisk " + Quoted(adaptor->GetPortName());
      if (!entry.AmiSecret.empty() && !options_.SettingsFile.empty()) {
        if (auto warning = SecretInReadableFileWarning(options_.SettingsFile))
          Log(Prefix(i) + ": " + *warning, lvWarning);
      }
    } else if (name.size() >= 6 && EqualsNoCase(name.substr(0, 6), "MODEM:")) {
      auto modem = std::make_unique<TNDAModem>(i, listener_, clock_);
      modem->SetPortName(Trim(name.substr(6)));
      modem->SetInitSequence(settings.Item(i).ModemInit);
      line = Prefix(i) + " = モデム " + Quoted(modem->GetPortName());
      adaptor = std::move(modem);
    } else {
      adaptor = std::make_unique<TNDAAlohaPC1>(i, listener_, clock_);
      adaptor->SetPortName(name);
      line = Prefix(i) + " = " + Quoted(adaptor->GetPortName());
    }
    adaptor->SetOnLost([this](TNumberDisplayAdaptor& lost) { AdaptorLost(lost); });
    if (options_.ConnectTimeoutMs != 0) {
      if (auto* sim = dynamic_cast<TNDAVirtual*>(adaptor.get()))
        sim->SetConnectTimeout(options_.ConnectTimeoutMs);
      if (auto* net = dynamic_cast<TNDANetwork*>(adaptor.get()))
        net->SetConnectTimeout(options_.ConnectTimeoutMs);
    }
    automatic_.push_back(name.empty());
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
  std::lock_guard<std::mutex> lock(lostMutex_);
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
      if (listener_)
        listener_->AdaptorStateChanged(*a);
    } catch (...) {
      failed = true;
      Log(Prefix(a->Index()) + " = " + Quoted(a->GetPortName()) + " をオープンできません。",
          lvError);
    }
  }
  if (!automatic)
    return !failed;
  if (options_.StartCancel.stop_requested())
    return false;  // no search while the server is being stopped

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
        if (listener_)
          listener_->AdaptorStateChanged(*a);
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
  } else if (options_.StartCancel.stop_possible()) {
    // Each probe takes a while when an adapter answers: a stop asked for meanwhile ends the
    // search at the next port.
    TAlohaPC1Comm comm;
    TPortDiscovery discovery;
    discovery.Probe = [&](const std::string& port) {
      return !options_.StartCancel.stop_requested() && ProbePort(comm, port);
    };
    FindAdaptorPorts(found, discovery);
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
  // So is a modem's device, open or not: a probe would send the adapter's commands to the modem.
  for (auto& a : adaptors_) {
    if (!dynamic_cast<TNDAModem*>(a.get()))
      continue;
    const std::string modem = a->GetPortName();
    ports.erase(std::remove_if(ports.begin(), ports.end(),
                               [&](const std::string& p) { return SameDevice(p, modem); }),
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
    TWorkerLoop loop(wake_, clock_);
    uint32_t t0 = clock_.TickCount();
    bool pending = false;  // an attempt is due (it failed, or an adapter was lost after it)
    bool done = false;     // every adapter is open
    loop.Run([&] {
      if (Terminated())
        return false;
      // A lost adapter lets go of its line at once; an attempt that was not due yet counts
      // its interval from the loss.
      if (manager_.TakeLost() && !pending)
        t0 = clock_.TickCount();
      pending = true;
      const uint32_t elapsed = TickDiff(clock_.TickCount(), t0);
      if (elapsed < interval_) {
        loop.SetDeadline(t0 + interval_);
        return true;
      }
      t0 = clock_.TickCount();  // the next interval counts from the start of this attempt
      log_("ナンバーディスプレイアダプタのオープンをリトライします。", lvTrace);
      if (manager_.TryOpenAll()) {
        log_("リトライ完了", lvTrace);
        if (manager_.RetryDone()) {
          done = true;
          return false;
        }
        pending = false;  // one was lost meanwhile: its interval counts from now
      } else {
        log_("リトライ処理終了", lvTrace);
      }
      loop.Wake();  // the next round sets the wait
      return true;
    });
    if (done)
      return;
  } catch (const std::exception& e) {
    log_(e.what(), lvError);
  } catch (...) {
  }
  manager_.RetryEnded();
}

}  // namespace rv
