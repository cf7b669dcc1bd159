/*
 * Installs, removes and controls the systemd unit of the service, and carries its messages to the
 * journal and its state to the service manager. Installing writes the unit file first and then
 * asks the manager over the system bus to reload and enable it; uninstalling disables, deletes and
 * reloads. Each manager request opens its own bus connection, and owning wrappers release
 * connections, replies and errors on every return. No state is kept between calls; the environment
 * variable for the unit directory is read again each time.
 */
#include "hosts/service/ServiceFramework.h"

#include "hosts/service/UnitTemplate.h"
#include "platform/ProcessOrigin.h"

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

namespace rv {
namespace {

// Serves both as the file name on disk and as the unit name in the manager calls, so the two stay
// in step.
constexpr const char* kUnitFileName = "RingvaneService.service";
constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
constexpr const char* kManagerService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// The template's place for the program (an ExecStart word).
constexpr std::string_view kProgramPlaceholder = "@VANESVC_PATH@";
// The account the unit runs the server as (the package creates it).
constexpr const char* kServiceUser = "ringvane";

std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return {};
  // readlink writes no terminating NUL, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

// ExecStart takes a C-style quoted word; "%" starts a unit specifier and is doubled.
std::string QuoteExecPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Quotes and backslashes get a backslash and a percent sign is doubled, so /opt/a"b%c becomes
    // "/opt/a\"b%%c" with the outer quotes included.
    if (c == '"' || c == '\\')
      out += '\\';
    if (c == '%')
      out += '%';
    out += c;
  }
  return out + "\"";
}

void PrintInfo(bool silent, const std::string& text) {
  if (!silent)
    std::fprintf(stdout, "%s\n", text.c_str());
}

void PrintError(bool silent, const std::string& text) {
  if (!silent)
    std::fprintf(stderr, "%s\n", text.c_str());
}

struct TBusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using TBus = std::unique_ptr<sd_bus, TBusUnref>;

struct TMessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using TBusMessage = std::unique_ptr<sd_bus_message, TMessageUnref>;

// An sd_bus_error freed on every way out.
struct TBusError {
  // sd-bus may fill this with allocated text when a call fails, so each call gets a fresh one.
  sd_bus_error Error = SD_BUS_ERROR_NULL;
  ~TBusError() { sd_bus_error_free(&Error); }
};

// The system bus, with the service manager answering on it; null when there is none.
TBus OpenManager() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0)
    return nullptr;
  TBus bus(raw);
  TBusError error;
  sd_bus_message* reply = nullptr;
  // Reaching the bus does not show that systemd is on it. GetNameOwner fails when nobody holds the
  // name, and the connection is then closed and null returned.
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", &error.Error, &reply, "s",
                             kManagerService);
  // The reply is taken over before the result is checked, so that no return can leak it; it stays
  // null when the call fails.
  TBusMessage owned(reply);
  if (r < 0)
    return nullptr;
  return bus;
}

bool CallManager(sd_bus* bus, const char* method, TBusMessage* replyOut, const char* types,
                 const char* a = nullptr, const char* b = nullptr) {
  TBusError error;
  sd_bus_message* reply = nullptr;
  int r;
  // The variadic arguments must agree with the signature in number and type, so each shape has its
  // own call. Any signature other than null or "s" is sent with two strings, which means that
  // callers may add only "ss".
  if (!types) {
    r = sd_bus_call_method(bus, kManagerService, kManagerPath, kManagerInterface, method,
                           &error.Error, &reply, nullptr);
  } else if (std::strcmp(types, "s") == 0) {
    r = sd_bus_call_method(bus, kManagerService, kManagerPath, kManagerInterface, method,
                           &error.Error, &reply, types, a);
  } else {
    r = sd_bus_call_method(bus, kManagerService, kManagerPath, kManagerInterface, method,
                           &error.Error, &reply, types, a, b);
  }
  TBusMessage owned(reply);
  if (r < 0)
    return false;
  if (replyOut)
    *replyOut = std::move(owned);
  return true;
}

// Leaves value untouched on failure. The string from sd-bus is a heap copy that the caller must
// free.
bool UnitProperty(sd_bus* bus, const std::string& path, const char* name, std::string& value) {
  TBusError error;
  char* text = nullptr;
  if (sd_bus_get_property_string(bus, kManagerService, path.c_str(),
                                 "org.freedesktop.systemd1.Unit", name, &error.Error, &text) < 0) {
    return false;
  }
  value = text ? text : "";
  std::free(text);
  return true;
}

// Asks the manager to read its unit files again; false when there is no manager to ask.
bool ReloadManager() {
  TBus bus = OpenManager();
  return bus && CallManager(bus.get(), "Reload", nullptr, nullptr);
}

// Enables (or disables) the unit for the next boots, as "systemctl enable" does: the links of
// its [Install] section. False when the manager cannot be asked or refuses.
bool SetUnitEnabled(bool enable) {
  TBus bus = OpenManager();
  if (!bus)
    return false;
  TBusError error;
  sd_bus_message* reply = nullptr;
  int r;
  // An array is passed as its length followed by its elements, so 1 and the unit name form a list
  // of one. The booleans after it are read as ints.
  if (enable) {
    // (files, runtime only, replace links that are in the way)
    r = sd_bus_call_method(bus.get(), kManagerService, kManagerPath, kManagerInterface,
                           "EnableUnitFiles", &error.Error, &reply, "asbb", 1, kUnitFileName, 0, 1);
  } else {
    r = sd_bus_call_method(bus.get(), kManagerService, kManagerPath, kManagerInterface,
                           "DisableUnitFiles", &error.Error, &reply, "asb", 1, kUnitFileName, 0);
  }
  TBusMessage owned(reply);
  return r >= 0;
}

// Must apply the same test as UnitFilePath, where an empty variable counts as unset. If the two
// differed, a test directory could be written while the real manager was asked to reload.
bool UnitDirOverridden() {
  const char* dir = std::getenv("RINGVANE_TEST_UNIT_DIR");
  return dir && *dir;
}

void JournalLine(int priority, const std::string& text) {
  // Each field is a format followed by its argument, and the null ends the list.
  sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                  kServiceName, nullptr);
  if (!StartedByServiceManager())
    std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str());
}

}  // namespace

TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args) {
  TServiceSwitches s;
  for (const auto& arg : args) {
    // Arguments that are not switches and unknown names are skipped without an error. Only one
    // leading character is removed, so "-Install" is taken as install while "--install" becomes
    // "-install" and is ignored.
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
      continue;
    std::string name = Lower(arg.substr(1));
    if (name == "install") {
      s.Install = true;
    } else if (name == "uninstall") {
      s.Uninstall = true;
    } else if (name == "start") {
      s.Start = true;
    } else if (name == "stop") {
      s.Stop = true;
    } else if (name == "silent") {
      s.Silent = true;
    }
  }
  return s;
}

std::string UnitFilePath() {
  const char* dir = std::getenv("RINGVANE_TEST_UNIT_DIR");
  std::string base = dir && *dir ? dir : kDefaultUnitDir;
  // base is never empty here, since an empty variable falls back to the default directory.
  // "/tmp/u" and "/tmp/u/" both give /tmp/u/RingvaneService.service.
  if (base.back() != '/')
    base += '/';
  return base + kUnitFileName;
}

std::string UnitFileText(const std::string& exePath) {
  std::string text = kUnitTemplate;
  const std::string program = QuoteExecPath(exePath);
  // The search resumes behind the inserted path, so a path that itself contains the placeholder is
  // not expanded again, which would never end.
  for (size_t at = text.find(kProgramPlaceholder); at != std::string::npos;
       at = text.find(kProgramPlaceholder, at + program.size())) {
    text.replace(at, kProgramPlaceholder.size(), program);
  }
  return text;
}

int InstallService(bool silent) {
  const std::string exe = ProgramPath();
  const std::string path = UnitFilePath();
  // The text goes to a neighbour file that is then renamed over the unit, so a failed write leaves
  // an existing unit as it was. The same directory keeps both on one file system, which rename
  // needs.
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << UnitFileText(exe);
    // Without the flush a full disk might show only when the destructor writes the buffer, after
    // the check. The enclosing block closes the file before the rename.
    out.flush();
    if (!out) {
      PrintError(silent, std::string("Service \"") + kServiceName +
                             "\" failed to install: cannot write " + path);
      std::remove(temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    PrintError(silent, std::string("Service \"") + kServiceName +
                           "\" failed to install: cannot write " + path + " (" +
                           std::strerror(errno) + ")");
    std::remove(temp.c_str());
    return 1;
  }
  // The service loads its settings and vanefilt.so from there: whoever may write it may run
  // code as the service.
  const std::string programDir = exe.substr(0, exe.rfind('/') + 1);
  struct stat dirStat {};
  // This only warns, and the installation goes on. Mode 0755 owned by root passes, while 0775 has
  // the group write bit and is reported.
  if (::stat(programDir.c_str(), &dirStat) == 0 &&
      (dirStat.st_uid != 0 || (dirStat.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    PrintError(silent, std::string("Service \"") + kServiceName + "\": " + programDir +
                           " may be written by others than root, and the service loads its "
                           "settings and vanefilt.so from there; install the package, or "
                           "the programs into a directory of root's");
  }
  // Also only a warning: the unit is already in place, and the account can be created afterwards.
  if (::getpwnam(kServiceUser) == nullptr) {
    PrintError(silent, std::string("Service \"") + kServiceName + "\" runs as the user \"" +
                           kServiceUser +
                           "\", which does not exist yet: create it with "
                           "\"useradd --system --no-create-home --shell /usr/sbin/nologin " +
                           kServiceUser + "\"");
  }
  if (UnitDirOverridden()) {
    PrintInfo(silent, std::string("Service \"") + kServiceName + "\" installed: " + path);
    return 0;
  }
  // The file is installed by now, so trouble with the manager is reported but still returns 0;
  // status 1 means that the unit file could not be written.
  if (!ReloadManager()) {
    PrintError(silent, std::string("Service \"") + kServiceName +
                           "\" installed; the service manager could not be asked to reload");
    return 0;
  }
  if (!SetUnitEnabled(true)) {
    PrintError(silent, std::string("Service \"") + kServiceName +
                           "\" installed, but could not be enabled for the next boots");
    return 0;
  }
  // Enabling changed links on disk, which the manager takes in when it reads its units again. The
  // result is not checked.
  ReloadManager();
  PrintInfo(silent, std::string("Service \"") + kServiceName + "\" installed and enabled: " + path);
  return 0;
}

// Does not stop a running service; main handles /stop before it comes here, so both switches can
// be given together. A unit file that does not exist counts as a failure and returns 1.
int UninstallService(bool silent) {
  const std::string path = UnitFilePath();
  // The links go first, while the manager still knows the unit's [Install] section. A unit that
  // was never enabled (or no manager to ask) is no reason to keep the file.
  if (!UnitDirOverridden())
    SetUnitEnabled(false);
  if (std::remove(path.c_str()) != 0) {
    PrintError(silent, std::string("Service \"") + kServiceName +
                           "\" failed to uninstall: cannot remove " + path + " (" +
                           std::strerror(errno) + ")");
    return 1;
  }
  if (!UnitDirOverridden() && !ReloadManager()) {
    PrintError(silent, std::string("Service \"") + kServiceName +
                           "\" uninstalled; the service manager could not be asked to reload");
    return 0;
  }
  PrintInfo(silent, std::string("Service \"") + kServiceName + "\" uninstalled");
  return 0;
}

// True means that the manager accepted the request or that none was sent. StartUnit and StopUnit
// answer once the job is queued, so the service may still be starting or stopping on return.
bool ControlService(TServiceAction action, bool silent) {
  const bool start = action == TServiceAction::Start;
  TBus bus = OpenManager();
  if (!bus) {
    PrintError(silent, "OpenSCManager エラー");
    return false;
  }
  // objectPath points into this reply, which must live until the path has been copied.
  TBusMessage reply;
  const char* objectPath = nullptr;
  if (!CallManager(bus.get(), "LoadUnit", &reply, "s", kUnitFileName) ||
      sd_bus_message_read(reply.get(), "o", &objectPath) < 0 || !objectPath) {
    PrintError(silent, "OpenService エラー");
    return false;
  }
  const std::string path = objectPath;
  std::string loadState;
  // LoadUnit also succeeds for a unit without a file and gives an object whose LoadState is
  // "not-found", so a missing installation is recognised here.
  if (UnitProperty(bus.get(), path, "LoadState", loadState) && loadState == "not-found") {
    PrintError(silent, "OpenService エラー");
    return false;
  }
  std::string activeState;
  if (!UnitProperty(bus.get(), path, "ActiveState", activeState)) {
    PrintError(silent, "QueryServiceStatus エラー");
    return false;
  }
  // A failed unit counts as stopped: start launches it again, and stop finds nothing to do.
  const bool stopped = activeState == "inactive" || activeState == "failed";
  const bool running = activeState == "active";
  if (start && stopped) {
    if (CallManager(bus.get(), "StartUnit", nullptr, "ss", kUnitFileName, "replace")) {
      PrintInfo(silent, "サービス開始しました。");
      return true;
    }
    PrintError(silent, "サービス開始できません。");
    return false;
  }
  if (!start && running) {
    if (CallManager(bus.get(), "StopUnit", nullptr, "ss", kUnitFileName, "replace")) {
      PrintInfo(silent, "サービス停止しました。");
      return true;
    }
    PrintError(silent, "サービス停止できません。");
    return false;
  }
  return true;  // already in the wanted state, or on its way: nothing to do
}

void EventLogInfo(const std::string& text) {
  JournalLine(LOG_INFO, text);
}

void EventLogError(const std::string& text) {
  JournalLine(LOG_ERR, text);
}

void NotifyReady() {
  // The 0 keeps the notification socket in the environment for later messages. Without such a
  // socket, as in a terminal, the call does nothing.
  sd_notify(0, "READY=1");
}

void NotifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The manager uses this monotonic time in microseconds to tell which reload the message belongs
  // to. 12 s and 345678901 ns give 12345678. NotifyReady must follow once the new hub serves, to
  // end the reloading state.
  const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                                  static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

}  // namespace rv
