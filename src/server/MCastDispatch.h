#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/NumberDisplayData.h"
#include "common/RingvaneEnv.h"
#include "server/DispatcherThread.h"

namespace rv {

class TMulticastSock;

// ---- The call datagram ----
// 40 bytes, integers little-endian: "NUMBER", AdaptorIndex (4), Year (2, low 16 bits), Month,
// Day, DayOfWeek, Hour, Minute, NumType (1 each, low 8 bits, so -1 is 255), Number (21 bytes:
// at most 20 bytes of text, zero-filled; byte 38 is always 0), checksum (sum of bytes 0..38
// modulo 256).
inline constexpr size_t kCallDatagramSize = 40;
inline constexpr size_t kCallDatagramNumberOffset = 18;
inline constexpr size_t kCallDatagramNumberChars = 20;
inline constexpr size_t kCallDatagramChecksumOffset = 39;
using TCallDatagram = std::array<uint8_t, kCallDatagramSize>;

TCallDatagram BuildCallDatagram(const INumberDisplayData& record);
// The sum of bytes 0..38 modulo 256.
uint8_t CallDatagramChecksum(const uint8_t* bytes);
// What receivers accept: exactly 40 bytes, "NUMBER" at the start, a matching checksum.
bool IsCallDatagram(const uint8_t* bytes, size_t length);

// ---- The multicast dispatcher ----

// The values of [Dispatch.Multicast], defaults from its rows.
struct TMCastDispatcherConfig {
  // Interface address or host name; empty = automatic.
  std::string BindAddr{KeyDefaultText(kMulticastKeys, "bindAddr")};
  uint16_t BindPort = KeyDefault(kMulticastKeys, "bindPort");
  std::string MCastAddr{KeyDefaultText(kMulticastKeys, "mcastAddr")};
  uint16_t MCastPort = KeyDefault(kMulticastKeys, "mcastPort");
  int32_t Ttl = KeyDefault(kMulticastKeys, "ttl");
  int32_t Backlog = KeyDefault(kMulticastKeys, "backlog");
};

TMCastDispatcherConfig MCastDispatcherConfigOf(const TDispMulticastEnv& env);

class TMCastDispatcher;

// Resolves the bind address, opens and joins the multicast socket and starts the dispatcher.
// Throws with the message the hub logs (" をアドレスに変換できません。", or the socket's error).
std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener* listener,
                                                        const TMCastDispatcherConfig& config);

// Sends one datagram per queued call to the group. Threads: its own (the only user of the
// socket); Dispatch from adapter threads. Waits at most 500 ms when idle and is woken at once by
// a queued call or a stop request; calls still queued at the stop are dropped unsent.
class TMCastDispatcher final : public TDispatcherThread {
 public:
  ~TMCastDispatcher() override;

 private:
  friend std::shared_ptr<TMCastDispatcher> CreateMCastDispatcher(IDispatcherEventListener*,
                                                                 const TMCastDispatcherConfig&);
  TMCastDispatcher(IDispatcherEventListener* listener, std::unique_ptr<TMulticastSock> sock,
                   int32_t backlog);

  void Execute() override;
  void ReleaseResources() noexcept override;

  std::unique_ptr<TMulticastSock> Sock;
};

}  // namespace rv
