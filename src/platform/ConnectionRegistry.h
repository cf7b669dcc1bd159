#pragma once

// The list of a listener's live connections, shared by the thread that accepts them, the threads
// that serve them and whoever sends to all of them.
//
// A connection is added before its thread runs (so that its own removal always comes after) and
// removes itself when it ends; TerminateAll asks every listed connection to end and admits no new
// one; WaitUntilEmpty lets the owner wait, boundedly, for the last one to leave. The registry holds
// each connection by shared_ptr, so whatever the connection's thread shares with the senders lives
// as long as either needs it.
//
// Locks: one lock guards the list. ForEach and TerminateAll call their function under it, so a
// connection that has removed itself is never visited afterwards; that function may take the
// connection's own lock (the registry's lock comes first) but must not call back into the
// registry. Every operation: any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rv {

// The untyped part, shared by every TConnectionRegistry<T>.
class TConnectionRegistryBase {
 public:
  TConnectionRegistryBase() = default;
  TConnectionRegistryBase(const TConnectionRegistryBase&) = delete;
  TConnectionRegistryBase& operator=(const TConnectionRegistryBase&) = delete;

  size_t Count() const;
  // True once TerminateAll has been asked: no connection is added any more.
  bool Closed() const;
  // Waits up to timeoutMs until no connection is listed; true if none is.
  bool WaitUntilEmpty(uint32_t timeoutMs);

 protected:
  using TVisit = std::function<void(const std::shared_ptr<void>&)>;
  bool AddEntry(std::shared_ptr<void> connection, const void* key);
  std::shared_ptr<void> RemoveEntry(const void* key);
  void VisitAll(const TVisit& visit, bool close);

 private:
  struct TEntry {
    const void* Key;
    std::shared_ptr<void> Connection;
  };
  mutable std::mutex Lock;  // guards Entries and FClosed
  std::condition_variable Emptied;
  std::vector<TEntry> Entries;  // in the order they were added
  bool FClosed = false;
};

template <typename T>
class TConnectionRegistry : public TConnectionRegistryBase {
 public:
  // Lists `connection`; false (and nothing listed) once TerminateAll has been asked.
  bool Add(std::shared_ptr<T> connection) {
    const void* key = connection.get();
    return AddEntry(std::move(connection), key);
  }
  // Unlists `connection` and hands back the registry's reference, for the caller to release
  // outside any lock of its own; null when it was not listed.
  std::shared_ptr<T> Remove(const T* connection) {
    return std::static_pointer_cast<T>(RemoveEntry(connection));
  }
  // Calls fn(T&) for each listed connection, in the order they were added.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    VisitAll([&fn](const std::shared_ptr<void>& c) { fn(*static_cast<T*>(c.get())); }, false);
  }
  // Admits no connection any more and calls stop(T&) for each listed one.
  template <typename Fn>
  void TerminateAll(Fn&& stop) {
    VisitAll([&stop](const std::shared_ptr<void>& c) { stop(*static_cast<T*>(c.get())); }, true);
  }
};

}  // namespace rv
