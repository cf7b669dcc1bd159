// Every test of this program uses one registration store in a temporary directory of its own:
// the variable is set during static initialisation, before the runtime first reads it, and the
// directory is removed when the program ends.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/TempDir.h"

namespace {

struct TTestStore {
  TTestStore() { setenv("RINGVANE_AUTOMATION_STORE", dir.File("automation.store").c_str(), 1); }
  rv::test::TTempDir dir{"ringvane-automation"};
};

TTestStore g_store;

}  // namespace
