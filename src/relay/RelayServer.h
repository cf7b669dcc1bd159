#pragma once

// The relay itself, without any window: the connection to the Ringvane server (a TCP receiver)
// and the listen thread of the relay's own clients; every call the server reports becomes one
// relay message to every client. The main window and the headless mode both run one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/NumberDisplayData.h"
#include "platform/Clock.h"

namespace rv {

class TMessageQueue;
class TProxyListenThread;
class TTcpNumberReceiver;

// The relay message of one call: the XML document in Shift_JIS (as its declaration says),
// followed by one zero byte, which belongs to the message. The number is escaped for XML; a
// character that Shift_JIS cannot hold, bytes that are not UTF-8 and control characters that an
// XML document cannot carry (a zero byte would also end the message early) become "?".
std::string BuildRelayMessage(const INumberDisplayData& data);

// What the settings dialog asks for, as typed.
struct TRelaySettingsText {
  std::string ProxyAddr = "127.0.0.1";
  std::string ProxyPort = "9877";
  std::string ServerAddr = "127.0.0.1";
  std::string ServerPort = "9876";
};

// The four values after the checks.
struct TRelaySettings {
  std::string ProxyAddr;
  uint16_t ProxyPort = 0;
  std::string ServerAddr;
  uint16_t ServerPort = 0;
};

// The first check that fails, in the order the dialog makes them.
struct TRelaySettingsError {
  enum TField { sfProxyAddr, sfProxyPort, sfServerAddr, sfServerPort };
  TField Field;
  std::string Message;
};

// Checks the texts: addresses not empty once trimmed, ports numbers from 1 to 65535 (arrow
// buttons or not). On success fills `settings` (addresses trimmed).
std::optional<TRelaySettingsError> CheckRelaySettings(const TRelaySettingsText& text,
                                                      TRelaySettings& settings);

// A start-up step that failed; what() is the text of its error dialog.
class ERelayStartup : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Threads: the owner thread (the one that creates it) starts and destroys the relay and must pump
// its message queue (TMessageQueue::Current()): the receiver's events and every log line reach
// it there, in order. The handlers run on the owner thread. Lines of the relay's other threads
// are posted to that queue and never wait for the owner, so the owner may wait for them.
//
// Reconnecting. Once the server connection has ended (the server stopped, restarted, or dropped
// the relay), the relay connects again after a delay that doubles from attempt to attempt
// (1 s, 2 s, 4 s ... up to 60 s). A connection that lasted (10 s) starts the delays from the first
// again; one that the server ends at once (a server that refuses the relay) does not, so such a
// server is not asked every second. The clients stay connected meanwhile and get the calls again
// from the return on.
class TRelayServer {
 public:
  using TLineEvent = std::function<void(const std::string& line)>;
  using TNotifyEvent = std::function<void()>;
  // Runs `fn` on the owner thread `delayMs` from now: a one-shot timer of the owner's event
  // loop. A timer may still fire after the relay is gone; it then does nothing.
  using TScheduleFn = std::function<void(uint32_t delayMs, std::function<void()> fn)>;

  static constexpr uint32_t kFirstReconnectDelayMs = 1000;
  static constexpr uint32_t kLastReconnectDelayMs = 60000;
  // How long a reconnect waits for the server to take the connection: an attempt runs on the
  // owner thread, which must not hang on a host that does not answer.
  static constexpr int32_t kReconnectTimeoutMs = 3000;
  // How long a connection must have lasted for the next loss to start from the first delay.
  static constexpr uint32_t kSteadyConnectionMs = 10000;

  // `clock` tells how long a connection lasted.
  explicit TRelayServer(TScheduleFn schedule, IClock& clock = SystemClock());
  // Stops the listen thread and the client threads (at most 5000 ms for the clients), then
  // closes the server connection.
  ~TRelayServer();
  TRelayServer(const TRelayServer&) = delete;
  TRelayServer& operator=(const TRelayServer&) = delete;

  // --- before Start (owner thread) ---
  void SetOnLog(TLineEvent handler) { OnLog = std::move(handler); }
  // The server connection ended (the line "Ringvane サーバから接続切断されました。" is logged
  // first). The clients stay connected; no calls come until the relay is back.
  void SetOnServerClosed(TNotifyEvent handler) { OnServerClosed = std::move(handler); }
  // The relay is connected to the server again (the line "Ringvane サーバに再接続しました。"
  // is logged first).
  void SetOnServerReconnected(TNotifyEvent handler) { OnServerReconnected = std::move(handler); }
  // The first delay of the reconnects and the bound of their doubling.
  void SetReconnectDelays(uint32_t firstMs, uint32_t lastMs);
  // Messages a client may have waiting before it is dropped.
  void SetOutboxLimit(size_t limit) { OutboxLimit = limit; }
  // A descriptor whose readiness abandons the connect to the server (Start then fails).
  void SetOpenCancelFd(int fd);

  // Resolves the relay address, listens on it, connects to the server and starts accepting
  // clients. Raises ERelayStartup with the error dialog's text; nothing stays open then, and
  // Start may be called again.
  void Start(const TRelaySettings& settings);
  bool Running() const { return Listener != nullptr; }

  // "address (port)" of the relay and of the server, as resolved by Start.
  const std::string& ProxyAddrPortText() const { return FProxyAddrPortText; }
  const std::string& ServerAddrPortText() const { return FServerAddrPortText; }

  size_t ClientCount() const;
  // Whether the server connection is open (from Start until it ends, and again from a return).
  bool ServerConnected() const;

 private:
  struct TLogSink;
  void Log(const std::string& line);
  void PhoneDetect(const PNumberDisplayData& data);
  void ServerClosed();
  void ScheduleReconnect();
  void Reconnect();

  const TScheduleFn Schedule;
  IClock& Clock;
  uint32_t ConnectedTick = 0;  // when the server connection was last made
  TLineEvent OnLog;
  TNotifyEvent OnServerClosed;
  TNotifyEvent OnServerReconnected;
  size_t OutboxLimit;
  uint32_t FirstReconnectDelayMs = kFirstReconnectDelayMs;
  uint32_t LastReconnectDelayMs = kLastReconnectDelayMs;
  uint32_t NextReconnectDelayMs = kFirstReconnectDelayMs;
  std::string FProxyAddrPortText;
  std::string FServerAddrPortText;
  std::shared_ptr<TMessageQueue> Queue;
  std::shared_ptr<TLogSink> Sink;  // owner thread only; posts of late threads find it gone
  std::unique_ptr<TTcpNumberReceiver> Receiver;
  std::unique_ptr<TProxyListenThread> Listener;
};

}  // namespace rv
