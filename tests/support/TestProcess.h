#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rv::test {

// How a test's child process starts and ends.
struct TProcessSetup {
  // argv[0] is looked up in PATH when it has no "/"; the arguments reach the program as given.
  std::vector<std::string> Argv;
  // Exactly the child's environment.
  std::map<std::string, std::string> Environment;
  // Standard output goes to this file (made anew); standard error too unless ErrPath names
  // another. Empty: /dev/null. Standard input is always /dev/null.
  std::string OutPath;
  std::string ErrPath;
  // The child's working directory; empty: the test's.
  std::string WorkDir;
  // When not -1, handed to the child as its descriptor 3.
  int KeepFd = -1;
  // How the object ends a child that still runs: SIGTERM and up to this long for it to go,
  // then SIGKILL; 0 sends SIGKILL at once.
  int EndGraceMs = 0;
};

// The test process's own environment.
std::map<std::string, std::string> CurrentEnvironment();

// A child process of a test, started without a shell and with no signal blocked (whatever the
// test's threads block): the one way the tests start programs. The object owns the child; its
// destructor ends it by its id if it still runs, and reaps it.
class TTestProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit TTestProcess(const TProcessSetup& setup);
  ~TTestProcess();
  TTestProcess(const TTestProcess&) = delete;
  TTestProcess& operator=(const TTestProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits up to timeoutMs for the end (0: asks once); the exit status (128 + the signal's
  // number when a signal ended it), or nullopt while it runs. The same status on later calls.
  std::optional<int> WaitExit(int timeoutMs);
  bool Running() { return !WaitExit(0).has_value(); }
  // Sends `sig` while the child has not been reaped.
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int endGraceMs_ = 0;
  std::optional<int> status_;
};

// One run of a program to its end: its exit status (-1 when it did not end within the bound,
// and was killed) and what it wrote to standard output and standard error.
struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};
// Runs `setup` (its output paths are the run's own and are ignored) to its end.
TRun RunToEnd(TProcessSetup setup, int timeoutMs);

}  // namespace rv::test
