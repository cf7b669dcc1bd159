/*
 * Keeps the list of connections as untyped shared pointers under one lock, with the object's
 * address as the key. Adding, removing and closing exclude each other, and the removal that
 * empties the list wakes WaitUntilEmpty.
 */
#include "platform/ConnectionRegistry.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace rv {

size_t TConnectionRegistryBase::Count() const {
  std::lock_guard<std::mutex> lock(Lock);
  return Entries.size();
}

bool TConnectionRegistryBase::Closed() const {
  std::lock_guard<std::mutex> lock(Lock);
  return FClosed;
}

bool TConnectionRegistryBase::WaitUntilEmpty(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(Lock);
  // The lock is released while waiting, so removals can proceed; a timeout of 0 just tests the
  // list.
  return Emptied.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return Entries.empty(); });
}

bool TConnectionRegistryBase::AddEntry(std::shared_ptr<void> connection, const void* key) {
  std::lock_guard<std::mutex> lock(Lock);
  // Checked under the lock that also covers the insertion, so a connection is either refused or
  // seen by the closing visit.
  if (FClosed)
    return false;
  Entries.push_back({key, std::move(connection)});
  return true;
}

std::shared_ptr<void> TConnectionRegistryBase::RemoveEntry(const void* key) {
  // Declared outside the locked scope and returned, so that the connection's destructor cannot run
  // under Lock.
  std::shared_ptr<void> removed;
  {
    std::lock_guard<std::mutex> lock(Lock);
    auto it = std::find_if(Entries.begin(), Entries.end(),
                           [key](const TEntry& e) { return e.Key == key; });
    if (it != Entries.end()) {
      removed = std::move(it->Connection);
      Entries.erase(it);
    }
    if (Entries.empty())
      Emptied.notify_all();
  }
  return removed;
}

void TConnectionRegistryBase::VisitAll(const TVisit& visit, bool close) {
  std::lock_guard<std::mutex> lock(Lock);
  if (close)
    FClosed = true;
  for (const auto& e : Entries)
    visit(e.Connection);
}

}  // namespace rv
