#pragma once

// "Test connection" of the broker page: one connection to the MQTT broker with the values of a
// [Dispatch.MQTT] section, as the server's dispatcher would make it (host, port, user and
// password, the TLS authority), ended as soon as the broker has answered.
//
// Blocking; any thread (each call has a client of its own).

#include <string>

#include "common/RingvaneEnv.h"

namespace rv {

struct TBrokerAnswer {
  enum TKind : uint8_t {
    baAccepted,     // the broker accepted the connection
    baRefused,      // the broker answered and refused it (a wrong password, an unknown user)
    baUnreachable,  // no answer: nothing listening, no such host, TLS failed, time-out
  };
  TKind Kind = baUnreachable;
  // What the user is shown: which broker, and its answer or why there was none. Never holds the
  // password.
  std::string Text;
};

// Connects once and waits for the broker's answer up to `timeoutMs`. A relative caFile is taken
// relative to `baseDir` (the program's directory, as the server takes it). The client id is the
// section's with "-test" added, so that a test never takes the place of a running server's
// session on the broker (a broker drops the older of two connections with one id).
TBrokerAnswer ProbeBroker(const TDispMqttEnv& settings, const std::string& baseDir,
                          int timeoutMs = 5000);

}  // namespace rv
