/*
 * Finds the folder of the user's own settings and reads the server and watch values from the ini
 * file as optional text, leaving their conversion to the caller.
 */
#include "ctl/UserSettings.h"

#include "common/IniFile.h"

namespace rv {

std::string UserConfigDir(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/')
    return std::string(xdgConfigHome) + "/ringvane/";
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.config/ringvane/";
  return {};
}

TUserSettings ReadUserSettings(const std::string& path) {
  TUserSettings s;
  if (path.empty())
    return s;
  // Filled in even when no such file exists, so a non-empty Path does not prove there was one.
  s.Path = path;
  TIniFile file(path);
  s.Server = file.ReadValue("server", "address");
  s.Web = file.ReadValue("server", "web");
  s.Multicast = file.ReadValue("watch", "multicast");
  s.MaxCommands = file.ReadValue("watch", "maxCommands");
  s.CommandTimeout = file.ReadValue("watch", "commandTimeout");
  return s;
}

}  // namespace rv
