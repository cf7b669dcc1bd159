#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace rv {

// A program run as a child process, without a shell: `argv[0]` is looked up in PATH when it
// has no "/", and the arguments reach the program exactly as given. The child leads a process
// group of its own, so that a time limit ends whatever it started too; it starts with the
// default signal dispositions and an empty signal mask (whatever its parent blocks), and reads
// standard input from /dev/null. Its output goes where its parent's goes.
//
// The object owns the child: the destructor kills its process group (SIGKILL) if the child
// still runs and reaps it. A process descriptor (pidfd) tells a poll loop when it has ended.
//
// Thread: one thread at a time.
class TChildProcess {
 public:
  // Starts the program with exactly `environment` ("NAME=value" entries) as its environment.
  // Raises std::system_error when it cannot be started (the program missing, not executable).
  TChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Readable once the child has ended (until it is reaped).
  int EndFd() const { return pidfd_; }
  // Sends `sig` to the child's process group while the child has not been reaped.
  void SignalGroup(int sig);
  // Reaps the child when it has ended: its exit status, 128 + the signal's number when a signal
  // ended it; nullopt while it runs. The same status on every later call.
  std::optional<int> TryReap();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// The environment of this process as "NAME=value" entries, without the entries whose names are
// in `drop`.
std::vector<std::string> CurrentEnvironment(const std::vector<std::string>& drop = {});

}  // namespace rv
