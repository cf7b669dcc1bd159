#pragma once

#include <string>

namespace rv {

// True when a service manager started this process (it gave us a notify socket or an
// invocation id). Any thread.
bool StartedByServiceManager();

// Writes "<program>: <text>" on standard error unless a service manager started the process
// (its journal takes the program's own reports then). For a reason that would otherwise be only
// in the log. Any thread.
void ConsoleNote(const std::string& text);

}  // namespace rv
