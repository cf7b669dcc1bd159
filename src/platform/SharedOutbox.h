#pragma once

// The outbox of one connection: the messages waiting to be sent to it, oldest first. A message
// sent to many connections is built once and held by reference by every outbox that still has
// it, so a broadcast costs one copy of its bytes whatever the number of connections.
//
// Threads: any thread appends (the senders, usually under the connection registry's lock); the
// connection's own thread takes the messages and clears Wake. One lock guards the queue and the
// flags; nothing is called out under it.
//
// Bounded: an outbox holds at most `limit` messages. What a full outbox does with one more is
// its connection's rule: drop that message, or overflow (empty the outbox and refuse everything
// from then on, for the connection's thread to end the connection).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/WakeEvent.h"

namespace rv {

// One message, shared by the outboxes it is queued in.
using PSharedMessage = std::shared_ptr<const std::string>;

class TSharedOutbox {
 public:
  enum class TWhenFull { DropMessage, Overflow };

  TSharedOutbox(size_t limit, TWhenFull whenFull) : Limit(limit), WhenFull(whenFull) {}
  TSharedOutbox(const TSharedOutbox&) = delete;
  TSharedOutbox& operator=(const TSharedOutbox&) = delete;

  // Queues `message` and wakes the connection's thread; false when it was not queued (full,
  // overflowed or stopped). Any thread.
  bool Append(const PSharedMessage& message);
  // The oldest message, or null when none waits. Connection's thread.
  PSharedMessage TakeOldest();
  // Asks the connection's thread to end; nothing is queued any more. Any thread.
  void RequestStop();
  bool StopRequested() const;
  bool Overflowed() const;
  size_t Count() const;
  size_t Bound() const { return Limit; }

  // Signalled for a new message, an overflow or a stop request; cleared by the connection's
  // thread before it looks at the outbox again, so that no wake-up is lost.
  TWakeEvent Wake;

 private:
  mutable std::mutex Lock;  // guards Messages, Stop, FOverflowed
  std::deque<PSharedMessage> Messages;
  const size_t Limit;
  const TWhenFull WhenFull;
  bool Stop = false;
  bool FOverflowed = false;
};

}  // namespace rv
