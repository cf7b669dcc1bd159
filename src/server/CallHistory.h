#pragma once

// The calls the call log keeps, as its readers see them: the web page's API and event stream,
// and the memory commands of adapters that have no memory of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/NumberDisplayData.h"

namespace rv {

// One stored call.
struct TLoggedCall {
  int64_t Id = 0;               // increasing in the order the calls were taken, never reused
  int64_t ReceivedUtcMs = 0;    // when the hub took the call: Unix time in milliseconds
  std::string ReceivedLocal;    // the same moment in local time, ISO 8601 with its offset
  std::string AdaptorPort;      // the adapter's port name at that moment
  TNumberDisplayValues Values;  // the nine values of the record (Values.AdaptorIndex: the adapter)
  std::string Name;             // the phonebook's name then, else the line's, else empty
  bool operator==(const TLoggedCall&) const = default;
};

// Read side of the call log. Every member may be called from any thread; a read that the
// database refuses raises EError with the reason.
class ICallHistory {
 public:
  virtual ~ICallHistory() = default;

  // Newest first: calls with Id < beforeId (0: from the newest), at most `limit`, whose number or
  // name contains `query` (empty: every call).
  virtual std::vector<TLoggedCall> Page(int64_t beforeId, size_t limit, std::string_view query) = 0;
  virtual std::optional<TLoggedCall> Find(int64_t id) = 0;
  // Oldest first: calls with Id > afterId, at most `limit` (an event stream resuming).
  virtual std::vector<TLoggedCall> After(int64_t afterId, size_t limit) = 0;
  // Newest first: the last `limit` calls of one adapter.
  virtual std::vector<TLoggedCall> Recent(int32_t adaptorIndex, size_t limit) = 0;

  // Told every call once it is stored, in order, on the log's writer thread; the observer must
  // not block. Unsubscribe returns once no call of that observer is running (not to be called
  // from inside the observer).
  using TObserver = std::function<void(const TLoggedCall&)>;
  virtual uint64_t Subscribe(TObserver observer) = 0;
  virtual void Unsubscribe(uint64_t subscription) = 0;
};

}  // namespace rv
