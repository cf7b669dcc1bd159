#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace rv {

// The options both server programs (vanesvc and vanesrv) answer without serving:
//   --help                 what the program does and its options
//   --version              the program's name and the project's version (common/Version.h)
//   --check-config [FILE]  reads the settings file (FILE, or vanesrv.ini in the program's
//                          directory) with the checks of a start and prints every problem
// Anything else is left to the program (its own switches, or serving).

struct TServerProgram {
  std::string Name;  // "vanesvc"
  // For --help: the usage lines, what the program does and its own switches, each line ended;
  // the lines of the options here follow.
  std::string Usage;
};

// Handles the options above when `args` (without the program's name) asks for one: writes to
// `out` (answers) and `err` (problems), returns the exit status (0, or 1 for a settings file
// with problems, 2 for an option used wrongly). nullopt: no such option, the program goes on.
std::optional<int> RunServerInfoOption(const TServerProgram& program,
                                       const std::vector<std::string>& args, std::FILE* out,
                                       std::FILE* err);

// The problems of a settings file, as a start would meet them: every load error, each naming its
// section and key. Empty: a start accepts the file. `fileName` empty: the program's vanesrv.ini;
// a relative name is taken from the current directory, as a command line's names are.
std::vector<std::string> CheckSettingsFile(const std::string& fileName);

}  // namespace rv
