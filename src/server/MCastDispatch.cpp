#include "server/MCastDispatch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/MulticastSock.h"
#include "common/RingvaneEnv.h"
#include "common/WSock.h"
#include "platform/TextCodec.h"

namespace rv {

namespace {
const char kCallDetected[] = "電話着信あり";
const char kPacketSent[] = "パケット送信完了";
const char kMagic[] = "NUMBER";

// When the socket is not writable, how long to wait before asking again.
constexpr int32_t kWriteRetryMs = 100;
// Idle slice: an upper bound only, Dispatch and Terminate wake the thread at once.
constexpr int32_t kIdleMs = 500;
}  // namespace

// ---- datagram ----

uint8_t CallDatagramChecksum(const uint8_t* bytes) {
  unsigned sum = 0;
  for (size_t i = 0; i < kCallDatagramChecksumOffset; ++i)
    sum += bytes[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

TCallDatagram BuildCallDatagram(const INumberDisplayData& record) {
  TCallDatagram d{};
  std::memcpy(d.data(), kMagic, 6);
  uint32_t index = static_cast<uint32_t>(record.AdaptorIndex());
  for (int i = 0; i < 4; ++i)
    d[6 + i] = static_cast<uint8_t>(index >> (8 * i));
  uint16_t year = static_cast<uint16_t>(record.Year());
  d[10] = static_cast<uint8_t>(year & 0xFF);
  d[11] = static_cast<uint8_t>(year >> 8);
  d[12] = static_cast<uint8_t>(record.Month());
  d[13] = static_cast<uint8_t>(record.Day());
  d[14] = static_cast<uint8_t>(record.DayOfWeek());
  d[15] = static_cast<uint8_t>(record.Hour());
  d[16] = static_cast<uint8_t>(record.Minute());
  d[17] = static_cast<uint8_t>(record.NumType());
  // The field is zero already; at most 20 bytes of the text go in, so byte 38 stays 0. A
  // longer text is cut between characters, so receivers never get half a UTF-8 sequence.
  std::string number = record.Number();
  size_t n = Utf8CutLength(number, kCallDatagramNumberChars);
  std::memcpy(d.data() + kCallDatagramNumberOffset, number.data(), n);
  d[kCallDatagramChecksumOffset] = CallDatagramChecksum(d.data());
  return d;
}

bool IsCallDatagram(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length != kCallDatagramSize)
    return false;
  if (std::memcmp(bytes, kMagic, 6) != 0)
    return false;
  return CallDatagramChecksum(bytes) == bytes[kCallDatagramChecksumOffset];
}

// ---- dispatcher ----

TMCastDispatcherConfig MCastDispatcherConfigOf(const TDispMulticastEnv& env) {
  TMCastDispatcherConfig c;
  c.BindAddr = env.BindAddr;
  c.BindPort = env.BindPort;
  c.MCastAddr = env.MCastAddr;
  c.MCastPort = env.MCastPort;
  c.Ttl = env.Ttl;
  c.Backlog = env.Backlog;
  return c;
}

std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener* listener,
                                                        const TMCastDispatcherConfig& config) {
  std::string bindAddr;
  if (!ResolveHostAddr(config.BindAddr, bindAddr))
    throw std::runtime_error(config.BindAddr + " をアドレスに変換できません。");
  auto sock = std::make_unique<TMulticastSock>(config.MCastAddr, config.MCastPort, true, config.Ttl,
                                               bindAddr, config.BindPort);
  std::shared_ptr<TMCastDispatcher> d(
      new TMCastDispatcher(listener, std::move(sock), config.Backlog));
  TThread::Launch(d);
  return d;
}

TMCastDispatcher::TMCastDispatcher(IDispatcherEventListener* listener,
                                   std::unique_ptr<TMulticastSock> sock, int32_t backlog)
    : TDispatcherThread(listener, backlog), Sock(std::move(sock)) {}

TMCastDispatcher::~TMCastDispatcher() = default;

void TMCastDispatcher::ReleaseResources() noexcept {
  try {
    if (Sock)
      Sock->Close();
  } catch (const std::exception& e) {
    ReportError(e.what());
  }
  Sock.reset();
}

void TMCastDispatcher::Execute() {
  try {
    while (!Terminated()) {
      // Cleared before the queue is looked at, so a call queued after the look wakes the wait.
      Wake().Clear();
      PNumberDisplayData record;
      if (!NextRecord(record)) {
        if (!Terminated())
          Wake().Wait(kIdleMs);
        continue;
      }
      if (Terminated())
        break;
      ReportTrace(kCallDetected);
      TCallDatagram datagram = BuildCallDatagram(*record);
      bool writable = false;
      while (!Terminated()) {
        bool woken = false;
        writable = Sock->WaitEvent(weWrite, -1, -1, Wake().Fd(), &woken);
        if (writable)
          break;
        // Woken without the socket being writable: a stop request, or a call queued meanwhile
        // (it waits in the queue); pause briefly before asking the socket again.
        if (!Terminated())
          Wake().Wait(kWriteRetryMs);
        Wake().Clear();
      }
      if (Terminated())
        break;
      try {
        Sock->SendTo(datagram.data(), static_cast<int32_t>(datagram.size()));
        ReportTrace(kPacketSent);
      } catch (const std::exception& e) {
        ReportError(e.what());
      }
    }
  } catch (const std::exception& e) {
    ReportError(e.what());
  } catch (...) {
    ReportError("unknown error");
  }
}

}  // namespace rv
