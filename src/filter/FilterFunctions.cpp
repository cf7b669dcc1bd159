#include "filter/FilterFunctions.h"

#include <cstdio>
#include <string>

#include "common/RingvaneEnv.h"
#include "common/WSock.h"
#include "filter/HostList.h"
#include "platform/Clock.h"
#include "platform/HostResolver.h"

#define RV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int32_t kYes = -1;
constexpr int32_t kNo = 0;

// The library pairs one socket start-up with its time in the process.
rv::TWSLibrary g_socketLibrary;

std::string Text(const char* s) {
  return s != nullptr ? std::string(s) : std::string();
}

// Refusals of the host lists are said on standard error (the journal under a service manager),
// each reason at most once a minute however many clients ask meanwhile.
rv::THostListFilter& HostLists() {
  static rv::THostListFilter filter(
      rv::SystemHostResolver(), rv::SystemClock(),
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  return filter;
}

// An answer of a list filter; nothing may escape into the server's call, and a list that could
// not be looked at (no memory, say) answers no.
template <class Answer>
int32_t Guarded(const char* section, Answer&& answer) noexcept {
  try {
    return answer() ? kYes : kNo;
  } catch (...) {
    try {
      HostLists().ReportFailure(section);
    } catch (...) {
    }
    return kNo;
  }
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

// Both lists fail closed: when the settings file cannot be read, or a list cannot be looked at
// whole, neither admits anyone nor grants rights (a deny list taken for shorter than it is would
// let the hosts left out in).
RV_EXPORT int32_t allow(const char*, int32_t, const char* ClientAddr, int32_t) {
  return Guarded(rv::kHostsAllowSection,
                 [&] { return HostLists().Allow(rv::SettingsFilePath(), Text(ClientAddr)); });
}

RV_EXPORT int32_t deny(const char*, int32_t, const char* ClientAddr, int32_t) {
  return Guarded(rv::kHostsDenySection,
                 [&] { return HostLists().Deny(rv::SettingsFilePath(), Text(ClientAddr)); });
}

}  // extern "C"
