#include "common/Version.h"

#include <cstdio>

#ifndef RINGVANE_VERSION
#error "RINGVANE_VERSION is set by the build (the project's version)"
#endif

namespace rv {

std::string_view RingvaneVersion() {
  return RINGVANE_VERSION;
}

std::string VersionLine(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += RingvaneVersion();
  return line;
}

bool AnswerVersionRequest(int argc, const char* const* argv, std::string_view program) {
  if (argc != 2 || std::string_view(argv[1]) != "--version")
    return false;
  const std::string line = VersionLine(program) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace rv
