#include "server/NDAModem.h"

#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <optional>
#include <utility>

#include "common/TextUtil.h"
#include "platform/TermiosSerialDevice.h"
#include "platform/Thread.h"
#include "platform/WorkerLink.h"
#include "platform/WorkerLoop.h"
#include "server/HistoryMemory.h"
#include "server/ModemCallerId.h"

namespace rv {

namespace {

const char* const kMsgCancelled = "オープンは中止されました。";

// The default init switches formatted caller ID on. AT+VCID=1 is the command of the voice
// modem standard, which most modems sold today (and every USB modem in use on Linux) take; older
// chipsets answer it with ERROR and know their maker's command instead: AT#CID=1 on Rockwell and
// Conexant modems, AT%CCID=1 on Lucent and Agere ones. So these two are tried only after an ERROR,
// and the first OK ends the sequence. Nothing else is sent: a reset (ATZ) would throw away what
// the owner stored in the modem's profile.
const std::vector<TNDAModem::TInitStep> kDefaultInit{{"AT+VCID=1", "AT#CID=1", "AT%CCID=1"}};

// The line of a modem on a real serial port: 115200 baud (USB modems ignore it), 8 data bits, no
// parity, one stop bit, DTR and RTS on (a modem hangs up and ignores commands while DTR is off),
// no flow control (at these rates the modem's few lines never fill a buffer).
TSerialDcb ModemDcb() {
  TSerialDcb dcb;
  dcb.DCBlength = sizeof(TSerialDcb);
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  dcb.Parity = 0;
  dcb.StopBits = 0;
  dcb.Flags = DCB_fBinary | (1u << DCB_DtrControlShift) | (1u << DCB_RtsControlShift);
  return dcb;
}

// Readable text of a line for a trace: control bytes shown as escapes.
std::string Shown(std::string_view text) {
  return EscapeControlBytes(text);
}

}  // namespace

// --- the link between an adapter and its worker thread ---

struct TNDAModemLink : TWorkerLink {
  explicit TNDAModemLink(TNDAModem* adaptor) : Adaptor(adaptor) {}

  enum class EInit { Pending, Done, Failed };
  // Guarded by Mutex (Changed is notified when they change).
  EInit Init = EInit::Pending;
  std::string FailureText;
  int32_t FailureCode = 0;
  uint32_t FailureErrno = 0;
  bool Active = false;  // init done and the worker still reads the line

  TNDAModem* const Adaptor;  // reached only inside a pass of Gate

  template <typename F>
  void WithAdaptor(F&& fn) {
    TCallGate::TPass pass(Gate);
    if (pass)
      fn(*Adaptor);
  }
};

namespace {

// The worker thread of one open modem: owns the device, sleeps on it (and on its wake-up and the
// nearest deadline) in a worker loop, runs the init exchange, reads the caller-ID blocks and
// rings. Frees itself when it ends (after closing the device); its end is marked on the link.
class TModemThread : public TThread {
 public:
  static void Run(std::shared_ptr<TNDAModemLink> link, std::shared_ptr<ISerialDevice> device,
                  std::vector<TNDAModem::TInitStep> steps, std::string portName, int32_t index,
                  IClock& clock) {
    TThread::Launch(std::shared_ptr<TModemThread>(new TModemThread(
        std::move(link), std::move(device), std::move(steps), std::move(portName), index, clock)));
  }

  ~TModemThread() override { link_->MarkWorkerEnded(); }

 protected:
  void Execute() override;
  void TerminateRequested() override { link_->Wake.Signal(); }

 private:
  TModemThread(std::shared_ptr<TNDAModemLink> link, std::shared_ptr<ISerialDevice> device,
               std::vector<TNDAModem::TInitStep> steps, std::string portName, int32_t index,
               IClock& clock)
      : link_(std::move(link)),
        device_(std::move(device)),
        steps_(std::move(steps)),
        portName_(std::move(portName)),
        index_(index),
        clock_(clock) {}

  void Loop();
  void OnReadable(short revents);
  void Handle(std::vector<TModemEvent>& events);
  void Answer(bool ok);
  void StartInit();
  void SendCurrent();
  void InitDone();
  void InitFailed(const std::string& text, int32_t code, uint32_t error);
  void Gone(uint32_t error);
  void Call(const TModemCallerId* block);
  void Trace(const std::string& text, uint32_t code = 0);
  void Error(const std::string& text);
  // Ends the link: refuses to count as open from now on; an Open still waiting hears `text`.
  void EndLink(const std::string& text, int32_t code, uint32_t error);

  std::shared_ptr<TNDAModemLink> link_;
  std::shared_ptr<ISerialDevice> device_;
  const std::vector<TNDAModem::TInitStep> steps_;
  const std::string portName_;
  const int32_t index_;
  IClock& clock_;

  TModemLineReader reader_;
  TModemRingCycle rings_;
  bool opened_ = false;    // the first init succeeded: a failure now is a loss
  bool initing_ = false;   // a command awaits its answer
  size_t step_ = 0;        // of steps_
  size_t choice_ = 0;      // alternative of the step
  uint32_t answerBy_ = 0;  // tick by which the answer is due
  uint32_t blockBy_ = 0;   // tick at which a pending block is taken as complete
  bool ended_ = false;     // the thread ends after this round
};

void TModemThread::Execute() {
  link_->SetWorkerThread();
  try {
    Loop();
  } catch (const std::exception& e) {
    const std::string text = std::string("エラーのため通信スレッド終了（") + e.what() + "）";
    if (opened_)
      Error(text);
    EndLink(text, modem::ErrOpen, 0);
  } catch (...) {
    const std::string text = "エラーのため通信スレッド終了（不明な例外）";
    if (opened_)
      Error(text);
    EndLink(text, modem::ErrOpen, 0);
  }
  EndLink(kMsgCancelled, modem::ErrOpen, ECANCELED);
  device_->Close();
}

void TModemThread::EndLink(const std::string& text, int32_t code, uint32_t error) {
  bool wasActive = false;
  {
    std::lock_guard<std::mutex> lock(link_->Mutex);
    wasActive = link_->Active;
    link_->Active = false;
    if (link_->Init == TNDAModemLink::EInit::Pending) {
      link_->Init = TNDAModemLink::EInit::Failed;
      link_->FailureText = text;
      link_->FailureCode = code;
      link_->FailureErrno = error;
    }
    link_->Changed.notify_all();
  }
  // A loss of an open modem is heard once, after its own report; a Close (stop requested) is
  // never a loss.
  if (wasActive && !link_->StopRequested())
    link_->WithAdaptor([](TNDAModem& a) { a.ReportConnectionLost(); });
}

void TModemThread::Loop() {
  TWorkerLoop loop(link_->Wake, clock_);
  const int fd = device_->PollHandle();
  loop.Watch(fd, TWorkerLoop::kRead, [&](short revents) { OnReadable(revents); });
  StartInit();
  loop.Run([&] {
    if (ended_ || Terminated() || link_->StopRequested())
      return false;
    const uint32_t now = clock_.TickCount();
    if (reader_.BlockPending() && TickDiff(now, blockBy_) < 0x80000000u) {
      std::vector<TModemEvent> events;
      reader_.Flush(events);
      Handle(events);
    }
    if (rings_.Expire(now))
      Call(nullptr);
    if (initing_ && TickDiff(now, answerBy_) < 0x80000000u) {
      InitFailed(Format("%sポートのモデムが応答しません。（%s）", portName_.c_str(),
                        steps_[step_][choice_].c_str()),
                 modem::ErrNoAnswer, ETIMEDOUT);
    }
    if (ended_)
      return false;
    // The nearest of the deadlines that are set.
    std::optional<uint32_t> next;
    auto nearer = [&](uint32_t tick) {
      if (!next || static_cast<int32_t>(tick - *next) < 0)
        next = tick;
    };
    if (reader_.BlockPending())
      nearer(blockBy_);
    if (initing_)
      nearer(answerBy_);
    if (auto d = rings_.Deadline())
      nearer(*d + 1);
    if (next)
      loop.SetDeadline(*next);
    else
      loop.ClearDeadline();
    return true;
  });
}

void TModemThread::OnReadable(short revents) {
  char buffer[512];
  uint32_t n = 0;
  if (device_->Read(buffer, sizeof buffer, n) == TSerialIo::Failed) {
    const int error = SerialLastError();
    if (SerialDeviceGone(error)) {
      Gone(static_cast<uint32_t>(error));
      return;
    }
    throw EModemError("読み込みできません。", modem::ErrOpen, static_cast<uint32_t>(error));
  }
  if (n == 0) {
    // Nothing to read and the line has hung up (a USB modem unplugged, the far end closed).
    if (revents & (POLLHUP | POLLERR | POLLNVAL))
      Gone(EIO);
    return;
  }
  std::vector<TModemEvent> events;
  reader_.Feed(std::string_view(buffer, n), events);
  if (reader_.BlockPending())
    blockBy_ = clock_.TickCount() + TNDAModem::kBlockQuietMs;
  Handle(events);
}

void TModemThread::Handle(std::vector<TModemEvent>& events) {
  for (TModemEvent& e : events) {
    if (ended_)
      return;
    switch (e.Kind) {
      case TModemEvent::EKind::Ok:
      case TModemEvent::EKind::Error:
        if (initing_) {
          Answer(e.Kind == TModemEvent::EKind::Ok);
        } else {
          Trace(e.Kind == TModemEvent::EKind::Ok
                    ? "モデムから要求していない OK を受信しました。"
                    : "モデムから要求していない ERROR を受信しました。");
        }
        break;
      case TModemEvent::EKind::Ring: {
        const bool due = rings_.Ring(clock_.TickCount());
        Trace("RING");
        if (due)
          Call(nullptr);
      } break;
      case TModemEvent::EKind::Block:
        rings_.Block(clock_.TickCount());
        Call(&e.Block);
        break;
      case TModemEvent::EKind::Garbage:
        // What a modem prints after it has reset (its banner) or when its settings are lost:
        // caller ID is then off, so it is switched on again.
        Trace("モデムから不明な応答を受信しました。（" + Shown(e.Text) + "）");
        if (opened_ && !initing_) {
          Trace("モデムを初期化し直します。");
          StartInit();
        }
        break;
    }
  }
}

void TModemThread::StartInit() {
  step_ = 0;
  choice_ = 0;
  if (steps_.empty()) {
    InitDone();
    return;
  }
  SendCurrent();
}

void TModemThread::SendCurrent() {
  const std::string& command = steps_[step_][choice_];
  Trace("モデムへ送信: " + Shown(command));
  const std::string bytes = command + "\r";
  // Counted from before the write: the answer may come at once.
  answerBy_ = clock_.TickCount() + TNDAModem::kCommandTimeoutMs;
  uint32_t written = 0;
  const TSerialIo io = device_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), written);
  if (io == TSerialIo::Failed) {
    const int error = SerialLastError();
    if (SerialDeviceGone(error)) {
      Gone(static_cast<uint32_t>(error));
      return;
    }
    InitFailed("書き込みできません。", modem::ErrOpen, static_cast<uint32_t>(error));
    return;
  }
  if (io == TSerialIo::Done && written < bytes.size()) {
    InitFailed(Format("書き込み不足です。（要求=%d 実際=%d）", static_cast<int>(bytes.size()),
                      static_cast<int>(written)),
               modem::ErrOpen, 0);
    return;
  }
  initing_ = true;
}

void TModemThread::Answer(bool ok) {
  const std::string& command = steps_[step_][choice_];
  Trace("モデムの応答: " + std::string(ok ? "OK" : "ERROR") + "（" + Shown(command) + "）");
  initing_ = false;
  if (ok) {
    ++step_;
    choice_ = 0;
    if (step_ == steps_.size()) {
      InitDone();
      return;
    }
  } else if (++choice_ == steps_[step_].size()) {
    InitFailed(Format("%sポートのモデムがコマンドを受け付けません。（%s）", portName_.c_str(),
                      command.c_str()),
               modem::ErrRefused, 0);
    return;
  }
  SendCurrent();
}

void TModemThread::InitDone() {
  initing_ = false;
  if (opened_) {
    Trace("モデムを初期化しました。");
    return;
  }
  opened_ = true;
  std::lock_guard<std::mutex> lock(link_->Mutex);
  link_->Init = TNDAModemLink::EInit::Done;
  link_->Active = true;
  link_->Changed.notify_all();
}

void TModemThread::InitFailed(const std::string& text, int32_t code, uint32_t error) {
  initing_ = false;
  ended_ = true;
  Trace(text, error);
  if (opened_)
    Error(text);
  EndLink(text, code, error);
}

void TModemThread::Gone(uint32_t error) {
  ended_ = true;
  const std::string text = Format("%sポートのモデムとの回線が切れました。", portName_.c_str());
  Trace(text, error);
  EndLink(text, modem::ErrOpen, error);
}

void TModemThread::Call(const TModemCallerId* block) {
  PNumberDisplayData data = ModemCallRecord(index_, block, clock_.Now());
  if (block) {
    Trace("着信: NMBR=" + Shown(block->Number.value_or("")) +
          " DATE=" + Shown(block->Date.value_or("")) + " TIME=" + Shown(block->Time.value_or("")));
  } else {
    Trace("着信: 発信者番号のない呼び出し");
  }
  link_->WithAdaptor([&](TNDAModem& a) { a.ReportCall(data); });
}

void TModemThread::Trace(const std::string& text, uint32_t code) {
  link_->WithAdaptor([&](TNDAModem& a) {
    if (code != 0 || a.WantsTrace())
      a.ReportTrace(text, code);
  });
}

void TModemThread::Error(const std::string& text) {
  link_->WithAdaptor([&](TNDAModem& a) { a.ReportError(text); });
}

}  // namespace

// --- TNDAModem ---

TNDAModem::TNDAModem(int32_t index, INDAEventListener* listener, IClock& clock)
    : TNumberDisplayAdaptor(index, listener, clock) {}

TNDAModem::~TNDAModem() {
  // An Open on another thread waits for the init while it holds the access lock.
  CancelOpen();
  Close();
  Lock();
  Unlock();
  // The worker an Open launched just before it let go of the lock.
  Close();
}

std::shared_ptr<TNDAModemLink> TNDAModem::CurrentLink() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return link_;
}

bool TNDAModem::IsOpen() {
  auto link = CurrentLink();
  if (!link)
    return false;
  std::lock_guard<std::mutex> lock(link->Mutex);
  return link->Active;
}

std::string TNDAModem::GetPortName() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return portName_;
}

void TNDAModem::SetPortName(const std::string& name) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  portName_ = name;
}

void TNDAModem::SetInitSequence(const std::string& setting) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  initSetting_ = setting;
}

void TNDAModem::SetDeviceFactory(TSerialDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  deviceFactory_ = std::move(factory);
}

std::vector<TNDAModem::TInitStep> TNDAModem::InitSteps(const std::string& setting) {
  std::vector<TInitStep> steps;
  for (std::string& command : ModemInitCommands(setting))
    steps.push_back({std::move(command)});
  return steps.empty() ? kDefaultInit : steps;
}

void TNDAModem::Open() {
  std::lock_guard<std::mutex> access(AccessMutex());
  if (IsOpen())
    return;
  std::string port, setting;
  TSerialDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    port = portName_;
    setting = initSetting_;
    factory = deviceFactory_;
  }
  if (openCancelled_)
    throw EModemError(kMsgCancelled, modem::ErrOpen, ECANCELED);
  // The worker of a modem that was lost, or closed from its own thread, may still hold the
  // device: it is let go (and waited for) before the device is opened again.
  std::shared_ptr<TNDAModemLink> ended;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ended = std::move(link_);
    if (!ended)
      ended = std::move(closed_);
    closed_.reset();
  }
  if (ended)
    Detach(*ended);
  std::shared_ptr<ISerialDevice> device =
      factory ? std::shared_ptr<ISerialDevice>(factory()) : CreateTermiosSerialDevice();
  const std::string cannotOpen = Format("%sポートをオープンできません。", port.c_str());
  if (!device->Open(port))
    throw EModemError(cannotOpen, modem::ErrOpen, static_cast<uint32_t>(SerialLastError()));
  TSerialTimeouts timeouts;
  timeouts.ReadIntervalTimeout = kSerialMaxTimeout;
  if (!device->SetState(ModemDcb()) || !device->SetTimeouts(timeouts) ||
      !device->Purge(PURGE_ALL) || device->PollHandle() < 0) {
    const int error = device->PollHandle() < 0 ? EINVAL : SerialLastError();
    device->Close();
    throw EModemError(cannotOpen, modem::ErrOpen, static_cast<uint32_t>(error));
  }

  auto link = std::make_shared<TNDAModemLink>(this);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    link_ = link;
  }
  try {
    TModemThread::Run(link, device, InitSteps(setting), port, Index(), Clock());
  } catch (...) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    link_.reset();
    device->Close();
    throw;
  }

  std::string text;
  int32_t code = 0;
  uint32_t error = 0;
  {
    std::unique_lock<std::mutex> lock(link->Mutex);
    link->Changed.wait(
        lock, [&] { return link->Init != TNDAModemLink::EInit::Pending || openCancelled_.load(); });
    if (link->Init == TNDAModemLink::EInit::Done && !openCancelled_)
      return;
    text = link->Init == TNDAModemLink::EInit::Failed ? link->FailureText : kMsgCancelled;
    code = link->Init == TNDAModemLink::EInit::Failed ? link->FailureCode : modem::ErrOpen;
    error = link->Init == TNDAModemLink::EInit::Failed ? link->FailureErrno : ECANCELED;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (link_ == link)
      link_.reset();
  }
  Detach(*link);
  throw EModemError(text, code, error);
}

void TNDAModem::Close() {
  std::shared_ptr<TNDAModemLink> link;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    link = std::move(link_);
  }
  if (!link)
    return;
  Detach(*link);
  // Closed from the worker's own thread, the worker has not ended yet: the next Open waits.
  std::lock_guard<std::mutex> lock(stateMutex_);
  closed_ = std::move(link);
}

void TNDAModem::Detach(TNDAModemLink& link) {
  {
    std::lock_guard<std::mutex> lock(link.Mutex);
    link.Active = false;
  }
  link.RequestStop();
  // Waits out a call into the adapter in progress; afterwards the worker cannot reach us.
  link.Gate.Detach();
  link.WaitWorkerEnded(kThreadEndWaitMs);
}

void TNDAModem::CancelOpen() {
  openCancelled_ = true;
  if (auto link = CurrentLink()) {
    std::lock_guard<std::mutex> lock(link->Mutex);
    link->Changed.notify_all();
  }
}

void TNDAModem::ReadMemory(int32_t, PNumberDisplayData&) {
  throw EModemError(kNoMemoryText, modem::ErrNoMemory);
}

void TNDAModem::WriteMemory(const std::string&) {
  throw EModemError(kNoMemoryText, modem::ErrNoMemory);
}

void TNDAModem::ReportCall(PNumberDisplayData data) {
  if (INDAEventListener* l = Listener())
    l->AdaptorPhoneDetect(*this, std::move(data));
}

void TNDAModem::ReportError(const std::string& text) {
  if (INDAEventListener* l = Listener())
    l->AdaptorError(*this, text);
}

bool TNDAModem::WantsTrace() const {
  const INDAEventListener* l = Listener();
  return l != nullptr && l->WantsAdaptorTrace();
}

void TNDAModem::ReportTrace(const std::string& text, uint32_t code) {
  if (INDAEventListener* l = Listener())
    l->AdaptorTrace(*this, text, code);
}

}  // namespace rv
