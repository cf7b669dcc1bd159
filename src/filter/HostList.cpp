/*
 * Decides whether a client address passes the allow list or the deny list. Each call reads its
 * section anew, compares the client with the address entries and then with the resolved names, and
 * turns the three-way result into yes or no: the allow side needs a match, the deny side needs a
 * proven absence. The one state that calls change and share is the table of report times, guarded
 * by its own mutex. Reports are written outside that lock, so the report function must bear calls
 * from several threads at once.
 */
#include "filter/HostList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/RingvaneEnv.h"
#include "common/TextUtil.h"
#include "common/WSock.h"

namespace rv {
namespace {

// The form in which addresses of either family compare: dotted IPv4 (also for an IPv4-mapped
// IPv6 address) or the short IPv6 form, lower case. nullopt for a text that is no address.
std::optional<std::string> CanonicalAddress(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return DottedAddr(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
    return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t mapped = 0;
    std::copy_n(v6.s6_addr + 12, 4, reinterpret_cast<uint8_t*>(&mapped));
    return DottedAddr(mapped);
  }
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr)
    return std::nullopt;
  return AsciiLowerCase(out);
}

// The forms under which the client may be listed: its text as given and its canonical address.
class TClientKeys {
 public:
  explicit TClientKeys(const std::string& clientAddr)
      : text_(AsciiLowerCase(clientAddr)), canonical_(CanonicalAddress(clientAddr)) {}
  bool MatchesText(const std::string& entry) const { return AsciiLowerCase(entry) == text_; }
  bool MatchesAddress(const std::string& addr) const {
    // An entry that inet_pton refuses, such as 127.1, has no canonical form and can match through
    // MatchesText only.
    std::optional<std::string> c = CanonicalAddress(addr);
    return c && (*c == text_ || (canonical_ && *c == *canonical_));
  }

 private:
  std::string text_;
  std::optional<std::string> canonical_;
};

std::string_view WhyText(THostAddresses::TStatus why) {
  switch (why) {
    case THostAddresses::haNoSuchHost:
      return "その名前のアドレスはありません";
    case THostAddresses::haNoAnswer:
      return "名前解決の応答がありません";
    default:
      return "名前解決に失敗しました";
  }
}

}  // namespace

TReportOncePerInterval::TReportOncePerInterval(IClock& clock, uint32_t intervalMs, size_t maxKeys)
    : clock_(clock), intervalMs_(intervalMs), maxKeys_(maxKeys) {}

bool TReportOncePerInterval::Due(const std::string& key) {
  const uint32_t now = clock_.TickCount();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lastReport_.find(key);
  if (it != lastReport_.end()) {
    // A suppressed call leaves the stored tick alone, so a key asked for without pause still comes
    // through once per interval. With 60000 ms and a report at tick 1000, tick 60999 is refused
    // and tick 61000 reports again.
    if (TickDiff(now, it->second) < intervalMs_)
      return false;
    it->second = now;
    return true;
  }
  // Expired keys are swept out only when a new key finds the table full. If none has expired, the
  // new key is refused without being stored, so its next call tries again.
  if (lastReport_.size() >= maxKeys_) {
    for (auto old = lastReport_.begin(); old != lastReport_.end();) {
      if (TickDiff(now, old->second) >= intervalMs_)
        old = lastReport_.erase(old);
      else
        ++old;
    }
    if (lastReport_.size() >= maxKeys_)
      return false;
  }
  lastReport_.emplace(key, now);
  return true;
}

THostListMatch MatchHostList(const std::vector<std::string>& hosts, const std::string& clientAddr,
                             const IHostResolver& resolver, bool stopAtUnresolved) {
  const TClientKeys client(clientAddr);
  // Address entries cost nothing to compare: they go first, so that a listed address answers
  // without waiting for any name.
  std::vector<const std::string*> names;
  for (const std::string& host : hosts) {
    uint32_t v4 = 0;
    // The parsed value in v4 is not used; the call only tells addresses from names, so that an
    // address is not sent to the resolver.
    if (ParseDottedAddr(host, v4) || CanonicalAddress(host)) {
      if (client.MatchesText(host) || client.MatchesAddress(host))
        return {THostListMatch::hmListed, {}, THostAddresses::haFound};
    } else {
      names.push_back(&host);
    }
  }
  // The reader gives each name once (without regard to case).
  for (const std::string* name : names) {
    THostAddresses found = resolver.Resolve(*name);
    if (found.Status == THostAddresses::haFound && !found.Addresses.empty()) {
      for (const std::string& addr : found.Addresses) {
        if (client.MatchesAddress(addr))
          return {THostListMatch::hmListed, {}, THostAddresses::haFound};
      }
    } else if (stopAtUnresolved) {
      // A lookup that succeeds with no address tells nothing about the client and counts as
      // unresolved; its haFound is replaced so that the report can give a reason.
      const THostAddresses::TStatus why =
          found.Status == THostAddresses::haFound ? THostAddresses::haNoSuchHost : found.Status;
      return {THostListMatch::hmUnknown, *name, why};
    }
  }
  // Without stopAtUnresolved this is also the answer when some names failed to resolve, so it
  // proves absence only for a caller that set the flag.
  return {THostListMatch::hmNotListed, {}, THostAddresses::haFound};
}

THostListFilter::THostListFilter(const IHostResolver& resolver, IClock& clock, TReport report)
    : resolver_(resolver),
      report_(std::move(report)),
      reports_(clock, kReportIntervalMs, kMaxReportedNames) {}

std::optional<std::vector<std::string>> THostListFilter::ReadList(const std::string& settingsPath,
                                                                  std::string_view section) {
  std::optional<std::vector<std::string>> hosts = TryReadHostList(settingsPath, section);
  // Allow and Deny share this key, so an unreadable file gives one report for both. The prefixes
  // "file:", "name:" and "failure:" keep the kinds of key apart in the one table.
  if (!hosts && reports_.Due("file:" + settingsPath))
    report_("vanefilt: " + settingsPath +
            " を読み込めません。ホストリストのフィルタはクライアントを許可しません。");
  return hosts;
}

bool THostListFilter::Allow(const std::string& settingsPath, const std::string& clientAddr) {
  std::optional<std::vector<std::string>> hosts = ReadList(settingsPath, kHostsAllowSection);
  return hosts &&
         MatchHostList(*hosts, clientAddr, resolver_, false).Answer == THostListMatch::hmListed;
}

bool THostListFilter::Deny(const std::string& settingsPath, const std::string& clientAddr) {
  std::optional<std::vector<std::string>> hosts = ReadList(settingsPath, kHostsDenySection);
  if (!hosts)
    return false;
  THostListMatch match = MatchHostList(*hosts, clientAddr, resolver_, true);
  if (match.Answer == THostListMatch::hmUnknown &&
      reports_.Due("name:" + AsciiLowerCase(match.Unresolved))) {
    report_("vanefilt: [" + std::string(kHostsDenySection) + "] の " + match.Unresolved +
            " をアドレスにできません（" + std::string(WhyText(match.Why)) +
            "）。拒否リストのフィルタはクライアントを許可しません。");
  }
  // An empty list that was read gives hmNotListed and so yes here, while the same list makes Allow
  // say no.
  return match.Answer == THostListMatch::hmNotListed;
}

void THostListFilter::ReportFailure(std::string_view section) {
  if (reports_.Due("failure:" + std::string(section)))
    report_("vanefilt: [" + std::string(section) +
            "] を調べられません。ホストリストのフィルタはクライアントを許可しません。");
}

}  // namespace rv
