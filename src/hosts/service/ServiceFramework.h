#pragma once

#include <string>
#include <vector>

namespace rv {

// The service framework of the service host on this platform: what the service application
// framework and the service control manager do elsewhere. A systemd unit stands for the
// installed service, D-Bus calls to the manager for starting and stopping it, the journal for
// the event log, and sd_notify for the status reports. Everything here runs on the host's main
// thread.

constexpr const char* kServiceName = "RingvaneService";
constexpr const char* kServiceDisplayName = "Quillmoor Ringvane Server";

// Command-line switches: "/name" or "-name", any case, any number in any order. Arguments that
// are no switch of ours are left alone.
struct TServiceSwitches {
  bool Install = false;
  bool Uninstall = false;
  bool Start = false;
  bool Stop = false;
  bool Silent = false;
  // True when the program is to serve in the foreground (no install, uninstall, start or stop).
  bool Serve() const { return !Install && !Uninstall && !Start && !Stop; }
};
TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args);

// The unit file: /etc/systemd/system/RingvaneService.service. Tests set the environment
// variable RINGVANE_TEST_UNIT_DIR to a directory of their own; the unit is then written there
// and the service manager is asked neither to reload nor to enable it (it does not read that
// directory).
std::string UnitFilePath();
// The unit's text for the program at `exePath` (absolute): the hardened unit of the package,
// built from the same template (data/RingvaneService.service.in), ExecStart naming `exePath`.
std::string UnitFileText(const std::string& exePath);

// Write or remove the unit and reload the manager; install also enables the unit for the next
// boots, uninstall disables it first. Install says so when the unit's user does not exist. Messages
// go to standard output and error unless `silent`. Return the process exit status (0 = done).
int InstallService(bool silent);
int UninstallService(bool silent);

// Starts (or stops) the installed service through the service manager's D-Bus interface,
// printing the result text unless `silent` (information to standard output, errors to standard
// error). Returns false when an error text applies.
enum class TServiceAction { Start, Stop };
bool ControlService(TServiceAction action, bool silent);

// The event log: journal entries with the identifier "RingvaneService". When no service manager
// started this process, the line also goes to standard error, where a foreground user sees it.
void EventLogInfo(const std::string& text);
void EventLogError(const std::string& text);

// Status reports to the manager; no-ops without one. A restart of the hub is a reload to the
// manager: NotifyReloading before it, NotifyReady once it serves again.
void NotifyReady();
void NotifyReloading();
void NotifyStopping();

}  // namespace rv
