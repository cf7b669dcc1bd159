/*
 * Finds the running program's directory through /proc/self/exe and prefixes it to relative paths,
 * unless an override is set; one mutex guards the override.
 */
#include "platform/ProgramDir.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace rv {
namespace {

std::mutex g_mutex;
std::string g_override;

std::string ReadExeDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    return "./";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // The slash is kept so that a name can be appended directly: "/opt/rv/server" gives "/opt/rv/".
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

std::string ProgramDir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_override.empty())
    return g_override;
  // Read on the first call that finds no override, then kept until the process ends.
  static const std::string dir = ReadExeDir();
  return dir;
}

void SetProgramDirForTesting(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = dir;
  if (!g_override.empty() && g_override.back() != '/')
    g_override += '/';
}

std::string ResolveProgramPath(const std::string& path) {
  if (!path.empty() && path.front() == '/')
    return path;
  return ProgramDir() + path;
}

}  // namespace rv
