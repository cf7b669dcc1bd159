/*
 * Talks to a telephone adapter on a serial line: it reports the number packet of an incoming call
 * and reads or writes the adapter's memory on request. Open configures the device and starts a
 * watch thread, whose line events go through HandleEvents and HandleCtsChange to the event
 * handlers. ReadMemory and WriteMemory run on the caller's thread and share lineLock_ with call
 * handling; busy_ tells the watch thread that a CTS change falls within such an exchange.
 * stateMutex_ guards the members that are swapped while threads run, such as device_. Port
 * discovery at the end opens candidate ports and keeps those that answer a memory read.
 */
#include "AlohaPC1Comm/AlohaPC1Comm.h"

#include "platform/TextCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/TextUtil.h"
#include "platform/MessageQueue.h"
#include "platform/SerialPorts.h"
#include "platform/TermiosSerialDevice.h"

namespace rv {
namespace {

using namespace alohapc1;

constexpr uint32_t kQueueSize = 128;
// The incoming packet must be in the receive queue within this time of the CTS change.
constexpr uint32_t kCallDeadlineMs = 1200;
// After a failed wait for line events the watch thread waits this long before the next one,
// so a device that has gone away does not spin the thread.
constexpr int kFailedWaitPauseMs = 1000;

// Guards the two defaults below. The clock is held as a bare pointer, so its owner must keep it
// alive for as long as components use it.
std::mutex g_defaultsMutex;
TSerialDeviceFactory g_defaultFactory;
IClock* g_defaultClock = nullptr;

std::mutex g_discoveryMutex;
TPortDiscovery g_discovery;

// Being noreturn, it may end a function or lambda that has to return a value, as in WriteBytes and
// HandleCtsChange.
[[noreturn]] void Raise(int32_t code, const std::string& message, uint32_t win32Code = 0) {
  throw EAlohaPC1CommError(message, code, win32Code);
}

// The result is built before the lock is released, so callers go on with a copy of their own and
// can call a copied handler or factory without holding the mutex.
template <typename T>
T Copy(std::mutex& mutex, const T& value) {
  std::lock_guard<std::mutex> lock(mutex);
  return value;
}

}  // namespace

// The entry travels as two decimal ASCII digits: 7 becomes "07". Hundreds are dropped, so 123
// would ask for entry 23.
std::vector<uint8_t> BuildReadMemoryCommand(uint8_t entry) {
  return {STX, CmdReadMemory, static_cast<uint8_t>('0' + (entry / 10) % 10),
          static_cast<uint8_t>('0' + entry % 10), ETX};
}

// The command has a fixed length whatever the text: unused places stay blank, and an empty text
// gives a field of blanks between the two header bytes and ETX.
std::vector<uint8_t> BuildWriteMemoryCommand(const std::string& text) {
  std::vector<uint8_t> command(WriteCommandSize, ' ');
  command[0] = STX;
  command[1] = CmdWriteMemory;
  // A long text is cut between characters, never inside one.
  std::memcpy(command.data() + 2, text.data(), Utf8CutLength(text, WriteTextSize));
  command[WriteCommandSize - 1] = ETX;
  return command;
}

// Line settings in the Win32 DCB layout: 9600 baud, 7 data bits, even parity, one stop bit. The
// setters take positions, so an index must match its field in that layout.
TDCBObject BuildAdaptorDcb() {
  TDCBObject d;
  d.SetLongValue(0, sizeof(TSerialDcb));
  d.SetLongValue(1, 9600);
  d.SetFlag(0, true);   // fBinary
  d.SetFlag(1, true);   // fParity
  d.SetFlag(2, true);   // fOutxCtsFlow
  d.SetFlag(3, false);  // fOutxDsrFlow
  d.SetDtrControl(1);
  for (int i = 4; i <= 9; ++i)
    d.SetFlag(i, false);
  d.SetRtsControl(1);
  d.SetFlag(10, true);  // fAbortOnError
  d.SetWordValue(0, 0);
  d.SetWordValue(1, 0);
  d.SetWordValue(2, 0);
  d.SetByteValue(0, 7);
  d.SetByteValue(1, 2);  // even
  d.SetByteValue(2, 0);  // one stop bit
  d.SetCharValue(0, 0x11);
  d.SetCharValue(1, 0x13);
  d.SetCharValue(2, 0);
  d.SetCharValue(3, 0);
  d.SetCharValue(4, 0);
  return d;
}

// --- component ----------------------------------------------------------------------------

TAlohaPC1Comm::TAlohaPC1Comm() {
  // The defaults are taken over once, here. A later SetDefaultDeviceFactory or SetDefaultClock
  // reaches only components constructed after it.
  std::lock_guard<std::mutex> lock(g_defaultsMutex);
  deviceFactory_ =
      g_defaultFactory ? g_defaultFactory : TSerialDeviceFactory(CreateTermiosSerialDevice);
  clock_ = g_defaultClock ? g_defaultClock : &SystemClock();
}

TAlohaPC1Comm::~TAlohaPC1Comm() {
  // Set before Close, so that Trace, and with it CheckApi, stays quiet while the object is being
  // taken down.
  destroying_ = true;
  // Active while loading or designing only stores a flag, so it is not asked here: a line that
  // is still open (Open called directly) is closed in every state, or its watch thread would
  // outlive the component.
  if (watchThread_ || Device())
    active_ = true;
  try {
    Close();
  } catch (...) {
    // Closing on destruction is silent.
  }
  notifyWindow_.reset();
}

void TAlohaPC1Comm::SetDefaultDeviceFactory(TSerialDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(g_defaultsMutex);
  g_defaultFactory = std::move(factory);
}

void TAlohaPC1Comm::SetDefaultClock(IClock* clock) {
  std::lock_guard<std::mutex> lock(g_defaultsMutex);
  g_defaultClock = clock;
}

void TAlohaPC1Comm::SetDeviceFactory(TSerialDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // An empty factory goes back to the termios device. Open asks the factory each time, so a change
  // takes effect at the next Open and leaves a line already open alone.
  deviceFactory_ = factory ? std::move(factory) : TSerialDeviceFactory(CreateTermiosSerialDevice);
}

void TAlohaPC1Comm::SetClock(IClock& clock) {
  // Just the address is kept; the clock must outlive its use by this component and its watch
  // thread.
  clock_ = &clock;
}

void TAlohaPC1Comm::SetActive(bool value) {
  // Tested before the comparison with active_, so that while loading the last value set wins, even
  // one equal to the present state. Loaded applies it.
  if (loading_) {
    streamedActive_ = value;
    return;
  }
  if (value == active_.load())
    return;
  if (designing_) {
    active_ = value;
    return;
  }
  if (value) {
    Open();
  } else {
    Close();
  }
}

std::string TAlohaPC1Comm::PortName() const {
  return Copy(stateMutex_, portName_);
}

void TAlohaPC1Comm::SetPortName(const std::string& value) {
  // Setting the present name again is accepted on an open line; a different name raises
  // ErrNotClosed.
  if (value == PortName())
    return;
  CheckClosed();
  // Locked only now because PortName above takes the same mutex, which is not recursive.
  std::lock_guard<std::mutex> lock(stateMutex_);
  portName_ = value;
}

void TAlohaPC1Comm::BeginLoading() {
  loading_ = true;
}

void TAlohaPC1Comm::Loaded() {
  // Cleared first, or SetActive would merely store the value again instead of opening the line.
  loading_ = false;
  SetActive(streamedActive_);
}

void TAlohaPC1Comm::SetOnPhoneDetect(TPhoneDetectEvent handler) {
  phoneDetect_.SetHandler(std::move(handler));
}
void TAlohaPC1Comm::SetOnCommError(TCommErrorEvent handler) {
  commError_.SetHandler(std::move(handler));
}
void TAlohaPC1Comm::SetOnError(TErrorEvent handler) {
  error_.SetHandler(std::move(handler));
}
void TAlohaPC1Comm::SetOnTrace(TTraceEvent handler) {
  trace_.SetHandler(std::move(handler));
}
void TAlohaPC1Comm::SetOnAsyncCommError(TCommErrorEvent handler) {
  commError_.SetAsyncHandler(std::move(handler));
}
void TAlohaPC1Comm::SetOnAsyncError(TErrorEvent handler) {
  error_.SetAsyncHandler(std::move(handler));
}
void TAlohaPC1Comm::SetOnAsyncTrace(TTraceEvent handler) {
  trace_.SetAsyncHandler(std::move(handler));
}
void TAlohaPC1Comm::SetOnLineGone(TLineGoneEvent handler) {
  // This handler is called directly on the watch thread, not through the notify target. It may
  // call Close there, since Close does not wait for the thread it runs on.
  std::lock_guard<std::mutex> lock(stateMutex_);
  onLineGone_ = std::move(handler);
}

// The shared pointer keeps the device alive for the operation in hand even if Close drops device_
// meanwhile. It is null while the line is closed, so callers test it.
std::shared_ptr<ISerialDevice> TAlohaPC1Comm::Device() const {
  return Copy(stateMutex_, device_);
}

std::shared_ptr<TMessageTarget> TAlohaPC1Comm::NotifyWindow() const {
  return Copy(stateMutex_, notifyWindow_);
}

// Raises if the device cannot be opened. The setup calls after that go through CheckApi, which
// just traces a failure, so opening carries on past them. Calling it on an active component does
// nothing.
void TAlohaPC1Comm::Open() {
  if (active_)
    return;
  if (!asyncHandling_) {
    // Made before the first trace so that it reaches the opening thread too. The target of an
    // earlier open period is kept when this thread opens again: events it still holds (a call
    // posted just before Close) are delivered at the next pump instead of being dropped.
    std::shared_ptr<TMessageTarget> window = NotifyWindow();
    if (!window || window->Queue() != TMessageQueue::Current()) {
      // Every event is a typed post; no numbered message reaches the target.
      window = std::make_shared<TMessageTarget>([](const TMessage&) {});
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    notifyWindow_ = std::move(window);
  } else {
    std::lock_guard<std::mutex> lock(stateMutex_);
    notifyWindow_.reset();
  }
  Trace("***回線オープン***");
  const std::string portName = PortName();
  std::shared_ptr<ISerialDevice> device = Copy(stateMutex_, deviceFactory_)();
  if (!device->Open(portName)) {
    // Fetched before anything else runs, since later calls could replace the last error.
    const int error = SerialLastError();
    Raise(ErrOpen, Format("%sポートをオープンできません。", portName.c_str()),
          static_cast<uint32_t>(error));
  }
  try {
    const TDCBObject dcb = BuildAdaptorDcb();
    CheckApi(device->SetState(dcb.Dcb()), "SetCommState");
    CheckApi(device->SetupQueues(kQueueSize, kQueueSize), "SetupComm");
    CheckApi(device->Purge(PURGE_ALL), "PurgeComm");
    TSerialTimeouts timeouts;
    timeouts.ReadIntervalTimeout = kSerialMaxTimeout;
    CheckApi(device->SetTimeouts(timeouts), "SetCommTimeouts");
    // Received data alone does not wake the watch thread; a call is noticed by its CTS change.
    CheckApi(device->SetEventMask(EV_CTS | EV_ERR), "SetCommMask");
    {
      // Must come before SetRts, which finds the device through device_.
      std::lock_guard<std::mutex> lock(stateMutex_);
      device_ = device;
    }
    // RTS stays on while the line is idle; Transmit drops it around each send.
    SetRts();
    // Both flags are reset before the new thread starts, because that thread reads busy_ and may
    // set lineGone_.
    busy_ = false;
    lineGone_ = false;
    auto thread = std::make_shared<TEventWatchThread>(this, device);
    TThread::Launch(thread);
    watchThread_ = std::move(thread);
    active_ = true;
  } catch (...) {
    {
      // active_ is still false here, so Close would return at once; the device has to be withdrawn
      // and closed on the spot.
      std::lock_guard<std::mutex> lock(stateMutex_);
      device_.reset();
    }
    device->Close();
    throw;
  }
}

// The order matters: stop the watch thread, wait for it, and only then purge and close the device
// it was waiting on. A second call after a completed close does nothing.
void TAlohaPC1Comm::Close() {
  if (!active_)
    return;
  Trace("***回線クローズ***");
  std::shared_ptr<TEventWatchThread> thread = std::move(watchThread_);
  std::shared_ptr<ISerialDevice> device = Device();
  // Requested before the mask changes, so that the thread, once woken, sees Terminated and leaves
  // without handling the wake-up as a line event.
  if (thread)
    thread->Terminate();
  // A new mask ends the watch thread's wait at once.
  if (device)
    CheckApi(device->SetEventMask(0), "SetCommMask");
  if (thread) {
    // Closed from a handler on the watch thread, it ends when the handler returns and frees
    // itself (it holds its own reference). Otherwise it may be inside an incoming-call
    // handling (up to about 1.3 s); it must be gone before the component may be freed.
    if (!thread->IsCurrentThread())
      thread->WaitFor();
    thread.reset();
  }
  if (device) {
    CheckApi(device->Purge(PURGE_ALL), "PurgeComm");
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      device_.reset();
    }
    CheckApi(device->Close(), "CloseHandle");
  }
  active_ = false;
}

// --- raw means -----------------------------------------------------------------------------

uint32_t TAlohaPC1Comm::InQueueCount() {
  // With no device, EBADF is set so that the trace carries a reason. A failure counts as 0 bytes,
  // so a loop polling for input runs on to its time limit instead of breaking off.
  auto device = Device();
  uint32_t errors = 0;
  TSerialStatus status;
  bool ok = device ? device->ClearError(errors, &status) : (SetSerialLastError(EBADF), false);
  CheckApi(ok, "ClearCommError");
  return ok ? status.InQue : 0;
}

uint32_t TAlohaPC1Comm::OutQueueCount() {
  auto device = Device();
  uint32_t errors = 0;
  TSerialStatus status;
  bool ok = device ? device->ClearError(errors, &status) : (SetSerialLastError(EBADF), false);
  CheckApi(ok, "ClearCommError");
  return ok ? status.OutQue : 0;
}

void TAlohaPC1Comm::SetRts() {
  auto device = Device();
  CheckApi(device ? device->SetRts() : (SetSerialLastError(EBADF), false),
           "EscapeCommFunction - SETRTS");
}

void TAlohaPC1Comm::ClearRts() {
  auto device = Device();
  CheckApi(device ? device->ClearRts() : (SetSerialLastError(EBADF), false),
           "EscapeCommFunction - CLRRTS");
}

// A failed query counts as CTS off, which makes ReadMemory and WriteMemory raise ErrCtsOff rather
// than send.
bool TAlohaPC1Comm::CtsOn() {
  auto device = Device();
  uint32_t status = 0;
  bool ok = device ? device->GetModemStatus(status) : (SetSerialLastError(EBADF), false);
  CheckApi(ok, "GetCommModemStatus");
  return ok && (status & MS_CTS_ON) != 0;
}

void TAlohaPC1Comm::Purge() {
  auto device = Device();
  CheckApi(device ? device->Purge(PURGE_ALL) : (SetSerialLastError(EBADF), false), "PurgeComm");
}

// True means all bytes were written. False means the write is still pending, and the caller has to
// watch OutQueueCount, as Transmit does. Anything else raises: 5 bytes asked and 3 written gives
// ErrShortWrite.
bool TAlohaPC1Comm::WriteBytes(const void* buffer, uint32_t count) {
  auto device = Device();
  uint32_t written = 0;
  TSerialIo result = TSerialIo::Failed;
  if (device) {
    result = device->Write(buffer, count, written);
  } else {
    SetSerialLastError(EBADF);
  }
  switch (result) {
    case TSerialIo::Done:
      if (written != count) {
        Raise(ErrShortWrite, Format("書き込み不足です。（要求=%d 実際=%d）",
                                    static_cast<int>(count), static_cast<int>(written)));
      }
      return true;
    case TSerialIo::Pending:
      return false;
    case TSerialIo::Failed:
    default:
      Raise(ErrWrite, "書き込みできません。", static_cast<uint32_t>(SerialLastError()));
  }
}

// Returns only with the full count; less raises ErrShortRead. Callers therefore check InQueueCount
// first.
void TAlohaPC1Comm::ReadBytes(void* buffer, uint32_t count) {
  auto device = Device();
  uint32_t read = 0;
  TSerialIo result = TSerialIo::Failed;
  if (device) {
    result = device->Read(buffer, count, read);
  } else {
    SetSerialLastError(EBADF);
  }
  if (result == TSerialIo::Pending) {
    Trace("重複したI/O処理を実行中(R)");
    // device cannot be null here, as only its own Read yields Pending. The count from FinishRead
    // then passes the same length check as a direct read.
    if (!device->FinishRead(read)) {
      Raise(ErrRead, "読み込みできません。", static_cast<uint32_t>(SerialLastError()));
    }
    result = TSerialIo::Done;
  }
  if (result == TSerialIo::Failed) {
    Raise(ErrRead, "読み込みできません。", static_cast<uint32_t>(SerialLastError()));
  }
  if (read < count) {
    Raise(ErrShortRead, Format("読み込み不足です。（要求=%d 実際=%d）", static_cast<int>(count),
                               static_cast<int>(read)));
  }
}

void TAlohaPC1Comm::Lock() {
  // The mutex is recursive, so a thread that holds the line through Lock can still call ReadMemory
  // or WriteMemory. Each Lock needs its own Unlock on the same thread.
  lineLock_.lock();
}

void TAlohaPC1Comm::Unlock() {
  lineLock_.unlock();
}

void TAlohaPC1Comm::CheckClosed() {
  // While designing, active_ is just a stored flag with no line behind it, so neither this check
  // nor CheckOpen applies.
  if (!designing_ && active_)
    Raise(ErrNotClosed, "回線をクローズしてから設定して下さい。");
}

void TAlohaPC1Comm::CheckOpen() {
  if (!designing_ && !active_)
    Raise(ErrNotOpen, "ポートはオープンしていません。");
}

void TAlohaPC1Comm::Trace(const std::string& text, uint32_t win32Code) {
  if (destroying_)
    return;
  DoTrace(text, win32Code);
}

// Turns a failed call into a trace with the last error and does not raise by itself. Callers go
// on, so each must cope with the failed result.
void TAlohaPC1Comm::CheckApi(bool succeeded, const std::string& apiName) {
  if (succeeded)
    return;
  const int error = SerialLastError();
  Trace(apiName, static_cast<uint32_t>(error));
}

// --- events --------------------------------------------------------------------------------

void TAlohaPC1Comm::DoPhoneDetect(const TPhoneNumberPacket& packet) {
  // The temporary shared pointer lives until Raise returns, so the target cannot vanish during the
  // call even if Open replaces it on another thread. The other Do methods rely on the same.
  phoneDetect_.Raise(asyncHandling_, NotifyWindow().get(), this, packet);
}

void TAlohaPC1Comm::DoCommError(uint32_t mask) {
  commError_.Raise(asyncHandling_, NotifyWindow().get(), this, mask);
}

void TAlohaPC1Comm::DoError(const std::string& text) {
  error_.Raise(asyncHandling_, NotifyWindow().get(), this, text);
}

void TAlohaPC1Comm::DoTrace(const std::string& text, uint32_t code) {
  trace_.Raise(asyncHandling_, NotifyWindow().get(), this, text, code);
}

// Runs on the opening thread: a raising handler must not take the rest of the thread's queued
// posts with it; its message becomes an error event.
void TAlohaPC1Comm::PostedHandlerFailed(std::exception_ptr failure) {
  try {
    // Rethrowing is how the stored exception's type, and so its message, is recovered.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    DoError(e.what());
  } catch (...) {
    DoError("不明な例外が発生しました。");
  }
}

// --- the adapter's exchanges ---------------------------------------------------------------

void TAlohaPC1Comm::Transmit(const std::vector<uint8_t>& bytes, uint32_t pauseMs, uint32_t limitMs,
                             int32_t errorCode, const char* sendText) {
  // Sends one packet framed by RTS: on for 10 ms, off for pauseMs, the bytes, then on again.
  // limitMs bounds the wait for a pending write; bytes still queued afterwards raise errorCode.
  IClock& clock = *clock_;
  Trace("RTSをOFFにします。");
  // Raised first so that ClearRts gives a real on-to-off change, whatever state RTS was in.
  SetRts();
  clock.Sleep(10);
  ClearRts();
  clock.Sleep(pauseMs);
  Trace(sendText);
  if (!WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    const uint32_t start = clock.TickCount();
    while (OutQueueCount() != 0 && TickDiff(clock.TickCount(), start) < limitMs)
      clock.Sleep(10);
  }
  Trace("RTSをONにします。");
  // Done before the check for leftover bytes, so a send timeout also leaves RTS on.
  SetRts();
  const uint32_t left = OutQueueCount();
  if (left > 0) {
    Trace(Format("送信タイムアウト発生（OutQueSize=%d）", static_cast<int>(left)));
    Raise(errorCode, "パケット送信タイムアウト");
  }
}

bool TAlohaPC1Comm::HandleCtsChange(bool ctsOn, TPhoneNumberPacket& packet) {
  Trace(ctsOn ? "***ＣＴＳオン***" : "***ＣＴＳオフ***");
  // Tested before lineLock_ is taken, so the watch thread returns at once. Waiting for the lock
  // instead, it could take up the line after the exchange and look for a call.
  if (busy_) {
    Trace("メモリ読み出し、またはメモリ書き出し実行中");
    return false;
  }
  if (!ctsOn)
    return false;

  IClock& clock = *clock_;
  // Taken before the lock, so time spent waiting for lineLock_ counts against the deadline.
  const uint32_t start = clock.TickCount();
  auto beforeDeadline = [&] { return TickDiff(clock.TickCount(), start) < kCallDeadlineMs; };
  auto queueCount = [this] { return static_cast<int>(InQueueCount()); };
  std::unique_lock<std::recursive_mutex> lock(lineLock_);
  // Pairs the end trace with the start trace; a CTS change with an empty queue writes neither.
  bool started = false;

  auto body = [&]() -> bool {
    if (InQueueCount() < 1) {
      clock.Sleep(100);
      Trace(Format("受信キューに着信データが入っていません。（InQueSize=%d）", queueCount()));
      return false;
    }
    started = true;
    Trace("***電話着信処理開始***");
    // Read once, so the decision and the trace below use the same number. Fewer or more bytes than
    // one packet both take the resend path.
    const uint32_t n = InQueueCount();
    if (n == PacketSize) {
      Trace("受信キューから電話番号パケットの読み込み");
      ReadBytes(&packet, PacketSize);
      // If the ACK cannot be sent, this raises and the call is not reported, although its packet
      // has been read.
      Transmit({ACK}, 100, 300, ErrSendTimeout, "ACKを送信します");
      if (check2ndPacket_) {
        Trace("再送信パケットが来るかチェックします。");
        // Without a second packet this waits out the deadline and delays the call event: if 200 ms
        // have passed since the CTS change, up to about 1000 ms more.
        while (InQueueCount() < PacketSize && beforeDeadline())
          clock.Sleep(10);
        const int left = queueCount();
        // Even part of a packet is purged, or it would add to the byte count of the next call and
        // spoil its size check.
        if (left != 0) {
          Trace(Format("着信パケットの二重受信発生（InQueSize=%d）", left));
          Purge();
        }
      }
      return true;
    }
    Trace(Format("受信タイムアウトまたは受信データ異常発生（InQueSize=%d）", static_cast<int>(n)));
    // The pause lets the rest of a damaged packet arrive, so that the purge removes it too and the
    // queue starts empty for the resent one.
    clock.Sleep(100);
    Purge();
    while (InQueueCount() < PacketSize && beforeDeadline())
      clock.Sleep(10);
    if (InQueueCount() == PacketSize) {
      Trace("再送信された着信パケットを受信します。");
      ReadBytes(&packet, PacketSize);
      return true;
    }
    Trace(
        Format("再送信された着信パケットの受信タイムアウトまたは受信データ異常発生（InQueSize=%d）",
               queueCount()));
    clock.Sleep(100);
    Purge();
    Raise(ErrResentPacket, "パケット受信タイムアウトまたはデータ異常です。");
  };

  bool result = false;
  try {
    result = body();
  } catch (...) {
    // Released before the end trace, so a trace handler that runs in place does not hold up other
    // users of the line.
    lock.unlock();
    if (started)
      Trace("***電話着信処理終了***");
    throw;
  }
  lock.unlock();
  if (started)
    Trace("***電話着信処理終了***");
  return result;
}

// Blocks the caller for about 2.1 s at worst: 10 + 50 ms of RTS pauses, up to 1000 ms for sending,
// 50 ms, then up to 1000 ms for the answer. packet is untouched if an error comes before the final
// read.
void TAlohaPC1Comm::ReadMemory(uint8_t entry, TPhoneNumberPacket& packet) {
  CheckOpen();
  Trace("***アロハPC1メモリ読み出し開始***");
  const std::vector<uint8_t> command = BuildReadMemoryCommand(entry);
  IClock& clock = *clock_;
  std::unique_lock<std::recursive_mutex> lock(lineLock_);
  // Set under the lock, so it covers one exchange at a time.
  busy_ = true;
  auto body = [&] {
    // Stale bytes would be counted with the answer, which must be exactly one packet long.
    Purge();
    if (!CtsOn()) {
      Trace("CTSがOFFのためメモリ読み出しできません。");
      Raise(ErrCtsOff, "CTS がオフ状態のため通信できません。");
    }
    Transmit(command, 50, 1000, ErrSendTimeout, "メモリ読み出しコマンド送信");
    clock.Sleep(50);
    const uint32_t start = clock.TickCount();
    while (InQueueCount() < PacketSize && TickDiff(clock.TickCount(), start) < 1000)
      clock.Sleep(10);
    const uint32_t n = InQueueCount();
    if (n != PacketSize) {
      Trace(
          Format("受信タイムアウトまたは受信データ異常発生（InQueSize=%d）", static_cast<int>(n)));
      Raise(ErrReadAnswer, "パケット受信タイムアウトまたはデータ異常です。");
    }
    Trace("受信キューから電話番号パケットの読み込み");
    ReadBytes(&packet, PacketSize);
  };
  try {
    body();
  } catch (...) {
    // Cleared while the lock is still held; after unlocking, it could wipe out the flag just set
    // by another thread's exchange.
    busy_ = false;
    lock.unlock();
    Trace("***アロハPC1メモリ読み出し終了***");
    throw;
  }
  busy_ = false;
  lock.unlock();
  Trace("***アロハPC1メモリ読み出し終了***");
}

// Runs like ReadMemory, but the answer is a single byte. Success means that exactly one byte came
// and it was ACK; otherwise it raises, with a separate code for each kind of failure.
void TAlohaPC1Comm::WriteMemory(const std::string& text) {
  CheckOpen();
  Trace("***アロハPC1メモリ書き出し開始***");
  const std::vector<uint8_t> command = BuildWriteMemoryCommand(text);
  IClock& clock = *clock_;
  std::unique_lock<std::recursive_mutex> lock(lineLock_);
  busy_ = true;
  auto body = [&] {
    Purge();
    if (!CtsOn()) {
      Trace("CTSがOFFのためメモリ書き出しできません。");
      Raise(ErrCtsOff, "CTS がオフ状態のため通信できません。");
    }
    Transmit(command, 50, 1000, ErrWriteSendTimeout, "メモリ書き出しコマンド送信");
    clock.Sleep(50);
    const uint32_t start = clock.TickCount();
    while (InQueueCount() < 1 && TickDiff(clock.TickCount(), start) < 1000)
      clock.Sleep(10);
    const uint32_t n = InQueueCount();
    if (n != 1) {
      Trace(
          Format("受信タイムアウトまたは受信データ異常発生（InQueSize=%d）", static_cast<int>(n)));
      Raise(ErrWriteAnswer, "パケット受信タイムアウトまたはデータ異常です。");
    }
    Trace("受信キューからACK/NAKの読み込み");
    uint8_t answer = 0;
    ReadBytes(&answer, 1);
    if (answer != ACK)
      Raise(ErrNotAck, "ACK 以外を受信しました。");
  };
  try {
    body();
  } catch (...) {
    busy_ = false;
    lock.unlock();
    Trace("***アロハPC1メモリ書き出し終了***");
    throw;
  }
  busy_ = false;
  lock.unlock();
  Trace("***アロハPC1メモリ書き出し終了***");
}

// Runs on the watch thread. A mask with both bits set has its line error handled first. An
// exception from here ends up in Execute, which reports it and keeps watching.
void TAlohaPC1Comm::HandleEvents(uint32_t mask) {
  auto device = Device();
  if (!device)
    return;
  if (mask & EV_ERR) {
    uint32_t errors = 0;
    // Fetches the error bits that the handler receives; they are not the event mask passed in.
    device->ClearError(errors, nullptr);
    DoCommError(errors);
    if (!active_)
      return;  // closed by the handler
  }
  if (mask & EV_CTS) {
    uint32_t status = 0;
    // The event says only that CTS changed, so its present level is read here. A failed read
    // counts as off and starts no call handling.
    const bool ctsOn = device->GetModemStatus(status) && (status & MS_CTS_ON) != 0;
    TPhoneNumberPacket packet{};
    if (HandleCtsChange(ctsOn, packet))
      DoPhoneDetect(packet);
  }
}

// --- watch thread --------------------------------------------------------------------------

TEventWatchThread::TEventWatchThread(TAlohaPC1Comm* comm, std::shared_ptr<ISerialDevice> device)
    : comm_(comm), device_(std::move(device)), stop_(std::make_unique<TWakeEvent>()) {}

// Cuts short the pause after a failed wait. A thread blocked in WaitEvent is woken by the mask
// change in Close instead.
void TEventWatchThread::TerminateRequested() {
  stop_->Signal();
}

void TEventWatchThread::Execute() {
  auto report = [this](const std::string& text) {
    try {
      comm_->DoError(text);
    } catch (...) {
      // An error handler's own failure ends here.
    }
  };
  while (!Terminated()) {
    try {
      uint32_t events = 0;
      const bool ok = device_->WaitEvent(events);
      // Saved right after the wait, before the calls below can overwrite it.
      const int error = SerialLastError();
      if (Terminated())
        break;
      comm_->Clock().Sleep(1);
      if (!ok) {
        comm_->DoTrace("WaitCommEvent", static_cast<uint32_t>(error));
        if (SerialDeviceGone(error)) {
          // Nothing is left to watch: the owner hears of it once and may close and open again.
          comm_->lineGone_ = true;
          // Copied out so that the handler runs without stateMutex_, which Close and Open take
          // themselves.
          if (auto gone = Copy(comm_->stateMutex_, comm_->onLineGone_)) {
            try {
              gone(comm_, static_cast<uint32_t>(error));
            } catch (...) {
              // the thread ends all the same
            }
          }
          // Only the thread ends here; the component stays active until its owner calls Close.
          break;
        }
        // Waits on the event rather than the clock, so Close need not sit through the whole pause.
        stop_->Wait(kFailedWaitPauseMs);
        continue;
      }
      // A successful wait without events is how a replaced mask shows itself, so there is nothing
      // left to watch for.
      if (events == 0)
        break;
      comm_->HandleEvents(events);
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("不明な例外が発生しました。");
    }
  }
}

// --- port discovery ------------------------------------------------------------------------

bool ProbePort(TAlohaPC1Comm& comm, const std::string& portName) {
  // A port counts as an adapter's if memory entry 1 can be read from it. Any exception means no,
  // and comm is closed again for the next name.
  try {
    comm.SetPortName(portName);
    comm.Open();
    TPhoneNumberPacket scratch{};
    comm.ReadMemory(1, scratch);
    comm.Close();
    return true;
  } catch (...) {
    try {
      // Needed when Open succeeded but the read failed; if Open itself failed, this does nothing.
      comm.Close();
    } catch (...) {
    }
    return false;
  }
}

TPortDiscovery DefaultPortDiscovery() {
  TPortDiscovery d;
  d.ListPorts = [](std::vector<std::string>& list) { GetSerialPortNames(list); };
  return d;  // no Probe: one temporary component probes every port
}

void SetPortDiscovery(TPortDiscovery discovery) {
  std::lock_guard<std::mutex> lock(g_discoveryMutex);
  g_discovery = std::move(discovery);
}

void FindAdaptorPorts(std::vector<std::string>& list) {
  // Works on a copy, as probing can take seconds per port and must not hold the mutex that
  // SetPortDiscovery needs.
  FindAdaptorPorts(list, Copy(g_discoveryMutex, g_discovery));
}

// Appends to list without clearing it, in the order the ports were listed. With no ListPorts set,
// the system's serial ports are used.
void FindAdaptorPorts(std::vector<std::string>& list, const TPortDiscovery& discovery) {
  std::vector<std::string> names;
  if (discovery.ListPorts) {
    discovery.ListPorts(names);
  } else {
    GetSerialPortNames(names);
  }
  if (names.empty())
    return;
  if (discovery.Probe) {
    for (const auto& name : names) {
      if (discovery.Probe(name))
        list.push_back(name);
    }
    return;
  }
  // One component serves all names in turn; ProbePort closes it each time, which SetPortName
  // requires before it accepts another name.
  TAlohaPC1Comm comm;
  for (const auto& name : names) {
    if (ProbePort(comm, name))
      list.push_back(name);
  }
}

}  // namespace rv
