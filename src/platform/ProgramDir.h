#pragma once

#include <string>

namespace rv {

// The directory of the running program, with a trailing "/". Settings, logs and the filter
// library are found there.
std::string ProgramDir();

// Tests that exercise files "next to the program" without copying a program point this here.
// An empty text restores the real directory. Call before any other thread reads ProgramDir().
void SetProgramDirForTesting(const std::string& dir);

// A path that is not absolute is taken relative to ProgramDir().
std::string ResolveProgramPath(const std::string& path);

}  // namespace rv
