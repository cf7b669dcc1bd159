/*
 * Checks a settings file's mode bits and words the warning; the MQTT check adds only the test for
 * a set password.
 */
#include "common/PasswordFileWarning.h"

#include <sys/stat.h>

namespace rv {

std::optional<std::string> MqttPasswordFileWarning(const TDispMqttEnv& env,
                                                   const std::string& settingsFile) {
  if (env.Password.empty())
    return std::nullopt;
  return SecretInReadableFileWarning(settingsFile);
}

std::optional<std::string> SecretInReadableFileWarning(const std::string& settingsFile) {
  struct stat st {};
  // Any group or other bit counts: 0640 warns, 0600 does not.
  if (::stat(settingsFile.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
    return std::nullopt;
  return "設定ファイル " + settingsFile +
         " は他のユーザーも読めます。パスワードを守るため、ファイルのモードを 0600 にして下さい。";
}

}  // namespace rv
