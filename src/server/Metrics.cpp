/*
 * Collects call counts and dispatch times in relaxed atomics and renders them as Prometheus text.
 * Counting and rendering may overlap: Text reads each counter by itself, so a page is not a
 * picture of one instant. Histograms are created on first use in a map under latencyLock_, while
 * their observations go straight to the atomics without that lock.
 */
#include "server/Metrics.h"

#include <cmath>
#include <cstdio>

#include "common/CallTime.h"

namespace rv {
namespace {

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A line feed becomes the two characters backslash and n, so a value cannot break its sample
      // line in two.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Nine significant digits without trailing zeros: 0.00025 prints as 0.00025 and 1.0 as 1. Such
// text is far shorter than the buffer.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The help text goes out unescaped, so it must hold no backslash or line feed.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

}  // namespace

// Adds to one bucket only, the first whose bound is not below the value. 0.0003 passes 0.0001 and
// 0.00025 and lands in bucket 2 (0.0005), as does exactly 0.0005; 2.0 passes all twelve bounds and
// lands in bucket 12, the +Inf one.
void TLatencyHistogram::Observe(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // values.
  if (!(seconds >= 0))
    seconds = 0;
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i])
    ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // Kept as whole nanoseconds so that an integer addition is enough: 0.0003 s adds 300000.
  sumNs_.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e9)), std::memory_order_relaxed);
}

// Turns the separate buckets into running totals: 1, 0, 2 become 1, 1, 3. An observation made
// meanwhile may be in the buckets but not yet in the sum, or the reverse.
TLatencyHistogram::TSnapshot TLatencyHistogram::Snapshot() const {
  TSnapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.Cumulative[i] = running;
  }
  s.Sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// Out-of-range values are folded in, not dropped: index -1 counts in row 0, index 64 in row 63,
// and a kind of 6 or more as ntError.
void TServerMetrics::CallReceived(int32_t adaptorIndex, NumberType kind) {
  const int32_t row = adaptorIndex < 0 ? 0 : std::min(adaptorIndex, kMaxAdaptors - 1);
  const int32_t column = static_cast<int32_t>(kind) < kKinds ? static_cast<int32_t>(kind)
                                                             : static_cast<int32_t>(ntError);
  calls_[static_cast<size_t>(row)][static_cast<size_t>(column)].fetch_add(
      1, std::memory_order_relaxed);
}

// The map owns each histogram through a pointer and nothing here erases one, so the reference
// outlasts later insertions. The lock covers only the lookup; a string is built only for a name
// not seen before.
TLatencyHistogram& TServerMetrics::DispatchLatency(std::string_view dispatcher) {
  std::lock_guard<std::mutex> lock(latencyLock_);
  auto it = latency_.find(dispatcher);
  if (it == latency_.end())
    it = latency_.emplace(std::string(dispatcher), std::make_unique<TLatencyHistogram>()).first;
  return *it->second;
}

std::string TServerMetrics::Text(const std::vector<TAdaptorStatus>& adaptors) const {
  std::string out;
  Header(out, "ringvane_calls_total", "counter", "Calls received, by adapter and number kind.");
  for (size_t a = 0; a < calls_.size(); ++a) {
    for (size_t k = 0; k < calls_[a].size(); ++k) {
      const uint64_t n = calls_[a][k].load(std::memory_order_relaxed);
      // A pair of adapter and kind shows up with its first call, which spares the page up to 384
      // lines of zeros.
      if (n == 0)
        continue;
      out += "ringvane_calls_total{adapter=\"" + std::to_string(a) + "\",kind=\"" +
             std::string(NumberKindWord(static_cast<NumberType>(k))) + "\"} " + std::to_string(n) +
             '\n';
    }
  }
  Header(out, "ringvane_tcp_clients", "gauge", "TCP protocol clients connected.");
  out += "ringvane_tcp_clients " + std::to_string(tcpClients_.load()) + '\n';
  Header(out, "ringvane_http_clients", "gauge", "HTTP connections open (event streams included).");
  out += "ringvane_http_clients " + std::to_string(httpClients_.load()) + '\n';
  Header(out, "ringvane_http_event_streams", "gauge", "Event streams open.");
  out += "ringvane_http_event_streams " + std::to_string(httpStreams_.load()) + '\n';
  Header(out, "ringvane_backlog_overflows_total", "counter",
         "Calls a dispatcher dropped because its queue was full.");
  out += "ringvane_backlog_overflows_total " + std::to_string(backlogOverflows_.load()) + '\n';
  Header(out, "ringvane_call_log_write_errors_total", "counter",
         "Calls the call log could not store.");
  out += "ringvane_call_log_write_errors_total " + std::to_string(logWriteErrors_.load()) + '\n';

  Header(out, "ringvane_dispatch_latency_seconds", "histogram",
         "From the hub handing a call to a dispatcher to its delivery.");
  {
    // Held over the whole loop, since DispatchLatency may insert into the map from another thread.
    std::lock_guard<std::mutex> lock(latencyLock_);
    for (const auto& [name, histogram] : latency_) {
      const auto s = histogram->Snapshot();
      const std::string label = "dispatcher=\"" + LabelValue(name) + "\"";
      for (size_t i = 0; i < s.Cumulative.size(); ++i) {
        // Cumulative has one entry more than kBounds; that last one gets the +Inf label.
        const std::string bound =
            i < TLatencyHistogram::kBounds.size() ? Number(TLatencyHistogram::kBounds[i]) : "+Inf";
        out += "ringvane_dispatch_latency_seconds_bucket{" + label + ",le=\"" + bound + "\"} " +
               std::to_string(s.Cumulative[i]) + '\n';
      }
      out += "ringvane_dispatch_latency_seconds_sum{" + label + "} " + Number(s.Sum) + '\n';
      // Taken from the same snapshot as the buckets, so the count equals the +Inf bucket, as the
      // format demands.
      out += "ringvane_dispatch_latency_seconds_count{" + label + "} " +
             std::to_string(s.Cumulative.back()) + '\n';
    }
  }

  Header(out, "ringvane_adapter_open", "gauge",
         "1 while an adapter is open, else 0; its state and kind as labels.");
  for (const auto& a : adaptors) {
    // An adapter that is not open still gets its line, with value 0 and the state label telling
    // why.
    out += "ringvane_adapter_open{adapter=\"" + std::to_string(a.Index) + "\",port=\"" +
           LabelValue(a.Port) + "\",kind=\"" + LabelValue(a.Kind) + "\",state=\"" +
           std::string(AdaptorStateWord(a.State)) + "\"} " +
           (a.State == TAdaptorState::Open ? "1" : "0") + '\n';
  }
  return out;
}

TServerMetrics& ServerMetrics() {
  // Never destroyed: threads that outlive a host's wait may still bump it while the process ends.
  static TServerMetrics* const metrics = new TServerMetrics;
  return *metrics;
}

}  // namespace rv
