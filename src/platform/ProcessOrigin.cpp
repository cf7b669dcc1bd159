/*
 * Judges the process's origin by two environment variables, where one set but empty counts as
 * unset, and silences the standard error note accordingly.
 */
#include "platform/ProcessOrigin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rv {

bool StartedByServiceManager() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  return (notify && *notify) || (invocation && *invocation);
}

void ConsoleNote(const std::string& text) {
  if (StartedByServiceManager())
    return;
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
  std::fflush(stderr);
}

}  // namespace rv
