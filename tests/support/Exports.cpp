/*
 * Runs nm in a shell and gathers the last field of its output lines.
 */
#include "support/Exports.h"

#include <cstdio>
#include <stdexcept>

namespace rv::test {

std::set<std::string> ExportedNames(const std::string& libraryPath) {
  const std::string cmd = "nm -D --defined-only '" + libraryPath + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p)
    throw std::runtime_error("cannot run " + cmd);
  std::set<std::string> names;
  char line[1024];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
      l.pop_back();
    // "0000000000001139 T foo" gives "foo"; a line without a space is skipped.
    const size_t sp = l.find_last_of(' ');
    if (sp != std::string::npos)
      names.insert(l.substr(sp + 1));
  }
  // The exit status arrives only here, so a failure discards names already gathered.
  if (pclose(p) != 0)
    throw std::runtime_error(cmd + " failed");
  return names;
}

}  // namespace rv::test
