#include "common/LogRateLimit.h"

#include <algorithm>
#include <iterator>

namespace rv {

TLogRateLimit::TLogRateLimit(IClock& clock, TLogRate rate)
    : Clock(clock),
      Rate{std::max<uint32_t>(rate.Burst, 1), std::max<uint32_t>(rate.RefillMs, 1)},
      Tokens(Rate.Burst),
      LastRefill(clock.TickCount()) {}

void TLogRateLimit::Refill(uint32_t now) {
  const uint32_t elapsed = TickDiff(now, LastRefill);
  // Whole periods only: with RefillMs 1000 and 2500 ms elapsed, 2 tokens are earned and LastRefill
  // moves 2000, keeping 500 ms.
  const uint32_t earned = elapsed / Rate.RefillMs;
  if (earned == 0)
    return;
  // Tokens never exceeds Burst, so the subtraction cannot wrap.
  if (earned >= Rate.Burst - Tokens) {
    Tokens = Rate.Burst;
    LastRefill = now;  // a full bucket saves up nothing more
  } else {
    Tokens += earned;
    LastRefill += earned * Rate.RefillMs;  // the rest of a period counts towards the next token
  }
}

bool TLogRateLimit::Admit(int level) {
  std::lock_guard<std::mutex> lock(Lock);
  Refill(Clock.TickCount());
  if (Tokens > 0) {
    --Tokens;
    return true;
  }
  if (LeftOut.Count == 0 || level > LeftOut.Level)
    LeftOut.Level = level;
  // Stops at the maximum, since wrapping to 0 would read as nothing left out.
  if (LeftOut.Count < UINT32_MAX)
    ++LeftOut.Count;
  return false;
}

TLogRateLimit::TLeftOut TLogRateLimit::TakeLeftOut() {
  std::lock_guard<std::mutex> lock(Lock);
  return std::exchange(LeftOut, TLeftOut{});
}

TLogRateLimit::TLeftOut TLogRateLimit::TakeLeftOutWithinRate() {
  std::lock_guard<std::mutex> lock(Lock);
  if (LeftOut.Count == 0)
    return {};
  Refill(Clock.TickCount());
  if (Tokens == 0)
    return {};
  --Tokens;
  return std::exchange(LeftOut, TLeftOut{});
}

bool TLogRateLimit::Idle() {
  std::lock_guard<std::mutex> lock(Lock);
  Refill(Clock.TickCount());
  return Tokens == Rate.Burst && LeftOut.Count == 0;
}

TLogBudgets::TLogBudgets(IClock& clock, TLogRate rate, size_t maxSources)
    : Clock(clock), Rate(rate), MaxSources(maxSources) {}

std::shared_ptr<TLogRateLimit> TLogBudgets::For(const std::string& source) {
  std::lock_guard<std::mutex> lock(Lock);
  auto it = Sources.find(source);
  if (it != Sources.end())
    return it->second;
  if (Sources.size() >= MaxSources) {
    // Idle takes each bucket's lock while the map's lock is held.
    for (auto i = Sources.begin(); i != Sources.end();)
      i = i->second->Idle() ? Sources.erase(i) : std::next(i);
  }
  if (Sources.size() >= MaxSources) {
    if (!Shared)
      Shared = std::make_shared<TLogRateLimit>(Clock, Rate);
    return Shared;
  }
  return Sources.emplace(source, std::make_shared<TLogRateLimit>(Clock, Rate)).first->second;
}

std::string LeftOutText(uint32_t count) {
  return "ログ出力が多すぎるため " + std::to_string(count) + " 行を省略しました。";
}

}  // namespace rv
