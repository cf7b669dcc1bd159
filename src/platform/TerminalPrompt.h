#pragma once

// Asking the person at the controlling terminal for a line (a user name, a password), also when
// standard input and output are pipes.

#include <optional>
#include <string>

namespace rv {

// Writes `prompt` on the controlling terminal and reads one line from it, without echoing it
// when `echo` is false (the terminal's settings are restored afterwards). Nullopt when the
// process has no controlling terminal, or it ends before a line. Owner thread only.
std::optional<std::string> PromptOnTerminal(const std::string& prompt, bool echo);

}  // namespace rv
