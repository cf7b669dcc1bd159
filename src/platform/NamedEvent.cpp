#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace rv {
namespace {

constexpr char kSystemRuntimeDir[] = "/run/ringvane";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The file name of an object: the name with every byte outside [A-Za-z0-9._-] as "_".
std::string FileStem(const std::string& name) {
  std::string stem = name;
  for (char& c : stem) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain)
      c = '_';
  }
  return stem;
}

// A directory of our own for the fallback: made 0700 if missing; usable only when it is a real
// directory (no link) that this user owns and nobody else may write.
bool OwnPrivateDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Whether a holder listens on the probe socket at `path`. A full backlog (EAGAIN) also means one
// does: the holder never accepts, so every look stays queued with it until it ends.
bool ProbeAnswers(const std::string& path) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr))
    return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const bool held = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                    errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return held;
}

std::string ProbePath(const std::string& dir, const std::string& name) {
  return dir + "/" + FileStem(name) + ".sock";
}

}  // namespace

std::string TNamedEvent::Directory() {
  // The manager may list several runtime directories; ours is the first.
  std::string runtime = Env("RUNTIME_DIRECTORY");
  runtime = runtime.substr(0, runtime.find(':'));
  if (!runtime.empty())
    return runtime;
  const std::string user = Env("XDG_RUNTIME_DIR");
  if (!user.empty())
    return user;
  const std::string fallback = "/tmp/ringvane-" + std::to_string(::geteuid());
  return OwnPrivateDirectory(fallback) ? fallback : std::string();
}

std::string TNamedEvent::SystemDirectory() {
  const std::string test = Env("RINGVANE_TEST_SYSTEM_RUNTIME_DIR");
  return test.empty() ? kSystemRuntimeDir : test;
}

TNamedEvent::~TNamedEvent() {
  Close();
}

TNamedEvent::TCreateResult TNamedEvent::Create(const std::string& name) {
  Close();
  const std::string dir = Directory();
  if (dir.empty()) {
    lastError_ = errno != 0 ? errno : ENOENT;
    return TCreateResult::Failed;
  }
  // 0600 and never a link: nobody else can open the file, so nobody else can lock it.
  const std::string lockPath = dir + "/" + FileStem(name) + ".lock";
  const int fd =
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    lastError_ = errno;
    return TCreateResult::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    lastError_ = errno;
    ::close(fd);
    return lastError_ == EWOULDBLOCK ? TCreateResult::AlreadyExists : TCreateResult::Failed;
  }
  // A desktop server gives way to the system service, which cannot see into this directory.
  const std::string systemDir = SystemDirectory();
  if (systemDir != dir && ProbeAnswers(ProbePath(systemDir, name))) {
    ::close(fd);
    lastError_ = EEXIST;
    return TCreateResult::AlreadyExists;
  }
  lockFd_ = fd;
  lastError_ = 0;

  // The probe for others' looks. A socket left by a holder that was killed goes first (the lock
  // says that holder is gone). Without a probe the name is still held, only not seen by others.
  probePath_ = ProbePath(dir, name);
  sockaddr_un addr;
  if (MakeAddress(probePath_, addr)) {
    ::unlink(probePath_.c_str());
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(probe, 4) == 0) {
      // Connecting needs write permission on the socket; the process's umask would deny others.
      ::chmod(probePath_.c_str(), 0666);
      probeFd_ = probe;
    } else if (probe >= 0) {
      ::close(probe);
    }
  }
  return TCreateResult::Created;
}

void TNamedEvent::Close() {
  if (probeFd_ >= 0) {
    // Removed while the lock is still held, so it never removes a later holder's socket.
    ::unlink(probePath_.c_str());
    ::close(probeFd_);
    probeFd_ = -1;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // also releases the lock
    lockFd_ = -1;
  }
}

bool TNamedEvent::Exists(const std::string& name) {
  const std::string dir = Directory();
  if (!dir.empty() && ProbeAnswers(ProbePath(dir, name)))
    return true;
  const std::string systemDir = SystemDirectory();
  return systemDir != dir && ProbeAnswers(ProbePath(systemDir, name));
}

}  // namespace rv
