#include "platform/SharedOutbox.h"

#include <utility>

namespace rv {

bool TSharedOutbox::Append(const PSharedMessage& message) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(Lock);
    if (Stop || FOverflowed)
      return false;
    if (Messages.size() < Limit) {
      Messages.push_back(message);
      queued = true;
    } else if (WhenFull == TWhenFull::DropMessage) {
      return false;
    } else {
      // A connection that does not take its messages must not make its sender grow without
      // end: what waits goes, and the connection's thread ends it.
      FOverflowed = true;
      Messages.clear();
    }
  }
  Wake.Signal();
  return queued;
}

PSharedMessage TSharedOutbox::TakeOldest() {
  std::lock_guard<std::mutex> lock(Lock);
  if (Messages.empty())
    return nullptr;
  PSharedMessage message = std::move(Messages.front());
  Messages.pop_front();
  return message;
}

void TSharedOutbox::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(Lock);
    Stop = true;
  }
  Wake.Signal();
}

bool TSharedOutbox::StopRequested() const {
  std::lock_guard<std::mutex> lock(Lock);
  return Stop;
}

bool TSharedOutbox::Overflowed() const {
  std::lock_guard<std::mutex> lock(Lock);
  return FOverflowed;
}

size_t TSharedOutbox::Count() const {
  std::lock_guard<std::mutex> lock(Lock);
  return Messages.size();
}

}  // namespace rv
