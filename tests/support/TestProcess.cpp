/*
 * Starts a child with posix_spawnp from a TProcessSetup, waits for it and makes sure it is reaped.
 * TSpawnPlan holds the descriptor and signal setup for one spawn, and TTestProcess owns the
 * running child. Its status_ is filled once the child has been reaped; from then on the process id
 * is no longer used. RunToEnd builds on this to collect a whole run's output through temporary
 * files.
 */
#include "support/TestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/TempDir.h"

extern char** environ;

namespace rv::test {
namespace {

// A child ended by SIGKILL (9) gives 137.
int StatusOf(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The attributes and file actions of one spawn, released with the object.
class TSpawnPlan {
 public:
  explicit TSpawnPlan(const TProcessSetup& setup) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = setup.OutPath.empty() ? "/dev/null" : setup.OutPath;
    posix_spawn_file_actions_addopen(&actions_, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The file actions run in the order added, so descriptor 1 is already open here. Duplicating
    // it shares one file offset, so the two streams do not overwrite each other as two separate
    // opens would.
    if (setup.ErrPath.empty() || setup.ErrPath == setup.OutPath)
      posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    else
      posix_spawn_file_actions_addopen(&actions_, 2, setup.ErrPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (setup.KeepFd >= 0)
      posix_spawn_file_actions_adddup2(&actions_, setup.KeepFd, 3);  // dup2 clears close-on-exec
    // Added after the opens, so relative output paths are resolved in the test's directory, not in
    // WorkDir.
    if (!setup.WorkDir.empty())
      posix_spawn_file_actions_addchdir_np(&actions_, setup.WorkDir.c_str());
    // A blocked mask and ignored signals would otherwise be inherited through exec, and a SIGTERM
    // might then not end the child. The flags make both settings take effect.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~TSpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  TSpawnPlan(const TSpawnPlan&) = delete;
  TSpawnPlan& operator=(const TSpawnPlan&) = delete;

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv(*e);
    // Splits at the first "=", so "A=b=c" gives A the value "b=c".
    const size_t eq = kv.find('=');
    if (eq != std::string::npos)
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

TTestProcess::TTestProcess(const TProcessSetup& setup) : endGraceMs_(setup.EndGraceMs) {
  if (setup.Argv.empty())
    throw std::runtime_error("no program to start");
  std::vector<std::string> argStore(setup.Argv);
  std::vector<char*> argv;
  for (auto& a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : setup.Environment)
    envStore.push_back(k + "=" + v);
  // Pointers are taken only once envStore is complete, because growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  const TSpawnPlan plan(setup);
  const int rc =
      ::posix_spawnp(&pid_, argv[0], plan.Actions(), plan.Attributes(), argv.data(), envp.data());
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + setup.Argv[0]);
  }
  // Stays -1 where the kernel refuses a process descriptor; WaitExit then falls back to asking
  // repeatedly.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

TTestProcess::~TTestProcess() {
  if (!status_ && pid_ > 0) {
    if (endGraceMs_ > 0) {
      ::kill(pid_, SIGTERM);
      WaitExit(endGraceMs_);
    }
    // WaitExit may have reaped the child during the grace time, so the status is checked again
    // before SIGKILL.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  if (pidfd_ >= 0)
    ::close(pidfd_);
}

std::optional<int> TTestProcess::WaitExit(int timeoutMs) {
  // A child can be reaped only once, so later calls get the stored status.
  if (status_)
    return status_;
  int st = 0;
  if (pidfd_ >= 0) {
    // The descriptor becomes readable when the child ends, so the waitpid after a successful poll
    // does not block.
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0 || ::waitpid(pid_, &st, 0) != pid_)
      return std::nullopt;
  } else {
    // Without process descriptors: ask again every few milliseconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (::waitpid(pid_, &st, WNOHANG) != pid_) {
      // Checked after waitpid, so a timeout of 0 still asks once.
      if (std::chrono::steady_clock::now() >= until)
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  status_ = StatusOf(st);
  return status_;
}

void TTestProcess::Signal(int sig) {
  // After reaping, the system may give the id to another process.
  if (!status_)
    ::kill(pid_, sig);
}

TRun RunToEnd(TProcessSetup setup, int timeoutMs) {
  const TTempDir dir("ringvane-run");
  setup.OutPath = dir.File("stdout");
  setup.ErrPath = dir.File("stderr");
  TRun run;
  {
    // The inner scope ends before the files are read: a child that outlived the bound is killed by
    // the destructor first, so its output is final.
    TTestProcess child(setup);
    run.Status = child.WaitExit(timeoutMs).value_or(-1);
  }
  run.Out = ReadFile(setup.OutPath);
  run.Err = ReadFile(setup.ErrPath);
  return run;
}

}  // namespace rv::test
