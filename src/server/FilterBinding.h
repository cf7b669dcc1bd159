#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rv {

// The binding of the TCP dispatcher's client and administrator filters to the functions of the
// filter library, which the server loads by file name and whose functions it looks up by the
// names the settings give.

// The filter library's file; it is looked for in the program's directory.
inline constexpr char kFilterLibraryFile[] = "vanefilt.so";
std::string DefaultFilterLibraryPath();

// int32_t name(const char* ServerAddr, int32_t ServerPort, const char* ClientAddr,
//              int32_t ClientPort); non-zero = yes.
using TClientFilterFunc = int32_t (*)(const char*, int32_t, const char*, int32_t);

// A filter as the dispatcher calls it: (server address, server port, client address, client
// port) -> yes or no.
using TClientFilter = std::function<bool(const std::string&, int32_t, const std::string&, int32_t)>;

// The filter library and the two functions bound from it for one TCP dispatcher. Shared by the
// dispatcher and its clients; the library is unloaded when the last holder lets go, so a client
// that ends late never calls into an unloaded library. Immutable after binding; any thread.
class TFilterBinding {
 public:
  enum TState : uint8_t {
    fsNone,     // the setting is empty
    fsBound,    // a function is bound
    fsUnbound,  // configured, but the library or the function is missing: refuses
  };
  using TLogSink = std::function<void(const std::string& message, int level)>;

  // Loads `libraryPath` (when either name is not empty) and looks both names up, logging as the
  // server does ("vanefilt.so をロードしました。" ...); the lines name the library by the file
  // name of `libraryPath`.
  TFilterBinding(const std::string& libraryPath, const std::string& clientFilter,
                 const std::string& adminFilter, const TLogSink& log);
  // Filters given as functions, with no library: an empty one stands for an empty setting.
  TFilterBinding(TClientFilter clientFilter, TClientFilter adminFilter);
  ~TFilterBinding();
  TFilterBinding(const TFilterBinding&) = delete;
  TFilterBinding& operator=(const TFilterBinding&) = delete;

  // Whether a client may connect: everyone when no client filter is configured. A filter may take
  // long (host names to resolve): never call it where others wait.
  bool AdmitClient(const std::string& serverAddr, int32_t serverPort, const std::string& clientAddr,
                   int32_t clientPort) const;
  // Whether a client has administrator rights. Without an admin filter only clients connected
  // from a loopback address (127.0.0.0/8) have them.
  bool IsAdministrator(const std::string& serverAddr, int32_t serverPort,
                       const std::string& clientAddr, int32_t clientPort) const;

  TState ClientState() const { return clientState_; }
  TState AdminState() const { return adminState_; }
  bool LibraryLoaded() const { return library_ != nullptr; }

  // "vanefilt.so をアンロードしました。" for the library's file name.
  static std::string UnloadedMessage(const std::string& libraryName = kFilterLibraryFile);

 private:
  void* library_ = nullptr;
  TState clientState_ = fsNone;
  TState adminState_ = fsNone;
  TClientFilter clientFunc_;
  TClientFilter adminFunc_;
};

// Whether a dotted address is in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& dottedAddr);

}  // namespace rv
