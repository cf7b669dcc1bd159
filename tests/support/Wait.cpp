#include "support/Wait.h"

#include <algorithm>
#include <thread>

namespace rv::test {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + bound;
  // Quick at first, for what is nearly there; then gentle on the machine.
  microseconds pause{100};
  while (!done()) {
    if (steady_clock::now() >= end)
      return done();
    std::this_thread::sleep_for(pause);
    pause = std::min<microseconds>(pause * 2, milliseconds(10));
  }
  return true;
}

}  // namespace rv::test
