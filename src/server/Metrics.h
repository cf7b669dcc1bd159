#pragma once

// The server's counters for the metrics page (Prometheus' text format): calls per adapter and
// kind, clients connected, the latency of dispatching a call, backlog overflows and the call
// log's failed writes. The parts that see these events bump them; the HTTP dispatcher renders
// them with the adapters' states.
//
// One instance per process (ServerMetrics()); it outlives every server the host makes, so the
// counters run on across a restart of the hub, as counters of a process do. Every member may
// be called from any thread: the bumps are atomic additions; a histogram of a new dispatcher is
// entered under a lock once.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/NumberDisplayData.h"
#include "server/AdaptorStatus.h"

namespace rv {

// Counts of observed durations at or below each bound, their sum and their number.
class TLatencyHistogram {
 public:
  // Upper bounds in seconds; the last bucket (+Inf) is implied.
  static constexpr std::array<double, 12> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.25,   1.0};

  void Observe(double seconds);

  struct TSnapshot {
    std::array<uint64_t, kBounds.size() + 1> Cumulative{};  // the last one is the count
    double Sum = 0;
  };
  TSnapshot Snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // per bucket, not cumulative
  std::atomic<uint64_t> sumNs_{0};
};

class TServerMetrics {
 public:
  // Adapters with a higher index are counted in the last row.
  static constexpr int32_t kMaxAdaptors = 64;
  static constexpr int32_t kKinds = 6;

  // The hub: a call of this adapter was handed to the dispatchers.
  void CallReceived(int32_t adaptorIndex, NumberType kind);
  // The TCP dispatcher: a client was admitted (+1) or has gone (-1).
  void TcpClients(int32_t delta) { tcpClients_.fetch_add(delta, std::memory_order_relaxed); }
  // The HTTP dispatcher: a connection was accepted (+1) or closed (-1); an event stream opened
  // (+1) or ended (-1).
  void HttpClients(int32_t delta) { httpClients_.fetch_add(delta, std::memory_order_relaxed); }
  void HttpStreams(int32_t delta) { httpStreams_.fetch_add(delta, std::memory_order_relaxed); }
  // A dispatcher dropped a call because its queue was full.
  void BacklogOverflow() { backlogOverflows_.fetch_add(1, std::memory_order_relaxed); }
  // The call log could not store a call.
  void LogWriteError() { logWriteErrors_.fetch_add(1, std::memory_order_relaxed); }
  // The histogram of one dispatcher ("http", ...): from the moment the hub handed it a call to
  // the call's delivery. The reference stays valid for the process's life: keep it.
  TLatencyHistogram& DispatchLatency(std::string_view dispatcher);

  // The text of the metrics page, with the adapters' states.
  std::string Text(const std::vector<TAdaptorStatus>& adaptors) const;

 private:
  std::array<std::array<std::atomic<uint64_t>, kKinds>, kMaxAdaptors> calls_{};
  std::atomic<int64_t> tcpClients_{0};
  std::atomic<int64_t> httpClients_{0};
  std::atomic<int64_t> httpStreams_{0};
  std::atomic<uint64_t> backlogOverflows_{0};
  std::atomic<uint64_t> logWriteErrors_{0};
  mutable std::mutex latencyLock_;  // guards the map, not the histograms
  std::map<std::string, std::unique_ptr<TLatencyHistogram>, std::less<>> latency_;
};

// The process's instance.
TServerMetrics& ServerMetrics();

}  // namespace rv
