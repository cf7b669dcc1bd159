#pragma once

#include <set>
#include <string>

namespace rv::test {

// The names a shared library exports (its defined dynamic symbols, as nm -D lists them). Throws
// std::runtime_error when the tool cannot read the library.
std::set<std::string> ExportedNames(const std::string& libraryPath);

}  // namespace rv::test
