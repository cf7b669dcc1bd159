#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/CallTime.h"
#include "common/NumberDisplayData.h"
#include "common/PasswordFileWarning.h"
#include "common/Phonebook.h"
#include "common/RingvaneEnv.h"
#include "server/DispatcherThread.h"

struct mosquitto;
struct mosquitto_message;

namespace rv {

// ---- Configuration

// What the MQTT dispatcher takes beyond its settings section ([Dispatch.MQTT]): facts of the
// other sections and of the machine, which the hub adds, and the timings that the settings give
// in seconds or not at all, held in milliseconds so that tests can shorten them.
struct TMqttDispatcherContext {
  // The machine's name in the topics; the host name unless a test sets it.
  std::string HostName;
  // The adapters in the settings (their discovery entities are published; others are removed).
  int32_t AdaptorCount = 0;
  // Relative caFile paths are taken relative to this directory (the program's).
  std::string BaseDir;
  // The phonebook whose names the call messages carry ([Phonebook] fileName); empty: none. A
  // relative path is taken relative to BaseDir.
  std::string PhonebookFile;

  // The wait before the first new attempt after a failure; it doubles with each further failure
  // up to the longest wait and starts again after a connection succeeded.
  uint32_t ReconnectMinDelayMs = 1000;
  // The longest wait; 0: the section's reconnectMaxDelay.
  uint32_t ReconnectMaxDelayMs = 0;
  // An attempt that has no answer from the broker within this fails.
  uint32_t ConnectTimeoutMs = 10000;
  // How long a stop waits for the broker to take the "offline" status before it disconnects.
  uint32_t StopFlushMs = 500;
};

// The context of the server's own dispatcher: the host name, the adapter entries read from the
// settings, the program's directory and the phonebook of `env`.
TMqttDispatcherContext MqttContextOf(const TRingvaneEnviron& env);

// How the dispatcher reaches its broker, as it uses the section's values: names trimmed, the
// waits between attempts in milliseconds (the first never longer than the longest).
struct TMqttConnection {
  std::string BrokerHost;
  std::string ClientId;
  uint32_t ReconnectMinDelayMs = 0;
  uint32_t ReconnectMaxDelayMs = 0;
};
TMqttConnection MqttConnectionOf(const TDispMqttEnv& settings,
                                 const TMqttDispatcherContext& context);

// ---- Topics and payloads (plain functions, any thread)

// The machine's name as one topic level: "/", "+" and "#" become "_"; an empty name "localhost".
std::string MqttHostLevel(std::string_view hostName);

struct TMqttTopics {
  TMqttTopics(std::string_view prefix, std::string_view hostName);
  std::string Base;  // <prefix>/<host>
  std::string Status() const { return Base + "/status"; }
  std::string Call(int32_t adaptorIndex) const;
};

// NumberKindWord (the English word of a number kind) comes from here too.

// What a call message says beyond the record itself.
struct TMqttCallContext {
  // The local zone's offset from UTC at the call's time, in minutes east; the machine's zone is
  // asked when unset.
  std::optional<int32_t> UtcOffsetMinutes;
  // The caller's name from the phonebook; empty when there is none (the member is left out).
  std::string Name{};
};

// The call's local time in ISO 8601 with the zone's offset ("2026-12-16T07:05:00+09:00");
// nullopt when the record's date or time is not a valid one.
std::optional<std::string> MqttCallTime(const INumberDisplayData& record,
                                        const TMqttCallContext& context = {});

// The JSON text of one call message: the nine values, the kind's word, the local time and the
// caller's name ("name") when the phonebook has one.
std::string MqttCallPayload(const INumberDisplayData& record, const TMqttCallContext& context = {});

// One retained message of Home Assistant's discovery.
struct TMqttDiscoveryMessage {
  std::string Topic;
  std::string Payload;
};

// The discovery messages of the server's device: per adapter a sensor "last call" and an event
// entity, both fed by the adapter's call topic and available while the status is "online".
std::vector<TMqttDiscoveryMessage> MqttDiscoveryMessages(const TDispMqttEnv& settings,
                                                         const TMqttDispatcherContext& context);
// The subscription that finds this server's discovery topics on the broker.
std::string MqttDiscoveryFilter(const TDispMqttEnv& settings,
                                const TMqttDispatcherContext& context);

// ---- The dispatcher

class TMqttDispatcher;
class TWorkerLoop;

// Checks the settings with the client library (client identifier, TLS files) and starts the
// dispatcher, which connects in the background: the broker need not be reachable (the section's
// enabled switch is not looked at). Throws with the message the hub logs.
std::shared_ptr<TMqttDispatcher> CreateMqttDispatcher(IDispatcherEventListener* listener,
                                                      const TDispMqttEnv& settings,
                                                      const TMqttDispatcherContext& context);

// Publishes every queued call to the broker, with the server's status and the discovery
// messages.
//
// Threads: its own thread alone uses the client library's object and all state below; Dispatch
// (adapter threads) only queues. The thread sleeps in a worker loop on the broker's socket, the
// wake event and its next deadline (a reconnection, a keep-alive step, a connection time-out),
// so a call or a stop request is seen at once.
//
// With a phonebook, each call looks at the file first (one stat; read again when it changed) and
// its message carries the caller's name; a file that cannot be read, or its bad lines, are
// reported as errors once per change of the file, and the calls go out without names.
//
// While there is no connection, calls wait in the queue (up to Backlog; the overflow is reported
// as for every dispatcher) and go out in order once connected. With QoS 1 or 2 a call is kept
// until the broker acknowledges it: each connection is a clean session of a new client, which
// first publishes again every call not acknowledged on the connections before, so that no call
// is lost over a lost connection or a broker restart (one the broker had already passed on may
// arrive twice). Attempts fail over to a growing
// delay. A stop publishes "offline" and disconnects, waiting for the broker at most StopFlushMs
// (and the disconnection's own write), so it never hangs on a broker that does not answer; calls
// still queued then are dropped, as the other dispatchers drop theirs.
class TMqttDispatcher final : public TDispatcherThread {
 public:
  ~TMqttDispatcher() override;

  std::string LogPrefix() const override { return "(MQTT) "; }

 private:
  struct TClientDeleter {
    void operator()(mosquitto* m) const noexcept;
  };
  using TClient = std::unique_ptr<mosquitto, TClientDeleter>;

  enum class TState : uint8_t { Waiting, Connecting, Connected };

  // A call published with QoS 1 or 2 that the broker has not acknowledged yet.
  struct TUnacknowledged {
    int Mid;  // the library's message id on the current connection
    std::string Topic;
    std::string Payload;
  };

  friend std::shared_ptr<TMqttDispatcher> CreateMqttDispatcher(IDispatcherEventListener*,
                                                               const TDispMqttEnv&,
                                                               const TMqttDispatcherContext&);
  TMqttDispatcher(IDispatcherEventListener* listener, const TDispMqttEnv& settings,
                  const TMqttDispatcherContext& context);

  // A client of the library set up from the settings, its callbacks bound to `self` (none when
  // null: a client that only checks the settings). Throws with the message the hub logs.
  static TClient NewClient(const TDispMqttEnv& settings, const TMqttDispatcherContext& context,
                           TMqttDispatcher* self);

  void Execute() override;
  void ReleaseResources() noexcept override;

  // The steps of the thread's loop.
  void StartAttempt();
  void OnConnected();
  void PublishQueuedCalls();
  void RemoveStaleDiscovery();
  // Sets what the next sleep waits for: the broker's socket and the deadline of the state.
  void PlanSleep(TWorkerLoop& loop);
  void ServeSocket(short events);
  void AttemptFailed(const std::string& reason);
  void ConnectionLost(const std::string& reason);
  void RetryLater();
  void Disconnect();
  // Hands a message to the library; false when it did not take it. A connection found broken
  // on the way is taken for lost at once (ConnectionLost), any other refusal is reported.
  bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               int* mid);
  std::string Broker() const;
  // The reason of a failed library call.
  static std::string ErrorText(int rc);

  // Client library callbacks (they run inside the loop calls, on this thread).
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

  TDispMqttEnv settings_;
  const TMqttDispatcherContext context_;
  const TMqttConnection connection_;
  const TMqttTopics topics_;
  TClient client_;  // the current connection's; null before the first attempt
  std::unique_ptr<TPhonebookFile> phonebook_;  // null without a phonebook

  TState state_ = TState::Waiting;
  bool connackArrived_ = false;  // set by OnConnect with success, taken by the loop
  std::string refusal_;          // set by OnConnect when the broker refused
  bool lostInCallback_ = false;  // set by OnDisconnect
  uint32_t attemptStart_ = 0;    // tick of the current attempt
  uint32_t nextAttempt_ = 0;     // tick of the next attempt while waiting
  uint32_t delay_ = 0;           // the wait after the next failure
  uint32_t lastMisc_ = 0;        // tick of the last keep-alive step
  int watchedFd_ = -1;           // the broker's socket the loop watches, or -1
  std::optional<short> served_;  // the socket's events of the last sleep on it, to be served
  std::string lastFailure_;      // repeated failures are traced, not reported again
  // In the order of publishing; published again at the next connection (within Backlog).
  std::deque<TUnacknowledged> unacknowledged_;
  std::set<std::string> discoveryTopics_;    // published on this connection
  std::vector<std::string> staleDiscovery_;  // found on the broker, to be removed
  int offlineMid_ = -1;
  bool offlineAcked_ = false;
};

}  // namespace rv
