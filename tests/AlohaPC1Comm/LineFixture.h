#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "support/Clocks.h"
#include "support/EmulatedAlohaPC1.h"
#include "support/Wait.h"

namespace rv {

// What a component reported, in the order its handlers ran: "trace:<text>", "detect:<number
// field>", "error:<message>", "commerror:<mask>". Any thread.
class TEventLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& line) const {
    auto lines = Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }
  // Lines that begin with prefix, with the prefix removed.
  std::vector<std::string> Of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.compare(0, prefix.size(), prefix) == 0)
        out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

using test::WaitUntil;

inline std::string NumberOf(const TPhoneNumberPacket& p) {
  return std::string(p.NumberField, sizeof p.NumberField);
}

// One component on an emulated adapter, events handled on the watch thread and logged.
class LineTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSpeedup = 5;

  void SetUp() override {
    comm = std::make_unique<TAlohaPC1Comm>();
    comm->SetClock(clock);
    comm->SetDeviceFactory(adapter->Factory());
    comm->SetAsyncHandling(true);
    Attach(*comm, log);
  }
  void TearDown() override { comm.reset(); }

  static void Attach(TAlohaPC1Comm& c, TEventLog& to) {
    c.SetOnTrace([&to](TAlohaPC1Comm*, const std::string& m, uint32_t) { to.Add("trace:" + m); });
    c.SetOnPhoneDetect(
        [&to](TAlohaPC1Comm*, const TPhoneNumberPacket& p) { to.Add("detect:" + NumberOf(p)); });
    c.SetOnError([&to](TAlohaPC1Comm*, const std::string& m) { to.Add("error:" + m); });
    c.SetOnCommError(
        [&to](TAlohaPC1Comm*, uint32_t mask) { to.Add("commerror:" + std::to_string(mask)); });
  }

  // A component of its own on an adapter of its own, for one row of a table of cases: events on
  // the watch thread, logged. The component goes first, before what it uses.
  struct TRowLine {
    TRowLine() {
      comm.SetClock(clock);
      comm.SetDeviceFactory(line->Factory());
      comm.SetAsyncHandling(true);
      Attach(comm, log);
    }
    test::TScaledClock clock{kSpeedup};
    std::shared_ptr<TEmulatedAlohaPC1> line = TEmulatedAlohaPC1::Create(clock);
    TEventLog log;
    TAlohaPC1Comm comm;
  };

  // Opens with CTS as given and forgets the opening traces.
  void OpenLine(bool cts = true) {
    adapter->SetCts(cts);
    comm->Open();
    log.Clear();
  }

  // The error code of what fn raises, or 0.
  static int32_t CodeOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const EAlohaPC1CommError& e) {
      return e.ErrorCode();
    }
    return 0;
  }

  TPhoneNumberPacket Call() const {
    return TEmulatedAlohaPC1::MakePacket("031531200", "0312345678");
  }

  test::TScaledClock clock{kSpeedup};
  std::shared_ptr<TEmulatedAlohaPC1> adapter = TEmulatedAlohaPC1::Create(clock);
  TEventLog log;
  std::unique_ptr<TAlohaPC1Comm> comm;
};

}  // namespace rv
