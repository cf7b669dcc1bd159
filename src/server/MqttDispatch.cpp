#include "server/MqttDispatch.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/CallTime.h"
#include "common/TextUtil.h"
#include "common/Version.h"
#include "common/WSock.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/ProgramDir.h"
#include "platform/TextCodec.h"
#include "platform/WorkerLoop.h"

namespace rv {

namespace {

using TJson = nlohmann::ordered_json;

const char kCallDetected[] = "電話着信あり";
const char kOnline[] = "online";
const char kOffline[] = "offline";
// The status and the discovery messages are retained and sent at least once, whatever the
// settings ask of the call messages.
constexpr int kStatusQos = 1;
// The keep-alive step of the client library runs at least this often while connected, and at
// least four times within the keep-alive time, so a ping is never late for the broker.
constexpr uint32_t kMiscIntervalMinMs = 1000;
// After the stop's "offline", the disconnection itself gets at most this much more.
constexpr uint32_t kDisconnectFlushMs = 200;

void InitLibrary() {
  static std::once_flag once;
  // Never cleaned up: a dispatcher that outlives its owner's wait may still use the library
  // while the process ends.
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// A name fit for Home Assistant's identifiers: letters, digits, "_" and "-" only.
std::string IdentifierText(std::string_view text) {
  std::string id;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    id += ok ? c : '_';
  }
  return id;
}

// The time still to go from `now` until `due` (0 when it has passed), on the wrapping tick.
uint32_t MsUntil(uint32_t due, uint32_t now) {
  const int32_t left = static_cast<int32_t>(due - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace

// ---- configuration

TMqttDispatcherContext MqttContextOf(const TRingvaneEnviron& env) {
  TMqttDispatcherContext c;
  c.HostName = LocalHostName();
  c.AdaptorCount = env.Adaptors.Count();
  c.BaseDir = ProgramDir();
  c.PhonebookFile = env.Phonebook.FileName;
  return c;
}

TMqttConnection MqttConnectionOf(const TDispMqttEnv& settings,
                                 const TMqttDispatcherContext& context) {
  TMqttConnection c;
  c.BrokerHost = Trim(settings.BrokerHost);
  c.ClientId = Trim(settings.ClientId);
  c.ReconnectMaxDelayMs = context.ReconnectMaxDelayMs != 0
                              ? context.ReconnectMaxDelayMs
                              : static_cast<uint32_t>(settings.ReconnectMaxDelay) * 1000u;
  c.ReconnectMinDelayMs = std::min(context.ReconnectMinDelayMs, c.ReconnectMaxDelayMs);
  return c;
}

// ---- topics and payloads

std::string MqttHostLevel(std::string_view hostName) {
  if (hostName.empty())
    return "localhost";
  std::string level(hostName);
  std::replace_if(
      level.begin(), level.end(), [](char c) { return c == '/' || c == '+' || c == '#'; }, '_');
  return level;
}

TMqttTopics::TMqttTopics(std::string_view prefix, std::string_view hostName)
    : Base(std::string(prefix) + "/" + MqttHostLevel(hostName)) {}

std::string TMqttTopics::Call(int32_t adaptorIndex) const {
  return Base + "/adaptor/" + std::to_string(adaptorIndex) + "/call";
}

std::optional<std::string> MqttCallTime(const INumberDisplayData& r,
                                        const TMqttCallContext& context) {
  return CallTimeIso8601(r, context.UtcOffsetMinutes);
}

std::string MqttCallPayload(const INumberDisplayData& r, const TMqttCallContext& context) {
  // An adapter's bytes that are not UTF-8 are taken for the system's old code page.
  std::string number = r.Number();
  if (!IsValidUtf8(number))
    number = Cp932ToUtf8(number);
  TJson j;
  j["adaptor_index"] = r.AdaptorIndex();
  j["year"] = r.Year();
  j["month"] = r.Month();
  j["day"] = r.Day();
  j["day_of_week"] = r.DayOfWeek();
  j["hour"] = r.Hour();
  j["minute"] = r.Minute();
  j["num_type"] = static_cast<int>(r.NumType());
  j["kind"] = NumberKindWord(r.NumType());
  j["number"] = std::move(number);
  if (auto time = MqttCallTime(r, context))
    j["time"] = *time;
  if (!context.Name.empty())
    j["name"] = context.Name;
  return j.dump();
}

namespace {

TJson DeviceJson(const TMqttDispatcherContext& context, const std::string& nodeId) {
  TJson device;
  device["identifiers"] = TJson::array({nodeId});
  device["name"] = "Ringvane " + MqttHostLevel(context.HostName);
  device["manufacturer"] = "Quillmoor";
  device["model"] = "Ringvane server";
  device["sw_version"] = std::string(RingvaneVersion());
  return device;
}

std::string NodeId(const TMqttDispatcherContext& context) {
  return "ringvane_" + IdentifierText(MqttHostLevel(context.HostName));
}

}  // namespace

std::string MqttDiscoveryFilter(const TDispMqttEnv& settings,
                                const TMqttDispatcherContext& context) {
  return settings.DiscoveryPrefix + "/+/" + NodeId(context) + "/+/config";
}

std::vector<TMqttDiscoveryMessage> MqttDiscoveryMessages(const TDispMqttEnv& settings,
                                                         const TMqttDispatcherContext& context) {
  const TMqttTopics topics(settings.TopicPrefix, context.HostName);
  const std::string node = NodeId(context);
  const TJson device = DeviceJson(context, node);
  std::vector<TMqttDiscoveryMessage> messages;
  // One entity of the server's device, fed by an adapter's call topic and available while the
  // server is online; `add` gives the keys of its component.
  auto entity = [&](int32_t index, const char* component, const std::string& object,
                    const std::string& name, const char* icon, auto add) {
    const std::string id = node + "_" + object;
    TJson j;
    j["name"] = name;
    j["unique_id"] = id;
    // The entity's id: Home Assistant before 2025.10 reads the first, later ones the second.
    j["object_id"] = id;
    j["default_entity_id"] = std::string(component) + "." + id;
    j["state_topic"] = topics.Call(index);
    add(j);
    j["availability_topic"] = topics.Status();
    j["payload_available"] = kOnline;
    j["payload_not_available"] = kOffline;
    j["icon"] = icon;
    j["device"] = device;
    messages.push_back(
        {settings.DiscoveryPrefix + "/" + component + "/" + node + "/" + object + "/config",
         j.dump()});
  };
  for (int32_t i = 0; i < context.AdaptorCount; ++i) {
    const std::string adaptor = "adaptor" + std::to_string(i);
    const std::string name = "Adaptor " + std::to_string(i);
    entity(i, "sensor", adaptor + "_last_call", name + " last call", "mdi:phone-incoming",
           [&](TJson& j) {
             // The number, or the kind's word when the call brought none.
             j["value_template"] =
                 "{{ value_json.number if value_json.kind == 'number' else value_json.kind }}";
             j["json_attributes_topic"] = topics.Call(i);
           });
    entity(i, "event", adaptor + "_call", name + " call", "mdi:phone-ring", [](TJson& j) {
      j["event_types"] = TJson::array();
      for (std::string_view word : kNumberKindWords)
        j["event_types"].push_back(word);
      // The event's type is the kind's word; the other values come along as its attributes.
      j["value_template"] = "{{ dict(value_json, event_type=value_json.kind) | to_json }}";
    });
  }
  return messages;
}

// ---- creation

void TMqttDispatcher::TClientDeleter::operator()(mosquitto* m) const noexcept {
  mosquitto_destroy(m);
}

TMqttDispatcher::TClient TMqttDispatcher::NewClient(const TDispMqttEnv& settings,
                                                    const TMqttDispatcherContext& context,
                                                    TMqttDispatcher* self) {
  const std::string clientId = MqttConnectionOf(settings, context).ClientId;
  // A clean session: whatever the broker kept of an earlier connection is dropped by it, and
  // the dispatcher publishes again itself what was not acknowledged (see OnConnected).
  TClient client(mosquitto_new(clientId.c_str(), true, self));
  if (!client) {
    const int err = errno;
    throw EError("clientId " + clientId + " では接続できません (" + std::strerror(err) + ")", err);
  }
  mosquitto* m = client.get();
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  const TMqttTopics topics(settings.TopicPrefix, context.HostName);
  const std::string status = topics.Status();
  int rc = mosquitto_will_set(m, status.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline,
                              kStatusQos, true);
  if (rc != MOSQ_ERR_SUCCESS)
    throw EError(
        "topicPrefix " + settings.TopicPrefix + " は使えません (" + mosquitto_strerror(rc) + ")",
        rc);
  if (!settings.Username.empty() || !settings.Password.empty()) {
    rc = mosquitto_username_pw_set(m, settings.Username.c_str(),
                                   settings.Password.empty() ? nullptr : settings.Password.c_str());
    if (rc != MOSQ_ERR_SUCCESS)
      throw EError(std::string("username は使えません (") + mosquitto_strerror(rc) + ")", rc);
  }
  if (!settings.CaFile.empty()) {
    const std::string caFile =
        settings.CaFile.front() == '/' ? settings.CaFile : context.BaseDir + settings.CaFile;
    rc = mosquitto_tls_set(m, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      throw EError("caFile " + caFile + " を使えません (" + mosquitto_strerror(rc) + ")", rc);
  }
  if (self != nullptr) {
    mosquitto_connect_callback_set(m, &TMqttDispatcher::OnConnect);
    mosquitto_disconnect_callback_set(m, &TMqttDispatcher::OnDisconnect);
    mosquitto_publish_callback_set(m, &TMqttDispatcher::OnPublish);
    mosquitto_message_callback_set(m, &TMqttDispatcher::OnMessage);
  }
  return client;
}

std::shared_ptr<TMqttDispatcher> CreateMqttDispatcher(IDispatcherEventListener* listener,
                                                      const TDispMqttEnv& settings,
                                                      const TMqttDispatcherContext& context) {
  InitLibrary();
  // The settings are checked here, with a client of their own, so that a start with settings
  // the library refuses fails at once; the thread makes the client of each connection.
  TMqttDispatcher::NewClient(settings, context, nullptr);
  std::shared_ptr<TMqttDispatcher> d(new TMqttDispatcher(listener, settings, context));
  TThread::Launch(d);
  return d;
}

TMqttDispatcher::TMqttDispatcher(IDispatcherEventListener* listener, const TDispMqttEnv& settings,
                                 const TMqttDispatcherContext& context)
    : TDispatcherThread(listener, settings.Backlog),
      context_(context),
      connection_(MqttConnectionOf(settings, context)),
      topics_(settings.TopicPrefix, context.HostName) {
  settings_.Assign(settings);
  if (!context.PhonebookFile.empty()) {
    phonebook_ = std::make_unique<TPhonebookFile>(context.PhonebookFile.front() == '/'
                                                      ? context.PhonebookFile
                                                      : context.BaseDir + context.PhonebookFile);
  }
}

TMqttDispatcher::~TMqttDispatcher() = default;

void TMqttDispatcher::ReleaseResources() noexcept {
  client_.reset();
}

// ---- callbacks: they only note what happened; the loop acts on it

void TMqttDispatcher::OnConnect(mosquitto*, void* self, int rc) {
  auto* d = static_cast<TMqttDispatcher*>(self);
  if (rc == 0)
    d->connackArrived_ = true;
  else
    d->refusal_ = mosquitto_connack_string(rc);
}

void TMqttDispatcher::OnDisconnect(mosquitto*, void* self, int) {
  static_cast<TMqttDispatcher*>(self)->lostInCallback_ = true;
}

void TMqttDispatcher::OnPublish(mosquitto*, void* self, int mid) {
  auto* d = static_cast<TMqttDispatcher*>(self);
  // Acknowledgements come in the order of publishing, so this is almost always the first.
  const auto acked = std::find_if(d->unacknowledged_.begin(), d->unacknowledged_.end(),
                                  [mid](const TUnacknowledged& u) { return u.Mid == mid; });
  if (acked != d->unacknowledged_.end())
    d->unacknowledged_.erase(acked);
  if (mid == d->offlineMid_)
    d->offlineAcked_ = true;
}

void TMqttDispatcher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* d = static_cast<TMqttDispatcher*>(self);
  // An empty retained message is a removal (ours, coming back); a topic this connection
  // published is current.
  if (message == nullptr || message->payloadlen <= 0 || message->topic == nullptr)
    return;
  std::string topic = message->topic;
  if (d->discoveryTopics_.count(topic) == 0)
    d->staleDiscovery_.push_back(std::move(topic));
}

// ---- the thread

std::string TMqttDispatcher::Broker() const {
  return connection_.BrokerHost + ":" + std::to_string(settings_.BrokerPort);
}

std::string TMqttDispatcher::ErrorText(int rc) {
  // For MOSQ_ERR_ERRNO the library's text is the system's for errno.
  return mosquitto_strerror(rc);
}

void TMqttDispatcher::Execute() {
  try {
    // A phonebook that cannot be used is told at the start, not at the first call.
    RefreshPhonebook(phonebook_.get());
    delay_ = connection_.ReconnectMinDelayMs;
    nextAttempt_ = GetTickCount();
    TWorkerLoop loop(Wake());
    loop.Run([&] {
      if (served_) {
        const short events = *served_;
        served_.reset();
        ServeSocket(events);
      }
      if (Terminated())
        return false;
      if (state_ == TState::Waiting && MsUntil(nextAttempt_, GetTickCount()) == 0)
        StartAttempt();
      if (state_ == TState::Connected) {
        RemoveStaleDiscovery();
        PublishQueuedCalls();
      }
      if (Terminated())
        return false;
      PlanSleep(loop);
      return true;
    });
    Disconnect();
  } catch (...) {
    ReportCaught();
  }
}

void TMqttDispatcher::StartAttempt() {
  ReportTrace("ブローカー " + Broker() + " に接続します。");
  state_ = TState::Connecting;
  attemptStart_ = GetTickCount();
  lastMisc_ = attemptStart_;
  connackArrived_ = false;
  refusal_.clear();
  lostInCallback_ = false;
  discoveryTopics_.clear();
  staleDiscovery_.clear();
  // Every attempt has a client of its own: nothing the library kept of the last connection
  // (messages half through their handshake with a broker that may have forgotten them) is sent
  // again behind the dispatcher's back. The call only starts the connection: its end is seen by
  // the loop.
  client_.reset();
  try {
    client_ = NewClient(settings_, context_, this);
  } catch (const std::exception& e) {
    AttemptFailed(e.what());
    return;
  }
  const int rc = mosquitto_connect_async(client_.get(), connection_.BrokerHost.c_str(),
                                         settings_.BrokerPort, settings_.KeepAlive);
  if (rc != MOSQ_ERR_SUCCESS) {
    AttemptFailed(ErrorText(rc));
    return;
  }
  if (connackArrived_)
    OnConnected();
}

void TMqttDispatcher::OnConnected() {
  connackArrived_ = false;
  state_ = TState::Connected;
  delay_ = connection_.ReconnectMinDelayMs;
  lastFailure_.clear();
  ReportTrace("ブローカー " + Broker() + " に接続しました。");
  Publish(topics_.Status(), kOnline, kStatusQos, true, nullptr);
  if (settings_.Discovery) {
    for (const TMqttDiscoveryMessage& m : MqttDiscoveryMessages(settings_, context_)) {
      discoveryTopics_.insert(m.Topic);
      Publish(m.Topic, m.Payload, kStatusQos, true, nullptr);
    }
    // The retained discovery topics of this server on the broker come back through this; those
    // of adapters no longer in the settings are then removed.
    const std::string filter = MqttDiscoveryFilter(settings_, context_);
    const int rc = mosquitto_subscribe(client_.get(), nullptr, filter.c_str(), kStatusQos);
    if (rc != MOSQ_ERR_SUCCESS)
      ReportError("購読できません " + filter + " (" + ErrorText(rc) + ")");
  }
  // The calls of earlier connections that the broker never acknowledged go out again, first
  // and in their order: the session is a new one, so the broker either never had them or has
  // forgotten them with a restart (a call it had already passed on reaches its subscribers a
  // second time, which is better than not at all).
  if (!unacknowledged_.empty()) {
    ReportTrace("確認のない " + std::to_string(unacknowledged_.size()) + " 件の着信を再送します。");
    std::deque<TUnacknowledged> again;
    again.swap(unacknowledged_);
    for (TUnacknowledged& u : again) {
      // Once this connection broke too, the rest wait for the next one as they are.
      const bool sent = state_ == TState::Connected &&
                        Publish(u.Topic, u.Payload, settings_.Qos, settings_.Retain, &u.Mid);
      // A call the library refused for itself (reported) is dropped; with QoS 0 one that went
      // out is done.
      if (sent ? settings_.Qos > 0 : state_ != TState::Connected)
        unacknowledged_.push_back(std::move(u));
    }
  }
}

bool TMqttDispatcher::Publish(const std::string& topic, const std::string& payload, int qos,
                              bool retain, int* mid) {
  const int rc =
      mosquitto_publish(client_.get(), mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.empty() ? nullptr : payload.data(), qos, retain);
  if (rc == MOSQ_ERR_SUCCESS)
    return true;
  // The library writes at once: a broker that went away shows here first, often before the
  // socket reads its end. That is the connection's loss, not the message's fault.
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
    if (state_ == TState::Connected)
      ConnectionLost(ErrorText(rc));
    return false;
  }
  ReportError("送信できません " + topic + " (" + ErrorText(rc) + ")");
  return false;
}

void TMqttDispatcher::PublishQueuedCalls() {
  // Calls waiting for the broker's acknowledgement stay within the backlog; the rest wait in the
  // queue.
  while (!Terminated() && state_ == TState::Connected &&
         unacknowledged_.size() < static_cast<size_t>(std::max(1, settings_.Backlog))) {
    PNumberDisplayData record;
    if (!NextRecord(record))
      return;
    ReportTrace(kCallDetected);
    const std::string topic = topics_.Call(record->AdaptorIndex());
    TUnacknowledged call{0, topic, {}};
    TMqttCallContext context;
    context.Name = CallerName(phonebook_.get(), *record);
    call.Payload = MqttCallPayload(*record, context);
    if (!Publish(topic, call.Payload, settings_.Qos, settings_.Retain, &call.Mid)) {
      // A call caught by a broken connection goes out first on the next one; one the library
      // refused for itself was reported and is dropped.
      if (state_ != TState::Connected)
        unacknowledged_.push_back(std::move(call));
      continue;
    }
    // With QoS 0 the library is done once the message is written; with 1 or 2 the call is kept
    // until the broker acknowledges it, over lost connections too.
    if (settings_.Qos > 0)
      unacknowledged_.push_back(std::move(call));
    ReportTrace("送信しました " + topic);
  }
}

void TMqttDispatcher::RemoveStaleDiscovery() {
  std::vector<std::string> stale;
  stale.swap(staleDiscovery_);
  for (const std::string& topic : stale) {
    if (Publish(topic, std::string(), kStatusQos, true, nullptr))
      ReportTrace("古い検出メッセージを削除しました " + topic);
  }
}

void TMqttDispatcher::PlanSleep(TWorkerLoop& loop) {
  const int sock = state_ == TState::Waiting ? -1 : mosquitto_socket(client_.get());
  if (sock != watchedFd_ && watchedFd_ >= 0)
    loop.Unwatch(watchedFd_);
  watchedFd_ = -1;
  if (state_ != TState::Waiting && sock < 0)
    ConnectionLost(ErrorText(MOSQ_ERR_NO_CONN));
  const uint32_t now = GetTickCount();
  if (state_ == TState::Waiting) {
    loop.SetDeadlineIn(MsUntil(nextAttempt_, now));
    return;
  }
  // The socket is served after every sleep, also one that a wake-up or the deadline ended:
  // the keep-alive step and the connection time-out are looked at there.
  watchedFd_ = sock;
  served_ = 0;
  loop.Watch(sock, static_cast<short>(POLLIN | (mosquitto_want_write(client_.get()) ? POLLOUT : 0)),
             [this](short revents) { served_ = revents; });
  const uint32_t miscEvery =
      std::max(kMiscIntervalMinMs, static_cast<uint32_t>(settings_.KeepAlive) * 250u);
  uint32_t timeout = MsUntil(lastMisc_ + miscEvery, now);
  if (state_ == TState::Connecting)
    timeout = std::min(timeout, MsUntil(attemptStart_ + context_.ConnectTimeoutMs, now));
  loop.SetDeadlineIn(timeout);
}

void TMqttDispatcher::ServeSocket(short events) {
  mosquitto* m = client_.get();
  int rc = MOSQ_ERR_SUCCESS;
  if (events & (POLLIN | POLLERR | POLLHUP))
    rc = mosquitto_loop_read(m, 1);
  if (rc == MOSQ_ERR_SUCCESS && (events & POLLOUT))
    rc = mosquitto_loop_write(m, 1);
  const uint32_t now = GetTickCount();
  if (rc == MOSQ_ERR_SUCCESS && TickDiff(now, lastMisc_) >= kMiscIntervalMinMs) {
    lastMisc_ = now;
    rc = mosquitto_loop_misc(m);
  }
  if (state_ == TState::Connecting) {
    if (!refusal_.empty()) {
      AttemptFailed("接続を拒否されました: " + refusal_);
    } else if (connackArrived_) {
      OnConnected();
    } else if (rc != MOSQ_ERR_SUCCESS || lostInCallback_) {
      AttemptFailed(ErrorText(rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST));
    } else if (TickDiff(now, attemptStart_) >= context_.ConnectTimeoutMs) {
      AttemptFailed("応答がありません");
    }
  } else if (state_ == TState::Connected && (rc != MOSQ_ERR_SUCCESS || lostInCallback_)) {
    ConnectionLost(ErrorText(rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST));
  }
}

void TMqttDispatcher::AttemptFailed(const std::string& reason) {
  // The first failure of a kind is an error; the same again while it lasts only a trace, so a
  // broker that stays away does not fill the error log.
  const std::string text = "ブローカー " + Broker() + " に接続できません (" + reason + ")";
  if (reason != lastFailure_)
    ReportError(text);
  else
    ReportTrace(text);
  lastFailure_ = reason;
  RetryLater();
  delay_ =
      std::min(connection_.ReconnectMaxDelayMs, delay_ > UINT32_MAX / 2 ? UINT32_MAX : delay_ * 2);
}

void TMqttDispatcher::ConnectionLost(const std::string& reason) {
  ReportError("ブローカー " + Broker() + " との接続が切れました (" + reason + ")");
  lastFailure_.clear();
  RetryLater();
}

void TMqttDispatcher::RetryLater() {
  state_ = TState::Waiting;
  nextAttempt_ = GetTickCount() + delay_;
  ReportTrace(std::to_string(delay_) + " ミリ秒後に再接続します。");
}

void TMqttDispatcher::Disconnect() {
  if (state_ != TState::Connected)
    return;
  // The status goes to "offline" before a clean disconnection, which the broker answers without
  // the will. A broker that does not take it within the stop's bound is left as it is: it
  // then publishes the will itself.
  mosquitto* m = client_.get();
  offlineAcked_ = false;
  if (!Publish(topics_.Status(), kOffline, kStatusQos, true, &offlineMid_))
    return;
  const uint32_t start = GetTickCount();
  auto serve = [&](uint32_t bound, auto done) {
    while (!done()) {
      const int sock = mosquitto_socket(m);
      const uint32_t left = MsUntil(start + bound, GetTickCount());
      if (sock < 0 || left == 0)
        return;
      pollfd p{sock, static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
        return;
      int rc = MOSQ_ERR_SUCCESS;
      if (p.revents & (POLLIN | POLLERR | POLLHUP))
        rc = mosquitto_loop_read(m, 1);
      if (rc == MOSQ_ERR_SUCCESS && (p.revents & POLLOUT))
        rc = mosquitto_loop_write(m, 1);
      if (rc != MOSQ_ERR_SUCCESS)
        return;
    }
  };
  serve(context_.StopFlushMs, [&] { return offlineAcked_; });
  if (!offlineAcked_)
    return;
  if (mosquitto_disconnect(m) == MOSQ_ERR_SUCCESS) {
    serve(context_.StopFlushMs + kDisconnectFlushMs,
          [&] { return mosquitto_socket(m) < 0 || !mosquitto_want_write(m); });
  }
  ReportTrace("ブローカー " + Broker() + " から切断しました。");
}

}  // namespace rv
