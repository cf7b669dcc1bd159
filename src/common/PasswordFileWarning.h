#pragma once

// The warning about a broker password kept in a settings file that other users can read: the
// server logs it at start-up, and the settings editor shows it beside the password. Any thread.

#include <optional>
#include <string>

#include "common/RingvaneEnv.h"

namespace rv {

// The warning for a password kept in `settingsFile`; nullopt when no password is set, the file
// is private to its owner, or it cannot be looked at.
std::optional<std::string> MqttPasswordFileWarning(const TDispMqttEnv& env,
                                                   const std::string& settingsFile);

}  // namespace rv
