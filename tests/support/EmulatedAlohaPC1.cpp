/*
 * Plays a serial line and the adapter behind it in memory, so that host code can run against an
 * ISerialDevice without hardware. A host write is recorded at once, leaves the transmit queue at
 * one byte per clock millisecond, and is then interpreted on the timer thread, which schedules the
 * answer into the receive queue that Read drains. Tests steer the same state from the other side
 * by delivering calls, injecting errors or unplugging the line. One mutex guards that state, and
 * one condition variable wakes both the timer thread and a blocked WaitEvent. Methods ending in
 * Locked expect the mutex to be held, while timed actions take it themselves and so must run with
 * it released.
 */
#include "support/EmulatedAlohaPC1.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rv {
namespace {

// Fixed capacity, whatever sizes the host passes to SetupQueues; bytes beyond it are dropped and
// reported as an overrun.
constexpr size_t kReceiveQueueSize = 128;
constexpr uint32_t kAnswerDelayMs = 20;
constexpr uint32_t kCtsDropMs = 50;  // CTS low before a call when it was high
constexpr uint8_t kRefusal = 0x15;

bool Fail(int error) {
  SetSerialLastError(error);
  return false;
}

}  // namespace

// The host's handle on the line. All state lives in the adapter, under its mutex.
class TEmulatedAlohaPC1::TPort final : public ISerialDevice {
 public:
  // The shared pointer keeps the adapter, and with it the mutex, alive for as long as a host
  // handle exists.
  explicit TPort(std::shared_ptr<TEmulatedAlohaPC1> line) : line_(std::move(line)) {}
  ~TPort() override { Close(); }

  bool Open(const std::string&) override {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (line_->goneError_ != 0)
      return Fail(ENOENT);
    if (mine_ || line_->open_)
      return Fail(EBUSY);
    // open_ says that the line is taken, mine_ that this handle took it. Both are needed so that a
    // second handle gets EBUSY and its Close cannot release the first one's line.
    mine_ = line_->open_ = true;
    ++line_->openCount_;
    line_->eventMask_ = 0;
    line_->pendingEvents_ = 0;
    return true;
  }
  bool IsOpen() const override {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    return mine_;
  }
  bool Close() override {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_)
      return true;
    mine_ = line_->open_ = false;
    line_->eventMask_ = 0;
    // A new generation releases a WaitEvent blocked on another thread, which then returns true
    // with no events.
    ++line_->maskGeneration_;
    line_->changed_.notify_all();
    return true;
  }
  bool SetState(const TSerialDcb& dcb) override {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_)
      return Fail(EBADF);
    line_->dcb_ = dcb;
    return true;
  }
  bool SetupQueues(uint32_t, uint32_t) override { return Check(); }
  bool Purge(uint32_t actions) override {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_)
      return Fail(EBADF);
    ++line_->purgeCount_;
    // The clear must come before the resend below, or it would wipe the packet that is just being
    // queued.
    if (actions & PURGE_RXCLEAR)
      line_->toHost_.clear();
    // The re-sent packet follows the host's purge of the short one, whatever the time: on a
    // loaded machine the host's pause before the purge may outlast any fixed delay.
    if (!line_->resendAtPurge_.empty()) {
      const std::vector<uint8_t> again = std::move(line_->resendAtPurge_);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly; otherwise a
      // later purge might send the packet again.
      line_->resendAtPurge_.clear();
      line_->QueueLocked(again.data(), again.size());
    }
    if (actions & PURGE_TXCLEAR)
      line_->txBytes_ = 0;
    return true;
  }
  bool SetTimeouts(const TSerialTimeouts&) override { return Check(); }
  bool SetEventMask(uint32_t mask) override {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_)
      return Fail(EBADF);
    line_->eventMask_ = mask;
    // Events gathered under the previous mask are forgotten, so a new wait reports just what
    // happens from here on.
    line_->pendingEvents_ = 0;
    ++line_->maskGeneration_;
    line_->changed_.notify_all();
    return true;
  }
  bool WaitEvent(uint32_t& events) override {
    events = 0;
    std::unique_lock<std::mutex> lock(line_->mutex_);
    if (!mine_)
      return Fail(EBADF);
    if (line_->eventMask_ == 0)
      return true;
    // Remembering the generation lets the wait notice a mask change or a close even if the mask
    // has the same value again by the time this thread wakes.
    const uint64_t generation = line_->maskGeneration_;
    line_->changed_.wait(lock, [&] {
      return (line_->pendingEvents_ & line_->eventMask_) != 0 ||
             line_->maskGeneration_ != generation || !mine_ || line_->goneError_ != 0;
    });
    // Checked before the other outcomes: a changed mask or a close ends the wait as a success with
    // events still 0, not as an error.
    if (line_->maskGeneration_ != generation)
      return true;
    if (!mine_)
      return Fail(EBADF);
    if (line_->goneError_ != 0)
      return Fail(line_->goneError_);
    events = line_->pendingEvents_ & line_->eventMask_;
    // Reported events are consumed; pending ones outside the mask stay until SetEventMask clears
    // them.
    line_->pendingEvents_ &= ~events;
    return true;
  }
  bool ClearError(uint32_t& errors, TSerialStatus* status) override {
    errors = 0;
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_)
      return Fail(EBADF);
    // Errors accumulate until this call, which hands them over and resets them, so one error is
    // reported once.
    errors = line_->lineErrors_;
    line_->lineErrors_ = 0;
    if (status) {
      status->InQue = static_cast<uint32_t>(line_->toHost_.size());
      status->OutQue = line_->OutQueueLocked();
    }
    return true;
  }
  bool GetModemStatus(uint32_t& status) override {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_)
      return Fail(EBADF);
    // The status is taken before the raise is scheduled, so the caller is certain to see CTS low
    // at least in this reading.
    status = MS_DSR_ON | (line_->cts_ ? MS_CTS_ON : 0);
    // The host has seen CTS low: the call that dropped it raises it again a moment later.
    if (!line_->cts_ && line_->raiseWhenDropSeen_) {
      line_->AfterLocked(kCtsDropMs, std::move(line_->raiseWhenDropSeen_));
      // Emptied so that further polls while CTS is still low do not schedule the same call again.
      line_->raiseWhenDropSeen_ = nullptr;
    }
    return true;
  }
  bool SetRts() override { return Rts(true); }
  bool ClearRts() override { return Rts(false); }

  TSerialIo Write(const void* buffer, uint32_t count, uint32_t& written) override {
    written = 0;
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_) {
      SetSerialLastError(EBADF);
      return TSerialIo::Failed;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> frame(p, p + count);
    // Recorded at the time of the write, so Frames shows it even when the transmitter is stuck and
    // the adapter does not get it.
    line_->frames_.push_back(frame);
    written = count;
    if (count == 0)
      return TSerialIo::Done;
    // Bytes still unsent are carried over and the start tick is reset. With 5 bytes left and 3 new
    // ones, txBytes_ becomes 8 and this frame reaches the adapter 8 ms from now, after the earlier
    // one.
    line_->txBytes_ = line_->OutQueueLocked() + count;
    line_->txStart_ = line_->clock_.TickCount();
    if (!line_->txStuck_) {
      // A raw pointer is enough, because the destructor joins the timer thread before the members
      // go. A shared pointer stored in timed_ would make the adapter own itself until the action
      // ran.
      TEmulatedAlohaPC1* adapter = line_.get();
      line_->AfterLocked(line_->txBytes_, [adapter, frame] {
        std::lock_guard<std::mutex> inner(adapter->mutex_);
        adapter->TakeFrameLocked(frame);
      });
    }
    SetSerialLastError(EINPROGRESS);
    return TSerialIo::Pending;
  }
  TSerialIo Read(void* buffer, uint32_t count, uint32_t& read) override {
    read = 0;
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_) {
      SetSerialLastError(EBADF);
      return TSerialIo::Failed;
    }
    auto& q = line_->toHost_;
    // Does not wait for data: it hands over what is queued, up to count, and 0 bytes is a
    // successful read.
    read = static_cast<uint32_t>(std::min<size_t>(count, q.size()));
    std::memcpy(buffer, q.data(), read);
    q.erase(q.begin(), q.begin() + read);
    return TSerialIo::Done;
  }
  // Read completes at once and leaves nothing pending, so there is no read to finish.
  bool FinishRead(uint32_t& read) override {
    read = 0;
    return Fail(EINVAL);
  }

 private:
  bool Check() {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    return mine_ ? true : Fail(EBADF);
  }
  bool Rts(bool on) {
    std::lock_guard<std::mutex> lock(line_->mutex_);
    if (!mine_)
      return Fail(EBADF);
    line_->rts_ = on;
    return true;
  }

  std::shared_ptr<TEmulatedAlohaPC1> line_;
  bool mine_ = false;  // guarded by the adapter's mutex
};

std::shared_ptr<TEmulatedAlohaPC1> TEmulatedAlohaPC1::Create(IClock& clock) {
  // make_shared cannot reach the private constructor. Shared ownership is required because Connect
  // uses shared_from_this.
  return std::shared_ptr<TEmulatedAlohaPC1>(new TEmulatedAlohaPC1(clock));
}

TEmulatedAlohaPC1::TEmulatedAlohaPC1(IClock& clock) : clock_(clock) {
  // Started in the body, when all members are initialized, since the loop uses the mutex and the
  // queue immediately.
  timer_ = std::thread([this] { TimerLoop(); });
}

TEmulatedAlohaPC1::~TEmulatedAlohaPC1() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  // Joined after the lock is released, because the loop needs the mutex to see stop_. Actions
  // still waiting in timed_ are dropped.
  timer_.join();
}

std::unique_ptr<ISerialDevice> TEmulatedAlohaPC1::Connect() {
  return std::make_unique<TPort>(shared_from_this());
}

TSerialDeviceFactory TEmulatedAlohaPC1::Factory() {
  // A weak reference, so that a stored factory does not prolong the adapter's life.
  std::weak_ptr<TEmulatedAlohaPC1> weak = weak_from_this();
  return [weak]() -> std::unique_ptr<ISerialDevice> { return weak.lock()->Connect(); };
}

TPhoneNumberPacket TEmulatedAlohaPC1::MakePacket(const std::string& digits9,
                                                 const std::string& number) {
  TPhoneNumberPacket p;
  // Blanks first, so a short number is padded on the right with spaces; digits beyond 9 and number
  // characters beyond 20 are cut off.
  std::memset(&p, ' ', sizeof p);
  p.Stx = 0x02;
  std::memcpy(&p.MonthDigits[0], digits9.data(), std::min<size_t>(9, digits9.size()));
  std::memcpy(p.NumberField, number.data(), std::min<size_t>(20, number.size()));
  p.Etx = 0x03;
  return p;
}

void TEmulatedAlohaPC1::SetEntry(uint8_t entry, const TPhoneNumberPacket& packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  memory_[entry] = packet;
}

void TEmulatedAlohaPC1::SetCts(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetCtsLocked(on);
}

void TEmulatedAlohaPC1::SetAnswer(TAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

void TEmulatedAlohaPC1::SetTransmitStuck(bool stuck) {
  std::lock_guard<std::mutex> lock(mutex_);
  txStuck_ = stuck;
}

void TEmulatedAlohaPC1::DeliverCall(const TPhoneNumberPacket& packet, TCall kind) {
  // Runs later on the timer thread. The bytes are queued before CTS goes up, and under the same
  // lock, so a host woken by the CTS event finds the data already there.
  auto raise = [this, packet, kind] {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&packet);
    switch (kind) {
      case TCall::Normal:
      case TCall::SecondPacket:
        QueueLocked(bytes, sizeof packet);
        break;
      case TCall::ShortThenResent:
      case TCall::ShortOnly:
        QueueLocked(bytes, 10);
        break;
      case TCall::NoData:
        break;
    }
    SetCtsLocked(true);
    auto again = [this, packet] {
      std::lock_guard<std::mutex> inner(mutex_);
      QueueLocked(reinterpret_cast<const uint8_t*>(&packet), sizeof packet);
    };
    if (kind == TCall::ShortThenResent)
      resendAtPurge_.assign(bytes, bytes + sizeof packet);
    if (kind == TCall::SecondPacket)
      AfterLocked(800, again);
  };
  std::lock_guard<std::mutex> lock(mutex_);
  // A call is signalled by a rising CTS, and setting CTS high when it is already high raises no
  // event. It therefore has to drop first.
  if (cts_) {
    SetCtsLocked(false);
    // With a host on the line, CTS comes back only after the host has seen it low: two changes
    // within one look of a loaded host's watch thread would read as none.
    if (open_) {
      raiseWhenDropSeen_ = raise;
    } else {
      AfterLocked(kCtsDropMs, raise);
    }
  } else {
    // Even without a delay the raise goes through the timer thread, because it locks the mutex
    // that is held here.
    AfterLocked(0, raise);
  }
}

void TEmulatedAlohaPC1::InjectLineError(uint32_t ceFlags) {
  std::lock_guard<std::mutex> lock(mutex_);
  lineErrors_ |= ceFlags;
  RaiseEvents(EV_ERR);
}

void TEmulatedAlohaPC1::Unplug(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only Open and WaitEvent look at this error. A handle that is open stays open and must still be
  // closed before the line can be opened again.
  goneError_ = error;
  changed_.notify_all();
}

void TEmulatedAlohaPC1::Replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  goneError_ = 0;
}

void TEmulatedAlohaPC1::QueueToHost(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  QueueLocked(bytes.data(), bytes.size());
}

bool TEmulatedAlohaPC1::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}
int TEmulatedAlohaPC1::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openCount_;
}
int TEmulatedAlohaPC1::PurgeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return purgeCount_;
}
bool TEmulatedAlohaPC1::Rts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rts_;
}
uint32_t TEmulatedAlohaPC1::HostQueueCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(toHost_.size());
}
std::vector<std::vector<uint8_t>> TEmulatedAlohaPC1::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}
int TEmulatedAlohaPC1::AckCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ackCount_;
}
std::string TEmulatedAlohaPC1::LastWrittenText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastText_;
}
TSerialDcb TEmulatedAlohaPC1::LastDcb() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dcb_;
}

void TEmulatedAlohaPC1::AfterLocked(uint32_t ms, std::function<void()> action) {
  timed_.push_back(TTimed{clock_.TickCount() + ms, std::move(action)});
  // Wakes all waiters, since the timer thread and WaitEvent share changed_ and a single
  // notification could reach the wrong one.
  changed_.notify_all();
}

void TEmulatedAlohaPC1::TimerLoop() {
  for (;;) {
    std::vector<std::function<void()>> due;
    uint32_t wait = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || !timed_.empty(); });
      if (stop_)
        return;
      const uint32_t now = clock_.TickCount();
      wait = UINT32_MAX;
      for (auto it = timed_.begin(); it != timed_.end();) {
        // The signed difference survives a wrap of the tick counter: with now at 0xFFFFFFFE and
        // Due at 5, left is 7. Delays must stay below 2^31 ms for this to hold.
        const int32_t left = static_cast<int32_t>(it->Due - now);
        if (left <= 0) {
          due.push_back(std::move(it->Action));
          it = timed_.erase(it);
        } else {
          wait = std::min<uint32_t>(wait, static_cast<uint32_t>(left));
          ++it;
        }
      }
    }
    // Run with the mutex released, because the actions lock it themselves. Those due in the same
    // pass run in the order they were added, not by due time.
    for (auto& action : due)
      action();
    if (due.empty())
      clock_.Sleep(std::min<uint32_t>(wait, 2));
  }
}

void TEmulatedAlohaPC1::RaiseEvents(uint32_t events) {
  pendingEvents_ |= events;
  changed_.notify_all();
}

// Appends what fits. With 120 bytes queued and 31 arriving, 8 are kept, 23 are lost and CE_RXOVER
// is set. Arriving data raises no event of its own; the host learns of it through CTS or by asking
// for the queue size.
void TEmulatedAlohaPC1::QueueLocked(const uint8_t* bytes, size_t count) {
  const size_t room = kReceiveQueueSize - std::min(kReceiveQueueSize, toHost_.size());
  toHost_.insert(toHost_.end(), bytes, bytes + std::min(room, count));
  if (count > room) {
    lineErrors_ |= CE_RXOVER;
    RaiseEvents(EV_ERR);
  }
}

void TEmulatedAlohaPC1::SetCtsLocked(bool on) {
  if (cts_ == on)
    return;
  cts_ = on;
  RaiseEvents(EV_CTS);
}

// Computes the remainder from elapsed time instead of counting down: 5 bytes written 2 ms ago
// leave 3. A stuck transmitter keeps the full count.
uint32_t TEmulatedAlohaPC1::OutQueueLocked() const {
  if (txBytes_ == 0 || txStuck_)
    return txBytes_;
  const uint32_t sent = TickDiff(clock_.TickCount(), txStart_);
  return sent >= txBytes_ ? 0 : txBytes_ - sent;
}

void TEmulatedAlohaPC1::TakeFrameLocked(const std::vector<uint8_t>& frame) {
  // After a CTS glitch the answer comes late, so that the host is still busy with the command
  // when the watch thread looks at the two CTS changes.
  const uint32_t delay = answer_ == TAnswer::CtsGlitch ? 200 : kAnswerDelayMs;
  // The answer is scheduled, not queued here, and the action owns a copy of the bytes because the
  // caller's packet is gone by then.
  auto answer = [this, delay](std::vector<uint8_t> bytes) {
    AfterLocked(delay, [this, bytes] {
      std::lock_guard<std::mutex> lock(mutex_);
      QueueLocked(bytes.data(), bytes.size());
    });
  };
  auto glitch = [this] {
    SetCtsLocked(false);
    // CTS is back after 5 ms, long before the answer at 200 ms. The action uses SetCts, which
    // locks, since it runs without the mutex.
    AfterLocked(5, [this] { SetCts(true); });
  };
  if (frame.size() == 1 && frame[0] == alohapc1::ACK) {
    ++ackCount_;
    return;
  }
  if (frame.size() == alohapc1::ReadCommandSize && frame[0] == alohapc1::STX &&
      frame[1] == alohapc1::CmdReadMemory) {
    // The entry number comes as two ASCII digits: '1' and '2' give 12.
    const uint8_t entry = static_cast<uint8_t>((frame[2] - '0') * 10 + (frame[3] - '0'));
    auto found = memory_.find(entry);
    const TPhoneNumberPacket packet =
        found != memory_.end() ? found->second : MakePacket("999999999", "");
    const auto* p = reinterpret_cast<const uint8_t*>(&packet);
    switch (answer_) {
      case TAnswer::None:
        return;
      case TAnswer::Short:
        answer(std::vector<uint8_t>(p, p + 20));
        return;
      case TAnswer::CtsGlitch:
        glitch();
        break;
      // Refuse concerns writes, so a read is answered normally under it.
      default:
        break;
    }
    answer(std::vector<uint8_t>(p, p + sizeof packet));
    return;
  }
  if (frame.size() == alohapc1::WriteCommandSize && frame[0] == alohapc1::STX &&
      frame[1] == alohapc1::CmdWriteMemory) {
    // Stored before the answer mode is looked at, so LastWrittenText also shows a write that is
    // refused or left unanswered.
    lastText_.assign(frame.begin() + 2, frame.begin() + 2 + alohapc1::WriteTextSize);
    switch (answer_) {
      case TAnswer::None:
        return;
      case TAnswer::Refuse:
        answer({kRefusal});
        return;
      case TAnswer::CtsGlitch:
        glitch();
        break;
      // Short concerns reads, so a write is acknowledged normally under it.
      default:
        break;
    }
    answer({alohapc1::ACK});
  }
}

}  // namespace rv
