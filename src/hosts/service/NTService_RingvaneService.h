#pragma once

#include <functional>
#include <memory>

#include "platform/NamedEvent.h"
#include "server/Ringvane.h"

namespace rv {

class TMessageQueue;
class TMessageTarget;
class TServerHost;
struct TMessage;

// The Ringvane service: holds the single-instance name "Quillmoor RingvaneServer" (shared with
// the tray host), owns the server hub and its host target, and reacts to the hub's restart and
// stop messages.
//
// Thread: everything runs on the service thread, the owner of `queue`, which pumps the posts
// of the hub's threads (the two server messages) in order. While it builds a hub (at the start
// and for a restart) a stop signal cuts the hub's start-up short; the signal itself is handled
// by the service thread's loop afterwards.
class TRingvaneService {
 public:
  explicit TRingvaneService(std::shared_ptr<TMessageQueue> queue);
  ~TRingvaneService();
  TRingvaneService(const TRingvaneService&) = delete;
  TRingvaneService& operator=(const TRingvaneService&) = delete;

  // Takes the instance name and creates the hub. False: the service did not start (another
  // instance runs, or the hub could not be created; the reason is logged).
  bool ServiceStart();
  // Destroys the hub and releases the instance name. Safe to call more than once.
  void ServiceStop();
  // What SIGHUP asks for: the same restart a client's RESET asks for, through the queue.
  void RequestRestart();

  // The service reported itself stopped (after SHUTDOWN, or a restart that failed).
  bool Stopped() const { return stopped_; }
  // Called once, on the service thread, when the service reports itself stopped: where the
  // host ends its loop.
  void SetOnStopped(std::function<void()> onStopped) { onStopped_ = std::move(onStopped); }
  // The exit status that goes with that: 0 after SHUTDOWN, 1 after a failed restart.
  int ExitStatus() const { return exitStatus_; }

 private:
  void HostWindowProc(const TMessage& message);
  void ReportStopped(int exitStatus);

  std::shared_ptr<TMessageQueue> queue_;
  std::shared_ptr<TMessageTarget> hostWindow_;
  TNamedEvent instanceEvent_;
  std::unique_ptr<TServerHost> server_;
  bool stopped_ = false;
  int exitStatus_ = 0;
  std::function<void()> onStopped_;
};

}  // namespace rv
