/*
 * Keeps the newest calls in a deque under one lock and the observers in a map under another. Add
 * numbers a call, stores it and then hands it to the observers; the readers copy calls out under
 * the first lock, so their results stay valid when later calls push old ones out. Ids rise by one
 * and calls leave only at the front, so an id minus the front's id is its index in the deque,
 * which Find and After rely on.
 */
#include "server/CallRing.h"

#include <algorithm>

namespace rv {

bool CallMatches(const TLoggedCall& call, std::string_view query) {
  std::string digits;
  for (char c : query) {
    if (c != '-' && c != ' ')
      digits += c;
  }
  if (digits.empty())
    return true;
  // The number is searched for the stripped text, the name for the text as typed: "03-12" looks
  // for "0312" in the number but for "03-12" in the name.
  return call.Values.Number.find(digits) != std::string::npos ||
         call.Name.find(query) != std::string::npos;
}

TCallRing::TCallRing(int64_t firstId, size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), nextId_(std::max<int64_t>(firstId, 1)) {}

TLoggedCall TCallRing::Add(TLoggedCall call) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    call.Id = nextId_++;
    calls_.push_back(call);
    if (calls_.size() > capacity_)
      calls_.pop_front();
  }
  // lock_ is free again here, so an observer may read the ring. It must not call Add, Subscribe or
  // Unsubscribe, which take the observersLock_ held during the round.
  std::lock_guard<std::mutex> lock(observersLock_);
  for (auto& [id, observer] : observers_)
    observer(call);
  return call;
}

std::vector<TLoggedCall> TCallRing::Page(int64_t beforeId, size_t limit, std::string_view query) {
  std::vector<TLoggedCall> page;
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = calls_.rbegin(); it != calls_.rend() && page.size() < limit; ++it) {
    if ((beforeId <= 0 || it->Id < beforeId) && CallMatches(*it, query))
      page.push_back(*it);
  }
  return page;
}

std::optional<TLoggedCall> TCallRing::Find(int64_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  if (calls_.empty() || id < calls_.front().Id || id > calls_.back().Id)
    return std::nullopt;
  return calls_[static_cast<size_t>(id - calls_.front().Id)];
}

std::vector<TLoggedCall> TCallRing::After(int64_t afterId, size_t limit) {
  std::vector<TLoggedCall> calls;
  std::lock_guard<std::mutex> lock(lock_);
  if (calls_.empty())
    return calls;
  // Starts at the oldest call still held when the wanted ones are gone: with ids 5 to 9 kept,
  // afterId 2 begins at 5, 7 begins at 8, and 9 yields nothing.
  const int64_t first = std::max(afterId + 1, calls_.front().Id);
  for (int64_t id = first; id <= calls_.back().Id && calls.size() < limit; ++id)
    calls.push_back(calls_[static_cast<size_t>(id - calls_.front().Id)]);
  return calls;
}

std::vector<TLoggedCall> TCallRing::Recent(int32_t adaptorIndex, size_t limit) {
  std::vector<TLoggedCall> calls;
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = calls_.rbegin(); it != calls_.rend() && calls.size() < limit; ++it) {
    if (it->Values.AdaptorIndex == adaptorIndex)
      calls.push_back(*it);
  }
  return calls;
}

uint64_t TCallRing::Subscribe(TObserver observer) {
  std::lock_guard<std::mutex> lock(observersLock_);
  const uint64_t id = nextSubscription_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

// Waits for a round of Add in progress on another thread, so the observer is not called once this
// returns.
void TCallRing::Unsubscribe(uint64_t subscription) {
  std::lock_guard<std::mutex> lock(observersLock_);
  observers_.erase(subscription);
}

}  // namespace rv
