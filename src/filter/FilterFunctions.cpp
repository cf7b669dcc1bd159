#include "filter/FilterFunctions.h"

#include <algorithm>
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

// Whether `clientAddr` is one of the hosts of a list section, each name resolved now.
bool InHostList(std::string_view section, const std::string& clientAddr) {
  std::vector<std::string> hosts = rv::ReadHostList(rv::SettingsFilePath(), section);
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
  if (hosts.size() > kLinearSearchMax) {
    std::sort(hosts.begin(), hosts.end(), LessNoCase);
    return std::binary_search(hosts.begin(), hosts.end(), clientAddr, LessNoCase);
  }
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& h) { return EqualNoCase(h, clientAddr); });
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

RV_EXPORT int32_t allow(const char*, int32_t, const char* ClientAddr, int32_t) {
  return InHostList(rv::kHostsAllowSection, Text(ClientAddr)) ? kYes : kNo;
}

RV_EXPORT int32_t deny(const char*, int32_t, const char* ClientAddr, int32_t) {
  return InHostList(rv::kHostsDenySection, Text(ClientAddr)) ? kNo : kYes;
}

}  // extern "C"
