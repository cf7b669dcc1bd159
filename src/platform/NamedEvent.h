#pragma once

#include <string>

namespace rv {

// A process-wide named object that tells other processes "this one runs" (the server's
// "Quillmoor RingvaneServer", the editor's "Quillmoor vanesrv.ini Editor"). It is a listening
// Unix socket bound to the name in the abstract namespace: it exists exactly as long as the
// process that created it holds the object, and disappears with that process however it ends.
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

  // Creates the object under `name`. AlreadyExists: another holder has it (this object stays
  // empty). Failed: the socket could not be made (errno in LastError()).
  TCreateResult Create(const std::string& name);
  // Releases the name (no-op when not held).
  void Close();
  bool Held() const { return fd_ >= 0; }
  int LastError() const { return lastError_; }

  // True when some process holds `name` now (a connect to it succeeds).
  static bool Exists(const std::string& name);

 private:
  int fd_ = -1;
  int lastError_ = 0;
};

}  // namespace rv
