/*
 * Keeps a bounded queue of shared messages under one mutex and lets the derived outbox add a
 * wake-up to it. Put settles what happens to a message and reports one of three outcomes, so
 * Append can wake the reader for an overflow and still return false to the sender. Messages
 * already queued survive a stop request but not an overflow.
 */
#include "platform/SharedOutbox.h"

#include <utility>

namespace rv {

TSharedMessageQueue::TPut TSharedMessageQueue::Put(const PSharedMessage& message) {
  std::lock_guard<std::mutex> lock(Lock);
  if (Stop || FOverflowed)
    return TPut::Refused;
  if (Messages.size() < Limit) {
    Messages.push_back(message);
    return TPut::Queued;
  }
  if (WhenFull == TWhenFull::DropMessage)
    return TPut::Refused;
  // A connection that does not take its messages must not make its sender grow without end:
  // what waits goes, and the connection's thread ends it.
  FOverflowed = true;
  Messages.clear();
  return TPut::Overflowed;
}

PSharedMessage TSharedMessageQueue::TakeOldest() {
  std::lock_guard<std::mutex> lock(Lock);
  if (Messages.empty())
    return nullptr;
  PSharedMessage message = std::move(Messages.front());
  Messages.pop_front();
  return message;
}

void TSharedMessageQueue::RequestStop() {
  std::lock_guard<std::mutex> lock(Lock);
  Stop = true;
}

bool TSharedMessageQueue::StopRequested() const {
  std::lock_guard<std::mutex> lock(Lock);
  return Stop;
}

bool TSharedMessageQueue::Overflowed() const {
  std::lock_guard<std::mutex> lock(Lock);
  return FOverflowed;
}

size_t TSharedMessageQueue::Count() const {
  std::lock_guard<std::mutex> lock(Lock);
  return Messages.size();
}

bool TSharedOutbox::Append(const PSharedMessage& message) {
  const TPut put = Put(message);
  // Put has released the lock by now, so the woken thread need not wait for this one.
  if (put != TPut::Refused)
    Wake.Signal();
  return put == TPut::Queued;
}

void TSharedOutbox::RequestStop() {
  // The flag goes first: a thread woken before it was set could find no stop and sleep again.
  TSharedMessageQueue::RequestStop();
  Wake.Signal();
}

}  // namespace rv
