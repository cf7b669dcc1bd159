#pragma once

// The calls of the web page while no call log runs: the last `capacity` calls in memory, with
// ids of their own, read through the call log's interface so that the API and the event stream
// work the same either way (within that window).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "server/CallHistory.h"

namespace rv {

// Whether a call matches a search text: its number contains the text without its hyphens and
// blanks, or its name contains the text. An empty text (or one of hyphens and blanks only, for
// the number) matches every call.
bool CallMatches(const TLoggedCall& call, std::string_view query);

class TCallRing final : public ICallHistory {
 public:
  static constexpr size_t kDefaultCapacity = 1000;

  // The first id is `firstId`: the server's start in Unix milliseconds, so that the ids of a
  // later run are larger than those a page saw from an earlier one, and an event stream that
  // resumes after a restart is not taken for one that is ahead.
  TCallRing(int64_t firstId, size_t capacity = kDefaultCapacity);

  // Any thread. Stores the call under the next id (dropping the oldest beyond the capacity),
  // tells the observers and returns it with its id.
  TLoggedCall Add(TLoggedCall call);

  std::vector<TLoggedCall> Page(int64_t beforeId, size_t limit, std::string_view query) override;
  std::optional<TLoggedCall> Find(int64_t id) override;
  std::vector<TLoggedCall> After(int64_t afterId, size_t limit) override;
  std::vector<TLoggedCall> Recent(int32_t adaptorIndex, size_t limit) override;
  uint64_t Subscribe(TObserver observer) override;
  void Unsubscribe(uint64_t subscription) override;

 private:
  const size_t capacity_;
  // The lock guards the calls and the next id; observers are called under observersLock_ only.
  std::mutex lock_;
  std::deque<TLoggedCall> calls_;  // oldest first, ids increasing by one
  int64_t nextId_;
  std::mutex observersLock_;
  std::map<uint64_t, TObserver> observers_;
  uint64_t nextSubscription_ = 1;
};

}  // namespace rv
