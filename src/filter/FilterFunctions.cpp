#include "filter/FilterFunctions.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/RingvaneEnv.h"
#include "common/TextUtil.h"
#include "common/WSock.h"

#define RV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int32_t kYes = -1;
constexpr int32_t kNo = 0;

// Past this many entries a host list is sorted and searched by halves.
constexpr size_t kLinearSearchMax = 100;

// The library pairs one socket start-up with its time in the process.
rv::TWSLibrary g_socketLibrary;

std::string Text(const char* s) {
  return s != nullptr ? std::string(s) : std::string();
}

// Host names are matched without regard to ASCII case only, whatever locale the program that
// loads the library has set.
bool LessNoCase(const std::string& a, const std::string& b) {
  return rv::LessNoCase(a, b);
}
bool EqualNoCase(const std::string& a, const std::string& b) {
  return rv::EqualsNoCase(a, b);
}

// A settings file that cannot be read is said on standard error (the journal under a service
// manager), at most once a minute however many clients ask meanwhile.
constexpr int64_t kUnreadableReportIntervalSec = 60;
std::atomic<int64_t> g_lastUnreadableReport{INT64_MIN};

void ReportUnreadable(const std::string& path) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t last = g_lastUnreadableReport.load();
  if (last != INT64_MIN && now - last < kUnreadableReportIntervalSec)
    return;
  if (!g_lastUnreadableReport.compare_exchange_strong(last, now))
    return;  // another thread reports it
  std::fprintf(
      stderr,
      "vanefilt: %s を読み込めません。ホストリストのフィルタはクライアントを許可しません。\n",
      path.c_str());
}

enum class THostListAnswer { Listed, NotListed, Unreadable };

// Whether `clientAddr` is one of the hosts of a list section, each name resolved now.
THostListAnswer InHostList(std::string_view section, const std::string& clientAddr) {
  const std::string path = rv::SettingsFilePath();
  std::optional<std::vector<std::string>> list = rv::TryReadHostList(path, section);
  if (!list) {
    ReportUnreadable(path);
    return THostListAnswer::Unreadable;
  }
  std::vector<std::string> hosts = std::move(*list);
  // Sorted without duplicates (ignoring case), as the list is first built.
  std::sort(hosts.begin(), hosts.end(), LessNoCase);
  hosts.erase(std::unique(hosts.begin(), hosts.end(), EqualNoCase), hosts.end());
  // Names become their first address; dotted entries (also short forms such as 127.1) stay as
  // written; names that do not resolve stay names and never match.
  for (std::string& host : hosts) {
    std::string addr = host;
    if (rv::ResolveHostAddr(host, addr))
      host = addr;
  }
  bool listed;
  if (hosts.size() > kLinearSearchMax) {
    std::sort(hosts.begin(), hosts.end(), LessNoCase);
    listed = std::binary_search(hosts.begin(), hosts.end(), clientAddr, LessNoCase);
  } else {
    listed = std::any_of(hosts.begin(), hosts.end(),
                         [&](const std::string& h) { return EqualNoCase(h, clientAddr); });
  }
  return listed ? THostListAnswer::Listed : THostListAnswer::NotListed;
}

}  // namespace

extern "C" {

RV_EXPORT int32_t server(const char* ServerAddr, int32_t, const char* ClientAddr, int32_t) {
  return Text(ClientAddr) == Text(ServerAddr) ? kYes : kNo;
}

RV_EXPORT int32_t localhost(const char*, int32_t, const char* ClientAddr, int32_t) {
  return Text(ClientAddr) == "127.0.0.1" ? kYes : kNo;
}

RV_EXPORT int32_t local(const char*, int32_t, const char* ClientAddr, int32_t) {
  std::unique_ptr<rv::TWSHostEnt> self = rv::LookupHost("");
  if (!self)
    return kNo;
  const std::string client = Text(ClientAddr);
  for (const std::string& addr : self->Addresses) {
    if (addr == client)
      return kYes;
  }
  return client == "127.0.0.1" ? kYes : kNo;
}

// Both lists fail closed: when the settings file cannot be read, neither admits anyone nor
// grants rights (a deny list that reads as empty would let every denied host in).
RV_EXPORT int32_t allow(const char*, int32_t, const char* ClientAddr, int32_t) {
  return InHostList(rv::kHostsAllowSection, Text(ClientAddr)) == THostListAnswer::Listed ? kYes
                                                                                         : kNo;
}

RV_EXPORT int32_t deny(const char*, int32_t, const char* ClientAddr, int32_t) {
  return InHostList(rv::kHostsDenySection, Text(ClientAddr)) == THostListAnswer::NotListed ? kYes
                                                                                           : kNo;
}

}  // extern "C"
