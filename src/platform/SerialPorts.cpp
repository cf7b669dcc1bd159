#include "platform/SerialPorts.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace rv {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute; empty when it is missing or unreadable.
std::string ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The console attribute of a tty's sysfs entry says "Y" for the kernel's console.
bool IsConsoleEntry(const fs::path& ttyDir) {
  return ReadFirstLine(ttyDir / "console") == "Y";
}

}  // namespace

void GetSerialPortNames(std::vector<std::string>& list, const std::string& sysClassTty) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(sysClassTty, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    std::error_code e2;
    // Virtual terminals, the console alias and pseudo-terminals have no device behind them.
    if (!fs::exists(dir / "device", e2))
      continue;
    // A UART slot that the kernel reserved but found nothing in reports type 0.
    if (fs::exists(dir / "type", e2) && ReadFirstLine(dir / "type") == "0")
      continue;
    // The kernel's console is in use by the system; probing it would change its settings.
    if (IsConsoleEntry(dir))
      continue;
    found.push_back(dir.filename().string());
  }
  std::sort(found.begin(), found.end());
  list.insert(list.end(), found.begin(), found.end());
}

bool IsKernelConsole(const std::string& devicePath, const std::string& sysClassTty) {
  char resolved[PATH_MAX];
  const char* real = realpath(devicePath.c_str(), resolved) ? resolved : devicePath.c_str();
  const char* slash = std::strrchr(real, '/');
  const std::string name = slash ? slash + 1 : real;
  if (name.empty())
    return false;
  return IsConsoleEntry(fs::path(sysClassTty) / name);
}

}  // namespace rv
