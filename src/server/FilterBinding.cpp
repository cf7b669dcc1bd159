/*
 * Decides which clients are admitted and which count as administrators, using functions looked up
 * by name in a shared library. The constructor loads the library and binds each configured name on
 * its own, leaving one state per filter. AdmitClient and IsAdministrator choose by that state
 * alone whether to call the function, so a failed load leads to refusals, not to the defaults of
 * an empty setting.
 */
#include "server/FilterBinding.h"

#include <dlfcn.h>
#include <link.h>

#include <utility>

#include "common/Logger.h"
#include "common/WSock.h"
#include "platform/ProgramDir.h"

namespace rv {
namespace {

// "/opt/rv/vanefilt.so" gives "vanefilt.so"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The function `name` that `library` itself exports, or null. dlsym on a library handle also
// searches the libraries it depends on, so a setting that names, say, free would otherwise bind
// the C library's function and call it with the filter's arguments.
void* OwnExport(void* library, const std::string& name) {
  void* sym = dlsym(library, name.c_str());
  if (sym == nullptr)
    return nullptr;
  // A loaded library has one link map, so equal pointers mean the symbol lies in this library and
  // not in a dependency. If either lookup fails, the name counts as missing.
  link_map* own = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr)
    return nullptr;
  Dl_info info{};
  link_map* home = nullptr;
  if (dladdr1(sym, &info, reinterpret_cast<void**>(&home), RTLD_DL_LINKMAP) == 0)
    return nullptr;
  return home == own ? sym : nullptr;
}

}  // namespace

std::string DefaultFilterLibraryPath() {
  return ProgramDir() + kFilterLibraryFile;
}

std::string TFilterBinding::UnloadedMessage(const std::string& libraryName) {
  return libraryName + " をアンロードしました。";
}

bool IsLoopbackAddress(const std::string& dottedAddr) {
  uint32_t addr = 0;
  if (!ParseDottedAddr(dottedAddr, addr))
    return false;
  // Network order: the first octet is the lowest byte in memory.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&addr);
  return bytes[0] == 127;
}

TFilterBinding::TFilterBinding(const std::string& libraryPath, const std::string& clientFilter,
                               const std::string& adminFilter, const TLogSink& log) {
  // A configured filter starts as unbound and becomes bound only once its function is found, so a
  // failed load below leaves it refusing.
  if (!clientFilter.empty())
    clientState_ = fsUnbound;
  if (!adminFilter.empty())
    adminState_ = fsUnbound;
  if (clientFilter.empty() && adminFilter.empty())
    return;
  const std::string name = BaseName(libraryPath);
  // RTLD_NOW resolves the library's function references here, so a missing one fails the load
  // instead of a later filter call.
  library_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    log(name + " をロードできません。", lvError);
    return;
  }
  log(name + " をロードしました。", lvTrace);
  auto bind = [&](const std::string& func, const char* label, TClientFilter& out, TState& state) {
    if (func.empty())
      return;
    void* sym = OwnExport(library_, func);
    if (sym != nullptr) {
      auto f = reinterpret_cast<TClientFilterFunc>(sym);
      // Only the bare function address is captured, so the wrapper may be called only while
      // library_ stays loaded.
      out = [f](const std::string& serverAddr, int32_t serverPort, const std::string& clientAddr,
                int32_t clientPort) {
        return f(serverAddr.c_str(), serverPort, clientAddr.c_str(), clientPort) != 0;
      };
      state = fsBound;
      log(std::string(label) + ": " + func + " 関数を使います。", lvTrace);
    } else {
      log(name + " に " + func + " 関数はありません。", lvError);
    }
  };
  bind(clientFilter, "ClientFilter", clientFunc_, clientState_);
  bind(adminFilter, "AdminFilter", adminFunc_, adminState_);
  // One function found is enough to keep the library; the other filter then refuses. With neither
  // found, nothing points into it, and the states stay unbound after the unload.
  if (clientFunc_ == nullptr && adminFunc_ == nullptr) {
    dlclose(library_);
    library_ = nullptr;
    log(UnloadedMessage(name), lvTrace);
  }
}

// The states are declared before the functions and so are initialised first, while the parameters
// still hold their filters; the moves come after.
TFilterBinding::TFilterBinding(TClientFilter clientFilter, TClientFilter adminFilter)
    : clientState_(clientFilter ? fsBound : fsNone),
      adminState_(adminFilter ? fsBound : fsNone),
      clientFunc_(std::move(clientFilter)),
      adminFunc_(std::move(adminFilter)) {}

// The wrappers are destroyed after this body has unloaded the library; they hold plain addresses,
// so that runs none of its code.
TFilterBinding::~TFilterBinding() {
  if (library_ != nullptr)
    dlclose(library_);
}

bool TFilterBinding::AdmitClient(const std::string& serverAddr, int32_t serverPort,
                                 const std::string& clientAddr, int32_t clientPort) const {
  switch (clientState_) {
    case fsNone:
      return true;
    case fsBound:
      return clientFunc_(serverAddr, serverPort, clientAddr, clientPort);
    default:
      return false;
  }
}

bool TFilterBinding::IsAdministrator(const std::string& serverAddr, int32_t serverPort,
                                     const std::string& clientAddr, int32_t clientPort) const {
  switch (adminState_) {
    case fsNone:
      // Without a configured filter the administrator commands stay on this machine.
      return IsLoopbackAddress(clientAddr);
    case fsBound:
      return adminFunc_(serverAddr, serverPort, clientAddr, clientPort);
    default:
      return false;
  }
}

}  // namespace rv
