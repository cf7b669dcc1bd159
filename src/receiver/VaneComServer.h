#pragma once

// vanecom.so as a whole: its process-wide log, its class factories and what its two receiver
// objects share. The four entry points (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer) are the only symbols the library exports.

#include <cstdint>
#include <exception>
#include <string>

#include "automation/AutoServer.h"
#include "common/Logger.h"

namespace rv {

// The library's log "vanecom.log" in the program's directory, created when the library is
// loaded with writing switched off; the library never switches it on, so in normal use no
// file is written. Lines are "[$<identity as eight hex digits>] <text>". Any thread; callers
// that build a text for it check ComLogging() first.
bool ComLogging();
void ComLog(uint32_t identity, TLogLevel level, const std::string& text);

// What TTcpReceiver and TMulticastReceiver share: LastError with the pattern of every member
// that calls into the component, and a destruction that waits for the component's handlers.
//
// Apartment thread only.
class TComReceiver : public automation::TAutoObject {
 public:
  using TAutoObject::TAutoObject;

 protected:
  // LastError becomes 0; `call` runs. A failure sets LastError to the component's code (E is
  // its exception class) or to 999 for any other exception and writes the error line: the
  // component's failure as `componentText` + "(code): message", any other as `otherText` +
  // message. Returns true on success; `failure` (if given) receives the message.
  template <class E, class F>
  bool CallComponent(const char* componentText, const char* otherText, F&& call,
                     std::string* failure = nullptr) {
    FLastError = 0;
    try {
      call();
      return true;
    } catch (const E& e) {
      FLastError = e.ErrorCode;
      LogFailure(std::string(componentText) + "(" + std::to_string(e.ErrorCode) + "): " + e.what());
      if (failure)
        *failure = e.what();
    } catch (const std::exception& e) {
      FLastError = 999;
      LogFailure(std::string(otherText) + e.what());
      if (failure)
        *failure = e.what();
    }
    return false;
  }

  // Runs a component event handler. A client that releases the object from inside the event
  // has it destroyed after the component's code has returned, at the thread's next pump.
  template <class F>
  void InHandler(F&& handler) {
    ++FHandlerDepth;
    handler();
    if (--FHandlerDepth == 0 && FDestroyPending)
      DestroyLater();
  }

  void Destroy() override;

  int32_t FLastError = 0;

 private:
  void LogFailure(const std::string& text);
  void DestroyLater();
  int FHandlerDepth = 0;
  bool FDestroyPending = false;
};

}  // namespace rv
