#include "platform/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace rv {
namespace {

class TSystemHostResolver final : public IHostResolver {
 public:
  THostAddresses Resolve(const std::string& name) const override {
    THostAddresses result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one result per address
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      switch (rc) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
          result.Status = THostAddresses::haNoSuchHost;
          break;
        case EAI_AGAIN:
          result.Status = THostAddresses::haNoAnswer;
          break;
        default:
          result.Status = THostAddresses::haFailed;
          break;
      }
      return result;
    }
    for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const char* done = nullptr;
      if (i->ai_family == AF_INET && i->ai_addr != nullptr) {
        done = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr, text,
                         sizeof text);
      } else if (i->ai_family == AF_INET6 && i->ai_addr != nullptr) {
        done = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr,
                         text, sizeof text);
      }
      if (done == nullptr)
        continue;
      std::string addr(text);
      if (std::find(result.Addresses.begin(), result.Addresses.end(), addr) ==
          result.Addresses.end())
        result.Addresses.push_back(std::move(addr));
    }
    freeaddrinfo(list);
    result.Status =
        result.Addresses.empty() ? THostAddresses::haNoSuchHost : THostAddresses::haFound;
    return result;
  }
};

}  // namespace

const IHostResolver& SystemHostResolver() {
  static const TSystemHostResolver resolver;
  return resolver;
}

}  // namespace rv
