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
//
// TSharedMessageQueue is the outbox without its wake-up descriptor, for connections whose
// writer learns of new messages another way (an epoll registration on the socket, or the
// appending thread writing itself): many thousands of such connections must not cost a
// descriptor and a wake-up each.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/WakeEvent.h"

namespace rv {

// One message, shared by the outboxes it is queued in.
using PSharedMessage = std::shared_ptr<const std::string>;

class TSharedMessageQueue {
 public:
  enum class TWhenFull { DropMessage, Overflow };

  TSharedMessageQueue(size_t limit, TWhenFull whenFull) : Limit(limit), WhenFull(whenFull) {}
  TSharedMessageQueue(const TSharedMessageQueue&) = delete;
  TSharedMessageQueue& operator=(const TSharedMessageQueue&) = delete;

  // Queues `message`; false when it was not queued (full, overflowed or stopped). Any thread.
  bool Append(const PSharedMessage& message) { return Put(message) == TPut::Queued; }
  // The oldest message, or null when none waits. Connection's thread.
  PSharedMessage TakeOldest();
  // Nothing is queued any more; what waits can still be taken. Any thread.
  void RequestStop();
  bool StopRequested() const;
  bool Overflowed() const;
  size_t Count() const;
  bool Empty() const { return Count() == 0; }
  size_t Bound() const { return Limit; }

 protected:
  enum class TPut { Queued, Overflowed, Refused };
  TPut Put(const PSharedMessage& message);

 private:
  mutable std::mutex Lock;  // guards Messages, Stop, FOverflowed
  std::deque<PSharedMessage> Messages;
  const size_t Limit;
  const TWhenFull WhenFull;
  bool Stop = false;
  bool FOverflowed = false;
};

class TSharedOutbox : public TSharedMessageQueue {
 public:
  using TSharedMessageQueue::TSharedMessageQueue;

  // Queues `message` and wakes the connection's thread; false when it was not queued (full,
  // overflowed or stopped). Any thread.
  bool Append(const PSharedMessage& message);
  // Asks the connection's thread to end; nothing is queued any more. Any thread.
  void RequestStop();

  // Signalled for a new message, an overflow or a stop request; cleared by the connection's
  // thread before it looks at the outbox again, so that no wake-up is lost.
  TWakeEvent Wake;
};

}  // namespace rv
