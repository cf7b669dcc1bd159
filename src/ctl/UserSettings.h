#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rv {

// The per-user settings of vanectl: $XDG_CONFIG_HOME/ringvane/vanectl.ini (beside the phonebook),
// ~/.config/ringvane/vanectl.ini when XDG_CONFIG_HOME is unset, empty or not absolute. A desktop
// session's notifier is started without a command line of its own, so the server it watches is
// told here:
//
//   [server]
//   address=192.168.1.20:9876     ; every command's default --server
//   web=http://192.168.1.20:8080  ; the default --url of calls (default: the address's host,
//                                 ; port 8080)
//   [watch]
//   multicast=226.0.0.1:9876      ; watch also watches this group (empty: TCP only)
//   maxCommands=4                 ; --exec-max
//   commandTimeout=30             ; --exec-timeout, seconds
//
// The command line wins over the file, the file over the built-in defaults. The file is read as
// the settings file is (its rules and limits); a missing file is no settings at all.

// The folder of the user's Ringvane files, with a trailing "/"; empty when neither variable
// tells one (nullptr: unset).
std::string UserConfigDir(const char* xdgConfigHome, const char* home);

struct TUserSettings {
  std::string Path;  // the file read; empty when there is none to read
  std::optional<std::string> Server;
  std::optional<std::string> Web;
  std::optional<std::string> Multicast;
  std::optional<std::string> MaxCommands;
  std::optional<std::string> CommandTimeout;
};

// Reads the file at `path` (nothing when it is empty or missing).
TUserSettings ReadUserSettings(const std::string& path);

}  // namespace rv
