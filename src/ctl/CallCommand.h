#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/NumberDisplayData.h"

namespace rv {

class TChildProcess;
class TMainLoop;

// `vanectl watch --exec COMMAND [ARGS...]`: a program of the user's run for every call. The
// call reaches it only through its environment, never through its command line or a shell, so
// whatever a number from the network holds stays inert text.

// The variables that tell the program about the call:
//   RINGVANE_NUMBER   the number as received (empty when the call brought none)
//   RINGVANE_NAME     the phonebook's name for it (empty when none)
//   RINGVANE_KIND     number, withheld, out_of_area, public_phone, no_number or error
//   RINGVANE_ADAPTOR  the adapter's index
//   RINGVANE_TIME     the call's local time in ISO 8601 (empty when the adapter sent no valid one)
//   RINGVANE_SERVER   where the call came from: the server's HOST:PORT, or the multicast sender's
// Texts are valid UTF-8 (an adapter's CP932 bytes are converted).
std::vector<std::string> CallEnvironment(const INumberDisplayData& call, const std::string& name,
                                         const std::string& source);
// The names of those variables (an inherited one is replaced, never doubled).
extern const std::vector<std::string> kCallEnvironmentNames;

struct TCallCommandOptions {
  std::vector<std::string> Argv;  // the program and its arguments
  uint32_t MaxRunning = 4;        // at once; further calls wait their turn
  uint32_t TimeoutMs = 30'000;    // after it the program's process group is killed
  size_t MaxWaiting = 64;         // calls beyond it are not run (and told)
};

// Runs the command for each call on the loop's thread: at most MaxRunning at once, the next
// waiting call started as one ends. A failed start, a non-zero exit status and a time-out are
// told through `report` with the exit status. The destructor kills what still runs (each
// child's process group) and reaps it.
//
// Thread: the loop's thread only; the loop must outlive the runner and not run after it.
class TCallCommandRunner {
 public:
  using TReport = std::function<void(const std::string&)>;
  TCallCommandRunner(TMainLoop& loop, TCallCommandOptions options, TReport report);
  ~TCallCommandRunner();
  TCallCommandRunner(const TCallCommandRunner&) = delete;
  TCallCommandRunner& operator=(const TCallCommandRunner&) = delete;

  void Run(const INumberDisplayData& call, const std::string& name, const std::string& source);
  size_t Running() const { return running_.size(); }

 private:
  struct TJob {
    std::vector<std::string> Environment;
    std::string What;  // the call, for the reports
  };
  struct TRunning {
    uint64_t Id;
    std::unique_ptr<TChildProcess> Child;
    std::string What;
    bool TimedOut = false;
  };

  void StartWaiting();
  void Start(TJob job);
  // Whether the child still runs (its descriptor stays watched).
  bool Ended(uint64_t id);
  void TimeUp(uint64_t id);

  TMainLoop& loop_;
  TCallCommandOptions options_;
  TReport report_;
  std::vector<std::string> baseEnvironment_;
  std::deque<TJob> waiting_;
  std::vector<TRunning> running_;
  uint64_t nextId_ = 1;
  // Shared with the loop's timers and watches, which may fire after the runner has gone.
  std::shared_ptr<TCallCommandRunner*> self_;
};

}  // namespace rv
