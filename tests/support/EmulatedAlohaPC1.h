#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "platform/Clock.h"
#include "platform/SerialDevice.h"

namespace rv {

// An AlohaPC1 adapter at the far end of an emulated serial line, for tests. It owns CTS,
// answers a memory read command with the 31-byte packet of that entry (the empty-entry packet
// for an entry it does not hold), acknowledges a memory write, and delivers incoming calls:
// the packet goes into the host's receive queue and CTS is raised. Bytes the host writes take
// 1 ms each to leave the transmit queue (9600 baud, 10 bits a character) and are then taken
// by the adapter.
//
// Timing runs on the given clock (a scaled one in tests). A timer thread of its own carries
// the delayed actions; the destructor ends it. Connect() hands out the host's side as an
// ISerialDevice; one opener at a time.
//
// Any thread may call every operation.
class TEmulatedAlohaPC1 : public std::enable_shared_from_this<TEmulatedAlohaPC1> {
 public:
  enum class TCall {
    Normal,           // the whole packet
    ShortThenResent,  // 10 bytes, the whole packet again as soon as the host has purged them
    ShortOnly,        // 10 bytes and nothing more
    SecondPacket,     // the whole packet, and the same packet once more 800 ms later
    NoData,           // CTS raised with nothing in the queue
  };
  enum class TAnswer {
    Normal,
    None,       // no answer at all
    Short,      // a read answered with 20 bytes
    Refuse,     // a write answered with 0x15
    CtsGlitch,  // CTS drops and comes back while the command is answered
  };

  static std::shared_ptr<TEmulatedAlohaPC1> Create(IClock& clock);
  ~TEmulatedAlohaPC1();

  // The host's side of the line; each call makes a new device handle.
  std::unique_ptr<ISerialDevice> Connect();
  TSerialDeviceFactory Factory();

  // The adapter's side.
  void SetEntry(uint8_t entry, const TPhoneNumberPacket& packet);
  void SetCts(bool on);
  void SetAnswer(TAnswer answer);
  void SetTransmitStuck(bool stuck);  // host bytes never leave the transmit queue
  void DeliverCall(const TPhoneNumberPacket& packet, TCall kind = TCall::Normal);
  void InjectLineError(uint32_t ceFlags);
  void QueueToHost(const std::vector<uint8_t>& bytes);  // into the host's receive queue now
  // The device goes away: a wait for line events (one in progress too) fails with `error` (EIO
  // as a hung-up line reports it, ENODEV, ...), and opening fails with ENOENT, until Replug.
  void Unplug(int error);
  void Replug();

  // What happened on the line.
  bool IsOpen() const;
  int OpenCount() const;
  int PurgeCount() const;
  bool Rts() const;
  uint32_t HostQueueCount() const;                   // bytes the host has not read yet
  std::vector<std::vector<uint8_t>> Frames() const;  // each host write, in order
  int AckCount() const;                              // ACK bytes the host sent
  std::string LastWrittenText() const;               // text of the last memory write command
  TSerialDcb LastDcb() const;

  static TPhoneNumberPacket MakePacket(const std::string& digits9, const std::string& number);

 private:
  class TPort;
  explicit TEmulatedAlohaPC1(IClock& clock);
  void TimerLoop();
  // mutex_ held.
  void AfterLocked(uint32_t ms, std::function<void()> action);
  void RaiseEvents(uint32_t events);
  void QueueLocked(const uint8_t* bytes, size_t count);
  void SetCtsLocked(bool on);
  void TakeFrameLocked(const std::vector<uint8_t>& frame);
  uint32_t OutQueueLocked() const;

  IClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int openCount_ = 0;
  int purgeCount_ = 0;
  bool cts_ = false;
  bool rts_ = false;
  uint32_t eventMask_ = 0;
  uint64_t maskGeneration_ = 0;
  uint32_t pendingEvents_ = 0;
  uint32_t lineErrors_ = 0;
  int goneError_ = 0;  // unplugged: the error its waits fail with
  // A call's packet to send again at the host's next purge (ShortThenResent); none when empty.
  std::vector<uint8_t> resendAtPurge_;
  // A call's raising of CTS, due kCtsDropMs after the host has read CTS low; none when empty.
  std::function<void()> raiseWhenDropSeen_;
  std::vector<uint8_t> toHost_;
  uint32_t txBytes_ = 0;  // bytes of the host's last write still in the transmit queue
  uint32_t txStart_ = 0;  // tick of that write
  bool txStuck_ = false;
  TAnswer answer_ = TAnswer::Normal;
  std::map<uint8_t, TPhoneNumberPacket> memory_;
  std::vector<std::vector<uint8_t>> frames_;
  int ackCount_ = 0;
  std::string lastText_;
  TSerialDcb dcb_{};

  struct TTimed {
    uint32_t Due;
    std::function<void()> Action;
  };
  std::vector<TTimed> timed_;
  bool stop_ = false;
  std::thread timer_;
};

}  // namespace rv
