/*
 * Makes one MQTT connection with libmosquitto and turns the outcome into a kind and a text for the
 * user. ProbeBroker sets up a client, starts the connection and runs the network loop itself until
 * OnConnect has filled in the TProbeState or the time is up. Failures before the broker's answer
 * end in the lambda unreachable; after it, the code in the answer decides between accepted and
 * refused.
 */
#include "editor/BrokerProbe.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/TextUtil.h"

namespace rv {

namespace {

struct TClientDeleter {
  void operator()(mosquitto* m) const noexcept { mosquitto_destroy(m); }
};

// What the connect callback saw.
struct TProbeState {
  bool Answered = false;
  int Code = 0;
};

// Runs inside mosquitto_loop on the thread that called ProbeBroker, so the state needs no lock.
// self is the pointer given to mosquitto_new.
void OnConnect(mosquitto*, void* self, int rc) {
  auto* state = static_cast<TProbeState*>(self);
  state->Answered = true;
  state->Code = rc;
}

// The library's text for a failed call: the system's reason where it failed in a system call.
std::string FailureText(int rc) {
  // errno is good only until the next call that sets it, so this has to be asked straight after
  // the failure.
  if (rc == MOSQ_ERR_ERRNO)
    return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

TBrokerAnswer ProbeBroker(const TDispMqttEnv& settings, const std::string& baseDir, int timeoutMs) {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });

  const std::string host = Trim(settings.BrokerHost);
  const std::string broker = host + ":" + std::to_string(settings.BrokerPort);
  auto unreachable = [&broker](const std::string& why) {
    return TBrokerAnswer{TBrokerAnswer::baUnreachable,
                         "ブローカー " + broker + " に接続できません。（" + why + "）"};
  };

  // Declared before the client, which keeps its address: locals are destroyed in reverse order, so
  // the state outlives the client.
  TProbeState state;
  const std::string clientId = Trim(settings.ClientId) + "-test";
  std::unique_ptr<mosquitto, TClientDeleter> client(mosquitto_new(clientId.c_str(), true, &state));
  if (!client)
    return unreachable(std::strerror(errno));
  mosquitto* m = client.get();
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m, &OnConnect);
  // Set before connecting, because both travel in the connect request. An empty password is passed
  // as null, which sends none at all.
  if (!settings.Username.empty() || !settings.Password.empty()) {
    const int rc =
        mosquitto_username_pw_set(m, settings.Username.c_str(),
                                  settings.Password.empty() ? nullptr : settings.Password.c_str());
    if (rc != MOSQ_ERR_SUCCESS)
      return unreachable(FailureText(rc));
  }
  if (!settings.CaFile.empty()) {
    // The two parts are joined without a slash, so baseDir has to end in one.
    const std::string caFile =
        settings.CaFile.front() == '/' ? settings.CaFile : baseDir + settings.CaFile;
    const int rc = mosquitto_tls_set(m, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      return unreachable(caFile + ": " + FailureText(rc));
  }

  // Asynchronous, so that a host that never answers costs the time-out and no more.
  int rc = mosquitto_connect_async(m, host.c_str(), settings.BrokerPort, settings.KeepAlive);
  if (rc != MOSQ_ERR_SUCCESS)
    return unreachable(FailureText(rc));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!state.Answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return unreachable("応答がありません");
    // Waits in slices of at most 100 ms, and with 30 ms left only those 30, so the deadline is
    // kept.
    rc = mosquitto_loop(m, static_cast<int>(std::min<long long>(left.count(), 100)), 1);
    // An error that comes along with the answer, as when the broker hangs up after refusing, must
    // not hide the answer.
    if (rc != MOSQ_ERR_SUCCESS && !state.Answered)
      return unreachable(FailureText(rc));
  }
  mosquitto_disconnect(m);
  if (state.Code == 0)
    return {TBrokerAnswer::baAccepted, "ブローカー " + broker + " に接続できました。（" +
                                           mosquitto_connack_string(state.Code) + "）"};
  return {TBrokerAnswer::baRefused, "ブローカー " + broker + " が接続を拒否しました。（" +
                                        mosquitto_connack_string(state.Code) + "）"};
}

}  // namespace rv
