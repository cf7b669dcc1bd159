#pragma once

// The host lists behind the `allow` and `deny` filters: [hosts.allow] and [hosts.deny] of the
// settings file, read and resolved again on every call.
//
// An entry is a dotted IPv4 address, an IPv6 address or a host name. An address entry is taken
// as written (127.1 stays 127.1 and never equals a client given as 127.0.0.1); IPv4 entries
// compare as text without regard to case. A name stands for every address it resolves to, IPv4
// and IPv6; a client given as an IPv4-mapped IPv6 address is the IPv4 address it carries.
//
// Neither list fails open. A settings file that cannot be read whole makes both filters say no.
// In [hosts.allow] a name that cannot be resolved admits nobody by that name; in [hosts.deny] it
// could be any client, so the deny filter then says no to everyone until the name resolves
// again. Each such refusal is reported: once a minute for the file, once a minute per name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/HostResolver.h"

namespace rv {

// Lets a report through once per interval for each key (a file, a host name). Remembers at most
// `maxKeys` keys; when that many were reported within the interval, further new keys are not
// reported until old ones expire (the refusals they stand for still happen). Any thread.
class TReportOncePerInterval {
 public:
  TReportOncePerInterval(IClock& clock, uint32_t intervalMs, size_t maxKeys);
  // True when `key` was not reported within the interval; it then counts as reported now.
  bool Due(const std::string& key);

 private:
  IClock& clock_;
  const uint32_t intervalMs_;
  const size_t maxKeys_;
  std::mutex mutex_;
  std::map<std::string, uint32_t> lastReport_;  // key -> tick of its last report
};

// What matching a client against one list found.
struct THostListMatch {
  enum TAnswer {
    hmListed,     // the client is one of the hosts
    hmNotListed,  // it is none of them, and every entry could be told
    hmUnknown,    // it is none of the entries told, but `Unresolved` could not be resolved
  };
  TAnswer Answer = hmNotListed;
  std::string Unresolved;
  THostAddresses::TStatus Why = THostAddresses::haFound;
};

// Whether `clientAddr` is one of `hosts`. Address entries are looked at first, then names are
// resolved in list order; the search stops at the first match. With `stopAtUnresolved` (a deny
// list) it also stops at the first name that cannot be resolved, answering hmUnknown; without
// it such names are passed over.
THostListMatch MatchHostList(const std::vector<std::string>& hosts, const std::string& clientAddr,
                             const IHostResolver& resolver, bool stopAtUnresolved);

// The `allow` and `deny` answers with their reports. Any thread, several at once.
class THostListFilter {
 public:
  using TReport = std::function<void(const std::string& line)>;
  static constexpr uint32_t kReportIntervalMs = 60 * 1000;
  static constexpr size_t kMaxReportedNames = 1024;

  THostListFilter(const IHostResolver& resolver, IClock& clock, TReport report);

  // Yes when the client is listed in [hosts.allow] of `settingsPath`.
  bool Allow(const std::string& settingsPath, const std::string& clientAddr);
  // Yes when the client is not listed in [hosts.deny] and every entry could be resolved.
  bool Deny(const std::string& settingsPath, const std::string& clientAddr);
  // Says that a list could not be looked at (no memory, say): the caller then answers no.
  void ReportFailure(std::string_view section);

 private:
  // The list, or nullopt (reported) when the settings file cannot be read.
  std::optional<std::vector<std::string>> ReadList(const std::string& settingsPath,
                                                   std::string_view section);

  const IHostResolver& resolver_;
  TReport report_;
  TReportOncePerInterval reports_;
};

}  // namespace rv
