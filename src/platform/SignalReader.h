#pragma once

#include <initializer_list>

namespace rv {

// How every program takes the process signals it handles: they are blocked and read from one
// descriptor by the thread that handles them, so that no work ever runs in a signal handler and a
// signal reaches whatever that thread waits in (a poll loop, Qt's event loop through a socket
// notifier, a watch thread that turns it into a stop request).
//
// Construct it on the main thread before any other thread starts (a toolkit's threads
// included): it blocks the signals in the calling thread, every thread started later inherits
// the mask, and so a signal sent to the process stays pending until it is taken here. The mask
// is left as it is when the reader is gone: the program is winding down by then, and a signal
// that arrives meanwhile must not kill it and take the exit status it has chosen. Children
// started through TChildProcess get an empty mask.
//
// Threads: Take on one thread at a time; Fd from any.
class TSignalReader {
 public:
  // Raises std::system_error ("signalfd") when the descriptor cannot be made.
  explicit TSignalReader(std::initializer_list<int> signalNumbers);
  ~TSignalReader();
  TSignalReader(const TSignalReader&) = delete;
  TSignalReader& operator=(const TSignalReader&) = delete;

  // Readable while one of the signals is pending, for the process or for the thread that waits
  // on it. A wait elsewhere that must give way to a signal may watch it (never read it): the
  // signal stays pending for Take.
  int Fd() const { return fd_; }
  // Takes one pending signal and returns its number; 0 when none is pending.
  int Take();

  // Ends the process as `signo` (one taken from a reader) does by its default action: the
  // default action is put back, the signal unblocked in the calling thread and raised there.
  // Returns only for a signal whose default action does not end the process.
  static void EndByDefaultAction(int signo);

 private:
  int fd_ = -1;
};

}  // namespace rv
