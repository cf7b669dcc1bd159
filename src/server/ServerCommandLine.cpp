/*
 * Answers the command-line options that only print something or check the settings, each yielding
 * an exit status in place of a server run. Arguments are scanned left to right and the first one
 * recognised decides the result; the settings check loads a model of its own, separate from the
 * hub's GlobalEnviron, and collects problems as text lines. Results go to `out`, problems and
 * usage errors to `err`.
 */
#include "server/ServerCommandLine.h"

#include <filesystem>
#include <system_error>

#include "common/RingvaneEnv.h"
#include "common/Version.h"
#include "server/HttpDispatch.h"

namespace rv {
namespace {

// Printed directly behind the program's own usage text with nothing in between, so that text has
// to end its own line.
constexpr char kOptionsHelp[] =
    "  --check-config [FILE]\n"
    "                  read the settings (FILE, or vanesrv.ini next to the program) as a start\n"
    "                  would and name every problem; exit status 0 when there is none, 1\n"
    "                  otherwise\n"
    "  --help          this text\n"
    "  --version       the program's version\n";

}  // namespace

// An empty name keeps the path the settings model chose itself; an empty result means no problem
// was found.
std::vector<std::string> CheckSettingsFile(const std::string& fileName) {
  std::string path = fileName;
  if (!path.empty()) {
    // With an error code a failed lookup does not throw; the name then stays as given.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (!ec)
      path = absolute.string();
  }
  // Built as the hub builds its model (the program's directory), then pointed at the file asked
  // for: the defaults that depend on the directory stay those of a start.
  TRingvaneEnviron env(ProgramDir());
  if (!path.empty())
    env.FileName = path;
  std::vector<std::string> problems = env.LoadCollectingErrors();
  // What a start refuses beyond the single values: the web page's TLS files and address.
  if (problems.empty() && env.Http.Enabled) {
    // Runs only once every single value has loaded without a problem, and only for an enabled web
    // page.
    if (std::string problem = HttpStartProblem(env.Http); !problem.empty())
      problems.push_back("(HTTP) " + problem);
  }
  return problems;
}

// Unrecognised arguments are skipped; nullopt tells the caller that none of these options was
// present.
std::optional<int> RunServerInfoOption(const TServerProgram& program,
                                       const std::vector<std::string>& args, std::FILE* out,
                                       std::FILE* err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fprintf(out, "%s%s", program.Usage.c_str(), kOptionsHelp);
      return 0;
    }
    if (arg == "--version") {
      std::fprintf(out, "%s\n", VersionLine(program.Name).c_str());
      return 0;
    }
    if (arg == "--check-config" || arg.starts_with("--check-config=")) {
      std::string file;
      // The sizes less 1 drop the terminating zero: "--check-config=a.ini" has 20 characters, more
      // than 14, so the name starts at 15. A bare "--check-config=" gives an empty name.
      if (arg.size() > sizeof "--check-config" - 1) {
        file = arg.substr(sizeof "--check-config=" - 1);
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
        // A following argument that starts with "-" is not taken as the file.
        file = args[i + 1];
      }
      if (arg.ends_with("=") && file.empty()) {
        std::fprintf(err, "%s: --check-config= names no file\n", program.Name.c_str());
        return 2;
      }
      std::error_code ec;
      if (!file.empty() && std::filesystem::path(file).is_relative())
        file = std::filesystem::absolute(file, ec).string();
      const std::vector<std::string> problems = CheckSettingsFile(file);
      const std::string shown = file.empty() ? SettingsFilePath() : file;
      for (const std::string& problem : problems)
        std::fprintf(err, "%s\n", problem.c_str());
      if (!problems.empty()) {
        std::fprintf(err, "%s: %zu problem%s in %s\n", program.Name.c_str(), problems.size(),
                     problems.size() == 1 ? "" : "s", shown.c_str());
        return 1;
      }
      std::fprintf(out, "%s: %s: the settings are usable\n", program.Name.c_str(), shown.c_str());
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace rv
