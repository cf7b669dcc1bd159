#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Clock.h"

namespace rv {

// A clock that runs `speedup` times faster than the steady clock: the protocol's deadlines and
// pauses of a second pass in a fraction of it, in the same proportions to one another.
class TScaledClock final : public IClock {
 public:
  explicit TScaledClock(uint32_t speedup)
      : speedup_(speedup), origin_(std::chrono::steady_clock::now()) {}

  uint32_t TickCount() override {
    auto real = std::chrono::steady_clock::now() - origin_;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(real).count();
    return 1000000u + static_cast<uint32_t>(us * speedup_ / 1000);
  }
  TDateTime Now() override { return SystemClock().Now(); }
  TDateTime UtcNow() override { return SystemClock().UtcNow(); }
  void Sleep(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{ms} * 1000 / speedup_));
  }

 private:
  uint32_t speedup_;
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace rv
