#include "common/WSock.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace rv {

std::string LocalHostName() {
  // The buffer is zeroed and its last byte withheld from gethostname, so the text stays terminated
  // even if a long name is cut without a terminator.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0)
    return std::string();
  return name;
}

namespace {

std::atomic<int> startupCount{0};

std::string FormatError(const std::string& message, int32_t errorCode) {
  return message + " (" + std::to_string(errorCode) + ")";
}

// Keeps the order of first appearance: adding A, B, A leaves A, B. The search is linear, which
// suits the short lists of one host.
void AddOnce(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) {
    list.push_back(std::move(text));
  }
}

// Answers nullptr only when the interface list cannot be read. With no interface that qualifies,
// the entry exists but its Addresses are empty.
std::unique_ptr<TWSHostEnt> LocalHostEnt() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return nullptr;
  }
  auto entry = std::make_unique<TWSHostEnt>();
  entry->HostName = LocalHostName();
  entry->AddrType = AF_INET;
  entry->AddrLength = sizeof(in_addr);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    AddOnce(entry->Addresses, DottedAddr(sin->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return entry;
}

}  // namespace

void WSStartup() {
  startupCount.fetch_add(1);
}

int WSCleanup() {
  int count = startupCount.load();
  // A failed exchange loads the current value into count, so the loop tests it again before
  // subtracting. With a count of 1 and two threads here, one gets 0 and the other -1; a plain
  // decrement could take the counter below zero.
  while (count > 0) {
    if (startupCount.compare_exchange_weak(count, count - 1)) {
      return 0;
    }
  }
  return -1;
}

int WSStartupCount() {
  return startupCount.load();
}

EWSockError::EWSockError(const std::string& message, int32_t errorCode)
    : EError(FormatError(message, errorCode), errorCode) {}

TWSHostEnt::TWSHostEnt(const hostent& entry) {
  if (entry.h_name != nullptr) {
    HostName = entry.h_name;
  }
  for (char** a = entry.h_aliases; a != nullptr && *a != nullptr; ++a) {
    Aliases.emplace_back(*a);
  }
  AddrType = static_cast<uint16_t>(entry.h_addrtype);
  AddrLength = static_cast<uint16_t>(entry.h_length);
  // Only four-byte IPv4 addresses fit the copy below. An entry of another family keeps its name,
  // aliases, type and length, with no addresses.
  if (entry.h_addrtype != AF_INET || entry.h_length != sizeof(in_addr)) {
    return;
  }
  for (char** a = entry.h_addr_list; a != nullptr && *a != nullptr; ++a) {
    in_addr addr;
    // Copied bytewise because the entry's char pointer promises no alignment for an in_addr.
    std::copy_n(*a, sizeof(addr), reinterpret_cast<char*>(&addr));
    Addresses.push_back(DottedAddr(addr.s_addr));
  }
}

TWSHostEnt::TWSHostEnt(const addrinfo* list) {
  AddrType = AF_INET;
  AddrLength = sizeof(in_addr);
  if (list != nullptr && list->ai_canonname != nullptr) {
    HostName = list->ai_canonname;
  }
  for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_family != AF_INET || i->ai_addr == nullptr) {
      continue;
    }
    auto* sin = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
    AddOnce(Addresses, DottedAddr(sin->sin_addr.s_addr));
  }
}

std::unique_ptr<TWSHostEnt> LookupHost(const std::string& name) {
  if (name.empty()) {
    return LocalHostEnt();
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one result per address
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) {
    return nullptr;
  }
  auto entry = std::make_unique<TWSHostEnt>(list);
  freeaddrinfo(list);
  // Without a canonical name the entry carries the name that was asked for, so HostName is not
  // empty after a successful lookup.
  if (entry->HostName.empty()) {
    entry->HostName = name;
  }
  return entry;
}

bool ResolveHostAddr(const std::string& Name, std::string& Addr) {
  if (Name.empty()) {
    Addr.clear();
    return true;
  }
  // The classic parser answers "none" for 255.255.255.255 as for any text it cannot read, so
  // that text is looked up like a name.
  if (inet_addr(Name.c_str()) != INADDR_NONE) {
    Addr = Name;
    return true;
  }
  std::unique_ptr<TWSHostEnt> entry = LookupHost(Name);
  if (!entry || entry->Addresses.empty()) {
    return false;
  }
  Addr = entry->Addresses.front();
  return true;
}

std::vector<std::string> LocalAddressList() {
  std::vector<std::string> result;
  if (std::unique_ptr<TWSHostEnt> entry = LocalHostEnt()) {
    result = entry->Addresses;
  }
  result.emplace_back("127.0.0.1");
  return result;
}

TResult<bool> WaitSocketEvent(TSocketHandle handle, int events, int32_t seconds,
                              int32_t microseconds, int wakeFd, bool* woken) {
  using Clock = std::chrono::steady_clock;
  using Result = TResult<bool>;
  if (woken != nullptr) {
    *woken = false;
  }
  const bool forever = seconds == -1 && microseconds == -1;
  int64_t totalUs = int64_t{seconds} * 1000000 + microseconds;
  if (!forever && (seconds < 0 || microseconds < 0)) {
    return Result::Failure(EINVAL);
  }
  // poll skips negative descriptors silently; a wait on no socket is an error.
  if (handle < 0) {
    return Result::Failure(EBADF);
  }
  short mask = 0;
  if (events & weRead) {
    mask |= POLLIN;
  }
  if (events & weWrite) {
    mask |= POLLOUT;
  }
  if (events & weExcept) {
    mask |= POLLPRI;
  }
  pollfd fds[2] = {{handle, mask, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(totalUs);
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() < 0) {
        left = std::chrono::nanoseconds(0);
      }
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
      timeout = &ts;
    }
    int r = ppoll(fds, count, timeout, nullptr);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Result::Failure(errno);
    }
    if (fds[0].revents & POLLNVAL) {
      return Result::Failure(EBADF);
    }
    if (count == 2 && (fds[1].revents & POLLNVAL)) {
      return Result::Failure(EBADF);
    }
    if (woken != nullptr && count == 2 && fds[1].revents != 0) {
      *woken = true;
    }
    // An error or hang-up is reported whatever was asked for: the next call on the socket
    // then raises it (or receives the end of the connection).
    return (fds[0].revents & (mask | POLLERR | POLLHUP)) != 0;
  }
}

bool ParseDottedAddr(const std::string& text, uint32_t& addr) {
  in_addr a{};
  if (inet_aton(text.c_str(), &a) == 0) {
    return false;
  }
  addr = a.s_addr;
  return true;
}

std::string DottedAddr(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

}  // namespace rv
