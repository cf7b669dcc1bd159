// Every test of this program uses one registration store in a temporary directory of its own:
// the variable is set during static initialisation, before the runtime first reads it, and the
// directory is removed when the program ends.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

struct TTestStore {
  TTestStore() {
    std::string base =
        (std::filesystem::temp_directory_path() / "ringvane-automation-XXXXXX").string();
    if (!mkdtemp(base.data()))
      throw std::runtime_error("mkdtemp");
    dir = base;
    setenv("RINGVANE_AUTOMATION_STORE", (dir + "/automation.store").c_str(), 1);
  }
  ~TTestStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

TTestStore g_store;

}  // namespace
