#pragma once

// Bounds on what one source of log lines (a TCP client, an adapter, a host that connects) can
// make the server write. Every source has a token bucket: a quiet source may write a burst of
// lines at once, then one more line for each refill period that passes. Lines over the rate are
// counted instead of written, and the next line that is written again (or the source's end) is
// preceded by one line saying how many were left out. The call log is not a source: it is never
// limited.
//
// A line is built only when it will be written: a level the log center drops, or a source over
// its rate, costs a flag test and a counter.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/Logger.h"
#include "platform/Clock.h"

namespace rv {

struct TLogRate {
  uint32_t Burst = 100;      // lines a source that was quiet may write at once
  uint32_t RefillMs = 1000;  // one line more is allowed per this many milliseconds, up to Burst
};

// One source's bucket. Any thread (a client's lines come from its own thread and, for a queue
// overflow, from an adapter's).
class TLogRateLimit {
 public:
  explicit TLogRateLimit(IClock& clock, TLogRate rate = {});
  TLogRateLimit(const TLogRateLimit&) = delete;
  TLogRateLimit& operator=(const TLogRateLimit&) = delete;

  // True when a line of `level` may be written now (it takes one token); otherwise the line is
  // counted as left out and false is returned.
  bool Admit(int level);

  struct TLeftOut {
    uint32_t Count = 0;  // 0: nothing was left out
    int Level = 0;       // the highest level among the lines left out
  };
  // The lines left out since the last call; the count starts again from 0.
  TLeftOut TakeLeftOut();
  // The same, but only when a token is left for the line that tells them (the token is taken);
  // otherwise nothing, and the count stays.
  TLeftOut TakeLeftOutWithinRate();

  // A bucket that is full again and has nothing left out: forgetting it loses nothing.
  bool Idle();

 private:
  void Refill(uint32_t now);

  IClock& Clock;
  const TLogRate Rate;
  std::mutex Lock;
  uint32_t Tokens;
  uint32_t LastRefill;
  TLeftOut LeftOut;
};

// The buckets of many sources of one kind (adapters by index, hosts by address), made at a
// source's first line. At most `maxSources` are kept: beyond them buckets that are whole again
// are forgotten (nothing is lost with them), and while none is, the other sources share one.
// Any thread.
class TLogBudgets {
 public:
  TLogBudgets(IClock& clock, TLogRate rate, size_t maxSources = 256);
  TLogBudgets(const TLogBudgets&) = delete;
  TLogBudgets& operator=(const TLogBudgets&) = delete;

  std::shared_ptr<TLogRateLimit> For(const std::string& source);

  // `write(source, text, level)` for every source with lines left out ("" for the shared
  // bucket), as at the end of all of them.
  template <class Write>
  void WriteLeftOut(Write&& write);

 private:
  IClock& Clock;
  const TLogRate Rate;
  const size_t MaxSources;
  std::mutex Lock;
  std::map<std::string, std::shared_ptr<TLogRateLimit>> Sources;
  std::shared_ptr<TLogRateLimit> Shared;
};

// The line that stands for `count` lines left out.
std::string LeftOutText(uint32_t count);

// Writes one line of a source: nothing when the log center drops `level` (and the bucket is not
// touched); counted when the source is over its rate; otherwise first the line for what was
// left out before, then the line `build()` makes. `write(text, level)` delivers a line.
template <class Build, class Write>
void WriteRateLimited(TLogRateLimit& limit, int level, Build&& build, Write&& write) {
  if (!GlobalLoggerCenter().Wants(level) || !limit.Admit(level))
    return;
  const TLogRateLimit::TLeftOut left = limit.TakeLeftOut();
  if (left.Count != 0)
    write(LeftOutText(left.Count), left.Level);
  write(std::forward<Build>(build)(), level);
}

// At a source's end: the line for what was left out since its last written line, if any.
template <class Write>
void WriteLeftOut(TLogRateLimit& limit, Write&& write) {
  const TLogRateLimit::TLeftOut left = limit.TakeLeftOut();
  if (left.Count != 0)
    write(LeftOutText(left.Count), left.Level);
}

// At the end of one of several writers that share a source (the connections of one host): the
// line for what was left out, if the source has a token for it. Otherwise the count stays with
// the source and is told before its next written line, or at the end of all of them, so that
// writers coming and going cannot add a line each beyond the rate.
template <class Write>
void WriteLeftOutWithinRate(TLogRateLimit& limit, Write&& write) {
  const TLogRateLimit::TLeftOut left = limit.TakeLeftOutWithinRate();
  if (left.Count != 0)
    write(LeftOutText(left.Count), left.Level);
}

template <class Write>
void TLogBudgets::WriteLeftOut(Write&& write) {
  std::map<std::string, std::shared_ptr<TLogRateLimit>> sources;
  std::shared_ptr<TLogRateLimit> shared;
  {
    std::lock_guard<std::mutex> lock(Lock);
    sources = Sources;
    shared = Shared;
  }
  for (auto& entry : sources) {
    const std::string& source = entry.first;
    rv::WriteLeftOut(*entry.second,
                     [&](const std::string& text, int level) { write(source, text, level); });
  }
  if (shared)
    rv::WriteLeftOut(*shared, [&](const std::string& text, int level) { write("", text, level); });
}

}  // namespace rv
