/*
 * Runs a program for calls on the loop's thread, bounded in number and time. Run turns a call into
 * a job and queues it; StartWaiting moves jobs from the queue into free slots; Start spawns the
 * child and hangs a watch and a timer on the loop. Ended reaps the child, reports how it went and
 * frees the slot. The loop's callbacks carry a child's id and a weak pointer to the runner, so one
 * that fires late finds nothing to act on.
 */
#include "ctl/CallCommand.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/CallTime.h"
#include "common/Logger.h"
#include "common/TextUtil.h"
#include "ctl/CallFormat.h"
#include "platform/ChildProcess.h"
#include "platform/MainLoop.h"

namespace rv {

// Must list the same names as CallEnvironment builds; the constructor hands them to
// CurrentEnvironment to get the base that Run appends to.
const std::vector<std::string> kCallEnvironmentNames = {"RINGVANE_NUMBER", "RINGVANE_NAME",
                                                        "RINGVANE_KIND",   "RINGVANE_ADAPTOR",
                                                        "RINGVANE_TIME",   "RINGVANE_SERVER"};

std::vector<std::string> CallEnvironment(const INumberDisplayData& call, const std::string& name,
                                         const std::string& source) {
  // For other kinds the variable is still set, but empty; RINGVANE_KIND then tells why.
  const std::string number = call.NumType() == ntValidNumber ? Utf8Text(call.Number()) : "";
  return {
      "RINGVANE_NUMBER=" + number,
      "RINGVANE_NAME=" + (name.empty() ? std::string() : Utf8Text(name)),
      "RINGVANE_KIND=" + std::string(NumberKindWord(call.NumType())),
      "RINGVANE_ADAPTOR=" + std::to_string(call.AdaptorIndex()),
      "RINGVANE_TIME=" + CallTimeIso8601(call).value_or(""),
      "RINGVANE_SERVER=" + source,
  };
}

TCallCommandRunner::TCallCommandRunner(TMainLoop& loop, TCallCommandOptions options, TReport report)
    : loop_(loop),
      options_(std::move(options)),
      report_(std::move(report)),
      baseEnvironment_(CurrentEnvironment(kCallEnvironmentNames)),
      self_(std::make_shared<TCallCommandRunner*>(this)) {
  // With 0 the loop in StartWaiting would never start a job.
  options_.MaxRunning = std::max<uint32_t>(options_.MaxRunning, 1);
}

// The pointer is nulled before the children go, so callbacks left on the loop do nothing from here
// on.
TCallCommandRunner::~TCallCommandRunner() {
  *self_ = nullptr;
  // Each child's destructor kills its group and reaps it.
  running_.clear();
}

void TCallCommandRunner::Run(const INumberDisplayData& call, const std::string& name,
                             const std::string& source) {
  TJob job;
  job.Environment = baseEnvironment_;
  for (auto& v : CallEnvironment(call, name, source))
    job.Environment.push_back(std::move(v));
  job.What = "the call of " + EscapeControlBytes(Utf8Text(NumberLogText(call))) + " at " +
             FormatCallTime(call);
  // With the defaults, 4 running and 64 waiting, the 69th call is told and dropped.
  if (waiting_.size() >= options_.MaxWaiting) {
    report_(options_.Argv[0] + " not run for " + job.What + ": " + std::to_string(waiting_.size()) +
            " calls wait already");
    return;
  }
  // Queued even when a slot is free, so that a new call cannot overtake one already waiting.
  waiting_.push_back(std::move(job));
  StartWaiting();
}

void TCallCommandRunner::StartWaiting() {
  // A job that cannot start takes no slot, so the loop goes straight on to the next one.
  while (running_.size() < options_.MaxRunning && !waiting_.empty()) {
    TJob job = std::move(waiting_.front());
    waiting_.pop_front();
    Start(std::move(job));
  }
}

void TCallCommandRunner::Start(TJob job) {
  std::unique_ptr<TChildProcess> child;
  try {
    child = std::make_unique<TChildProcess>(options_.Argv, job.Environment);
  } catch (const std::system_error& e) {
    // As a shell tells a program it cannot run.
    report_(options_.Argv[0] + " for " + job.What + " cannot run: " + e.code().message() +
            " (exit status 127)");
    return;
  }
  // Ids are not reused, so the timer of an ended child cannot hit a later one.
  const uint64_t id = nextId_++;
  const int fd = child->EndFd();
  running_.push_back({id, std::move(child), std::move(job.What)});
  std::weak_ptr<TCallCommandRunner*> self = self_;
  loop_.Watch(fd, [self, id] {
    auto s = self.lock();
    return s && *s && (*s)->Ended(id);
  });
  // Not cancelled when the child ends sooner; TimeUp then finds no such id and returns.
  loop_.After(options_.TimeoutMs, [self, id] {
    if (auto s = self.lock(); s && *s)
      (*s)->TimeUp(id);
  });
}

bool TCallCommandRunner::Ended(uint64_t id) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [id](const TRunning& r) { return r.Id == id; });
  if (it == running_.end())
    return false;
  const std::optional<int> status = it->Child->TryReap();
  if (!status)
    return true;  // not yet: keep watching
  // Tested before the status, so that the kill is told as a time-out and not as a plain failure.
  if (it->TimedOut) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", options_.TimeoutMs / 1000.0);
    report_(options_.Argv[0] + " for " + it->What + " took longer than " + seconds +
            " s and was killed (exit status " + std::to_string(*status) + ")");
  } else if (*status != 0) {
    report_(options_.Argv[0] + " for " + it->What + " failed (exit status " +
            std::to_string(*status) + ")");
  }
  // The watch on its descriptor goes when this returns; the descriptor itself is closed only
  // after that, so that a new child cannot take the number of one the loop still watches.
  std::shared_ptr<TChildProcess> done(std::move(it->Child));
  running_.erase(it);
  std::weak_ptr<TCallCommandRunner*> self = self_;
  // The next job starts from here, or from a Run that comes first.
  loop_.After(0, [self, done] {
    if (auto s = self.lock(); s && *s)
      (*s)->StartWaiting();
  });
  return false;
}

void TCallCommandRunner::TimeUp(uint64_t id) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [id](const TRunning& r) { return r.Id == id; });
  if (it == running_.end())
    return;
  // The entry keeps its slot until Ended has reaped the killed child; the flag only picks the
  // wording there.
  it->TimedOut = true;
  it->Child->SignalGroup(SIGKILL);
}

}  // namespace rv
