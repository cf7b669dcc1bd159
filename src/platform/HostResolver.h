#pragma once

// Host name resolution behind an interface, so that what depends on it (the host lists of the
// client filters) can be tried with names of several addresses, names that do not exist and a
// resolver that does not answer, without a name server.

#include <string>
#include <vector>

namespace rv {

struct THostAddresses {
  enum TStatus {
    haFound,       // the name has the addresses below (at least one)
    haNoSuchHost,  // the resolver answered: no address for the name
    haNoAnswer,    // the resolver did not answer in time (or not at all)
    haFailed,      // any other failure
  };
  TStatus Status = haFailed;
  // Every address of the name, IPv4 in dotted form and IPv6 in the short form of inet_ntop,
  // each once, in the resolver's order.
  std::vector<std::string> Addresses;
};

class IHostResolver {
 public:
  virtual ~IHostResolver() = default;
  // All addresses (IPv4 and IPv6) of `name`. May wait as long as the resolver does. Any thread.
  virtual THostAddresses Resolve(const std::string& name) const = 0;
};

// The system's resolver (getaddrinfo: the hosts file, then DNS, as the machine is set up).
// Lives for the whole process.
const IHostResolver& SystemHostResolver();

}  // namespace rv
