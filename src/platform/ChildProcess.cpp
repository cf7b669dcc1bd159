/*
 * Starts a program with posix_spawnp as the leader of a new process group, and keeps its id and a
 * pidfd until it is reaped. TryReap stores the decoded status, and that stored status is what
 * stops SignalGroup and the destructor from signalling an id the kernel may have given away.
 * CurrentEnvironment supplies a filtered copy of this process's environment that can be passed to
 * the constructor.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace rv {
namespace {

// The attributes and file actions of one spawn, freed at the end of the scope.
struct TSpawnSetup {
  posix_spawnattr_t Attr;
  posix_spawn_file_actions_t Actions;
  TSpawnSetup() {
    posix_spawnattr_init(&Attr);
    posix_spawn_file_actions_init(&Actions);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
};

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment) {
  if (argv.empty())
    throw std::system_error(EINVAL, std::generic_category(), "no program");
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  // Both arrays end in a null pointer, as exec expects, and only borrow the strings, so the two
  // vectors must stay unchanged until the spawn returns.
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment)
    env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  TSpawnSetup setup;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.Attr, &none);
  posix_spawnattr_setsigdefault(&setup.Attr, &all);
  // Group 0 means the child's own id becomes its group id, which is why kill(-pid_) elsewhere
  // reaches the whole group.
  posix_spawnattr_setpgroup(&setup.Attr, 0);
  posix_spawnattr_setflags(&setup.Attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(&setup.Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // glibc's spawn reports a failed exec as the spawn's own error, so a missing program is told
  // here and not as an exit status.
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &setup.Actions, &setup.Attr, args.data(), env.data());
  if (rc != 0)
    throw std::system_error(rc, std::generic_category(), argv[0]);
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    // kill and waitpid may overwrite errno, so it is saved first. The destructor does not run for
    // a constructor that throws, so the child has to be killed and reaped here.
    const int err = errno;
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    throw std::system_error(err, std::generic_category(), "pidfd_open");
  }
}

TChildProcess::~TChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0)
    close(pidfd_);
}

void TChildProcess::SignalGroup(int sig) {
  // Until it is reaped the child's id, and with it its group's, cannot be taken by another
  // process.
  if (pid_ > 0 && !status_)
    kill(-pid_, sig);
}

std::optional<int> TChildProcess::TryReap() {
  if (status_ || pid_ <= 0)
    return status_;
  // With WNOHANG, waitpid gives 0 while the child runs, which differs from pid_ and so yields
  // nullopt.
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_)
    return std::nullopt;
  // An exit with code 3 gives 3; an end by SIGKILL (9) gives 137, the same value as a plain exit
  // with 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::vector<std::string> CurrentEnvironment(const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // "PATH=/bin" gives the name "PATH"; an entry without "=" counts as a name in full, since find
    // then returns npos.
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end())
      out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace rv
