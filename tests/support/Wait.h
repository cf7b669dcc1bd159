#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace rv::test {

// The one bound of every wait in the tests: how long a test waits for something that normally
// takes milliseconds. A safety net against a hang, chosen so that a loaded two-CPU machine
// under the sanitizers never reaches it in a passing test; never a measured time.
inline constexpr std::chrono::milliseconds kWaitBound{20000};
// The same bound for the helpers that count in milliseconds.
inline constexpr int kWaitMs = static_cast<int>(kWaitBound.count());

// Waits until `done` holds, asking it again after short pauses (for conditions that no event
// announces: a count in another thread, a file another process writes, a window of another
// process). True as soon as it holds; false if it still does not once the bound has passed,
// and then it prints to standard error what was awaited (`what`) and where the wait stands.
//
// A test leaves `bound` alone; only a helper that hands on its caller's bound passes it (0: ask
// once). `file` and `line` are the caller's.
bool WaitUntil(const std::function<bool()>& done, std::string_view what = {},
               std::chrono::milliseconds bound = kWaitBound, const char* file = __builtin_FILE(),
               int line = __builtin_LINE());

// Prints that a wait for `what` at file:line gave up after `bound`: for waits that block on
// something of their own (a condition variable, a future) rather than asking a condition.
void ReportWaitRanOut(std::string_view what, std::chrono::milliseconds bound = kWaitBound,
                      const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace rv::test
