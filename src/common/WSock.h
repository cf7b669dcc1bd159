#pragma once

// Socket basics shared by every networked program: the counted start-up and clean-up pair, the
// socket error exception, the host entry copy, the host resolver, the machine's own address list
// and the event wait that both socket classes use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.h"

struct addrinfo;
struct hostent;

namespace rv {

// Start-up and clean-up keep the pairing of the socket owners (hub, components, programs): the
// library counts them. On this platform nothing needs starting, so WSStartup never fails.
// Any thread.
void WSStartup();
// Returns 0, or -1 when there was no start-up to pair with (the count then stays at 0).
int WSCleanup();
// The number of start-ups not yet paired with a clean-up.
int WSStartupCount();

// Pairs WSStartup and WSCleanup for the life of an owner.
class TWSLibrary {
 public:
  TWSLibrary() { WSStartup(); }
  ~TWSLibrary() { WSCleanup(); }
  TWSLibrary(const TWSLibrary&) = delete;
  TWSLibrary& operator=(const TWSLibrary&) = delete;
};

// A failed socket call: Message() is "<message> (<error number>)", ErrorCode() the errno value
// read right after the call.
class EWSockError : public EError {
 public:
  EWSockError(const std::string& message, int32_t errorCode);
};

// A copy of one host entry. Addresses are dotted IPv4 texts in the order of the entry.
class TWSHostEnt {
 public:
  TWSHostEnt() = default;
  // Copies a classic host entry (name, aliases up to the null, family, length, addresses).
  explicit TWSHostEnt(const hostent& entry);
  // Copies the IPv4 addresses of a lookup result (each address once, in the order given);
  // HostName is the canonical name of the first element if the lookup asked for it.
  explicit TWSHostEnt(const addrinfo* list);

  std::string HostName;
  std::vector<std::string> Aliases;
  uint16_t AddrType = 0;
  uint16_t AddrLength = 0;
  std::vector<std::string> Addresses;
};

// Looks a host up (IPv4 only). An empty name is the local machine: its IPv4 addresses of
// interfaces that are up, loopback left out, under the machine's host name. Answers nullptr when
// the lookup fails. Any thread.
std::unique_ptr<TWSHostEnt> LookupHost(const std::string& name);

// Turns a host name or dotted address into dotted address text. An empty name gives empty text
// (the wildcard address) and true; a text that parses as a dotted address is taken unchanged
// without a lookup (255.255.255.255 is not taken: it goes to the lookup); otherwise the first
// address of the lookup. False when the name cannot be resolved; Addr is then left as it was.
// Never raises. Any thread.
bool ResolveHostAddr(const std::string& Name, std::string& Addr);

// The machine's host name (gethostname); empty when it cannot be read. Any thread.
std::string LocalHostName();

// The machine's own addresses for a choice box or the "local" filter: the local host entry's
// addresses, then "127.0.0.1" as the last choice (alone if the local lookup fails).
std::vector<std::string> LocalAddressList();

// Socket handle: a file descriptor.
using TSocketHandle = int;
constexpr TSocketHandle kInvalidSocket = -1;

// Events of WaitEvent (a set: or them together).
enum TWaitEventFlag : int { weRead = 1, weWrite = 2, weExcept = 4 };

// Waits until `handle` is ready for one of `events` (weRead: data, a pending connection or a
// closed peer; weWrite: writable; weExcept: urgent data) or the time runs out. seconds = -1 and
// microseconds = -1 waits without limit; 0 and 0 polls. A pending error or hang-up on the socket
// counts as ready so that the next call reports it (a stream socket that is neither connected nor
// listening counts as hung up).
//
// wakeFd, when not -1, is a wake-up descriptor (for example TWakeEvent::Fd()) waited on as well:
// when it is readable the wait ends at once and *woken (if given) becomes true; the descriptor is
// not cleared. *woken is false otherwise. The result is true when the socket is ready (it may be
// true together with *woken).
//
// Failure (poll error, negative time-out, invalid handle): a failed result with the errno value.
// The socket classes raise it as "イベントセレクトエラー".
TResult<bool> WaitSocketEvent(TSocketHandle handle, int events, int32_t seconds,
                              int32_t microseconds, int wakeFd, bool* woken);

// Parses dotted IPv4 text (the classic parser's forms) into an address in network order.
// Unlike ResolveHostAddr's test, "255.255.255.255" parses. No name lookup.
bool ParseDottedAddr(const std::string& text, uint32_t& addr);
// Dotted text of an address in network order.
std::string DottedAddr(uint32_t addr);

}  // namespace rv
