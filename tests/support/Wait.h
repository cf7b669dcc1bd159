#pragma once

#include <chrono>
#include <functional>

namespace rv::test {

// How long a test waits for something that normally takes milliseconds: a safety net against
// a hang on a slow or loaded machine, never a measured time.
inline constexpr std::chrono::milliseconds kWaitBound{15000};

// Waits until `done` holds, asking it again after short pauses (for conditions that no event
// announces: a count in another thread, a file another process writes). True as soon as it
// holds; false if it still does not once `bound` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kWaitBound);

}  // namespace rv::test
