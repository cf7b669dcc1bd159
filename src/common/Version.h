#pragma once

// The version of the whole system: every program's --version, the packages and the MQTT
// discovery's device record say this one number. It is set once, by the build (the project's
// version), so no program carries a copy of its own. Protocol texts that carry a fixed version
// of their own ("Server: Ringvane/1.00", the registrar's caption) do not use it.

#include <string>
#include <string_view>

namespace rv {

// "1.0.0". Any thread.
std::string_view RingvaneVersion();

// "<program> <version>", the line a program's --version prints. Any thread.
std::string VersionLine(std::string_view program);

// For programs without a command-line parser of their own (the window programs, the
// registrar): when the only argument is "--version", prints VersionLine(program) and a line end
// on standard output and returns true, and the caller ends with status 0. Anything else is left
// to the program (false). Before any window library starts, so no display is needed.
bool AnswerVersionRequest(int argc, const char* const* argv, std::string_view program);

}  // namespace rv
