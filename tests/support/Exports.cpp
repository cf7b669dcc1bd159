/*
 * Runs nm over a shared library through RunToEnd and turns its text output into a set of symbol
 * names, throwing with nm's error text on a nonzero status.
 */
#include "support/Exports.h"

#include <sstream>
#include <stdexcept>

#include "support/TestProcess.h"
#include "support/Wait.h"

namespace rv::test {

std::set<std::string> ExportedNames(const std::string& libraryPath) {
  TProcessSetup setup;
  setup.Argv = {"nm", "-D", "--defined-only", libraryPath};
  setup.Environment = CurrentEnvironment();
  const TRun nm = RunToEnd(setup, kWaitMs);
  if (nm.Status != 0)
    throw std::runtime_error("nm -D --defined-only " + libraryPath + " failed: " + nm.Err);
  std::set<std::string> names;
  std::istringstream lines(nm.Out);
  for (std::string l; std::getline(lines, l);) {
    while (!l.empty() && l.back() == '\r')
      l.pop_back();
    // The name is the last field: "0000000000001139 T main" gives "main".
    const size_t sp = l.find_last_of(' ');
    if (sp != std::string::npos)
      names.insert(l.substr(sp + 1));
  }
  return names;
}

}  // namespace rv::test
