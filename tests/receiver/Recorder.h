#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/NumberDisplayData.h"

namespace rv::test {

// "a,b,...,number" of the nine values of a record, for comparing whole records in one step.
inline std::string Describe(const INumberDisplayData& d) {
  return std::to_string(d.AdaptorIndex()) + "," + std::to_string(d.Year()) + "," +
         std::to_string(d.Month()) + "," + std::to_string(d.Day()) + "," +
         std::to_string(d.DayOfWeek()) + "," + std::to_string(d.Hour()) + "," +
         std::to_string(d.Minute()) + "," + std::to_string(static_cast<int>(d.NumType())) + "," +
         d.Number();
}

// Collects the events of a receiver in the order they arrive, as "phone:<values>",
// "error:<text>", "trace:<text>" and "close", and notes whether any arrived on a thread other
// than the one that created the recorder. Handlers hold it by shared_ptr, so a late call can
// never reach freed memory; Calls counts every call, also those made after a test stopped
// looking.
class TRecorder {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() != owner_)
      offThread_ = true;
    events_.push_back(event);
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  bool Has(const std::string& event) const { return Count(event) > 0; }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  bool OffThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offThread_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::thread::id owner_ = std::this_thread::get_id();
  bool offThread_ = false;
};

// Byte counts of sends and receives depend on how the kernel cuts the stream; the recorded
// traces leave them out.
inline bool IsByteCountTrace(const std::string& msg) {
  return msg.find(" バイトの") != std::string::npos;
}

}  // namespace rv::test
