#pragma once

#include <string>

namespace rv {

// A process-wide named object that tells other processes "this one runs" (the server's
// "Quillmoor RingvaneServer", the editor's "Quillmoor vanesrv.ini Editor"). It exists exactly as
// long as the process that created it holds the object, and disappears with that process however
// it ends.
//
// The object is a lock file in a directory that only its user can write: the system service's
// runtime directory (RUNTIME_DIRECTORY, /run/ringvane), a desktop user's $XDG_RUNTIME_DIR, or
// failing both /tmp/ringvane-<uid> (made 0700, refused when someone else owns it). So no other
// user can take a name first and keep a server from starting. Beside the lock the holder keeps a
// listening Unix socket (mode 0666) through which anyone looks: a look can never hold anything
// up. A look also asks the system service's runtime directory, so a desktop server sees a
// running system service (and the system service cannot see into a user's directory).
//
// Owner thread only; the object itself serves nobody (connections that open it are accepted
// by the kernel's backlog and never read).
class TNamedEvent {
 public:
  enum class TCreateResult { Created, AlreadyExists, Failed };

  TNamedEvent() = default;
  ~TNamedEvent();
  TNamedEvent(const TNamedEvent&) = delete;
  TNamedEvent& operator=(const TNamedEvent&) = delete;

  // Creates the object under `name`. AlreadyExists: another holder has it, in this process's
  // directory or as the system service (this object stays empty). Failed: the directory or the
  // lock file could not be made or used (errno in LastError()).
  TCreateResult Create(const std::string& name);
  // Releases the name (no-op when not held).
  void Close();
  bool Held() const { return lockFd_ >= 0; }
  int LastError() const { return lastError_; }

  // True when some process holds `name` now, in this process's directory or as the system
  // service.
  static bool Exists(const std::string& name);

  // The directory this process keeps its names in (see above); empty when none is usable.
  static std::string Directory();
  // The system service's runtime directory, which every look also asks: /run/ringvane, or what
  // RINGVANE_TEST_SYSTEM_RUNTIME_DIR names (tests, which must not meet a service that runs).
  static std::string SystemDirectory();

 private:
  int lockFd_ = -1;
  int probeFd_ = -1;
  std::string probePath_;
  int lastError_ = 0;
};

}  // namespace rv
