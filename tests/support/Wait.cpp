#include "support/Wait.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

namespace rv::test {

bool WaitUntil(const std::function<bool()>& done, std::string_view what,
               std::chrono::milliseconds bound, const char* file, int line) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + bound;
  // Quick at first, for what is nearly there; then gentle on the machine.
  microseconds pause{100};
  while (!done()) {
    if (steady_clock::now() >= end) {
      if (done())
        return true;
      // Asking once is not a wait that ran out.
      if (bound.count() > 0)
        ReportWaitRanOut(what, bound, file, line);
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<microseconds>(pause * 2, milliseconds(10));
  }
  return true;
}

void ReportWaitRanOut(std::string_view what, std::chrono::milliseconds bound, const char* file,
                      int line) {
  const std::string awaited = what.empty() ? std::string("a condition") : std::string(what);
  std::fprintf(stderr, "%s:%d: gave up after %lld ms waiting for %s\n", file, line,
               static_cast<long long>(bound.count()), awaited.c_str());
  std::fflush(stderr);
}

}  // namespace rv::test
