#pragma once

#include <string>
#include <vector>

namespace rv {

// axenroll: registers a self-registering automation server library (calls its
// DllRegisterServer) or removes its registration (DllUnregisterServer).

// The command line, read in order: "/u" or "-u" removes, "/s" or "-s" silences (case
// ignored); any other argument beginning with "-" or "/" is an unrecognised option and stops
// the reading at once; anything else names the library (a later name replaces an earlier one).
// An argument that begins with "/" and holds a second "/" is an absolute path, not an option.
struct TRegistrarCommand {
  bool Unregister = false;
  bool Silent = false;  // as set by the arguments read (before an unrecognised option)
  std::string LibraryName;
  bool HasBadOption = false;
  std::string BadOption;
};
TRegistrarCommand ParseRegistrarCommand(const std::vector<std::string>& args);

// The usage box text: the message, a blank line, the usage line and the two options.
std::string RegistrarUsageText(const std::string& message);

// Exit statuses: 0 success, 1 the library could not be loaded, lacks the export or the export
// failed, 2 a bad command line.
enum TRegistrarStatus { rsSuccess = 0, rsFailure = 1, rsBadCommandLine = 2 };

struct TRegistrarOutcome {
  TRegistrarStatus Status = rsSuccess;
  bool ShowBox = false;     // false when silenced
  bool Information = true;  // information box on success; warning box otherwise
  std::string Text;
};

// Parses the command line and does the one registration or removal it asks for.
TRegistrarOutcome RunRegistrar(const std::vector<std::string>& args);

// Loads the library (a name without "/" is looked for in the current directory first, then by
// the loader's search), calls the export and unloads it. Empty on success, else the failure
// text.
std::string CallRegistrationExport(const std::string& libraryName, bool unregister);

}  // namespace rv
