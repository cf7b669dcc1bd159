#pragma once

// The warning about a password kept in a settings file that other users can read (the broker's,
// a telephone system's manager secret): the server logs it at start-up, and the settings editor
// shows it beside the password. Any thread.

#include <optional>
#include <string>

#include "common/RingvaneEnv.h"

namespace rv {

// The warning for a password kept in `settingsFile`; nullopt when no password is set, the file
// is private to its owner, or it cannot be looked at.
std::optional<std::string> MqttPasswordFileWarning(const TDispMqttEnv& env,
                                                   const std::string& settingsFile);
// The same warning for any secret kept in `settingsFile`; nullopt when the file is private to
// its owner or cannot be looked at.
std::optional<std::string> SecretInReadableFileWarning(const std::string& settingsFile);

}  // namespace rv
