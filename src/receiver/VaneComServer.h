#pragma once

// vanecom.so as a whole: its process-wide log, its class factories and what its two receiver
// objects share. The four entry points (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer) are the only symbols the library exports.

#include <cstdint>
#include <exception>
#include <memory>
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
      FLastError = e.ErrorCode();
      LogFailure(std::string(componentText) + "(" + std::to_string(e.ErrorCode()) +
                 "): " + e.Message());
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
  // has it destroyed after the component's code has returned, at the thread's next pump; the
  // component's events already queued behind that one find it released and raise nothing (a
  // second event would otherwise reach a sink still connected, or post the deletion twice).
  template <class F>
  void InHandler(F&& handler) {
    if (FDestroyPending)
      return;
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

// A receiver object over one component of class TComponent, which raises EComponent: the
// members both receivers have (Active, BindAddr, BindPort, LastError, Open, Close). Failures of
// Open and of the setters are logged with `componentPrefix` ("ITcpNumberReceiver."), of Close
// and of other exceptions in setters with `objectPrefix` ("ITcpReceiver.").
template <class TComponent, class EComponent>
class TComReceiverOf : public TComReceiver {
 protected:
  TComReceiverOf(const AxTypeLibDesc& lib, const AxTypeDesc& iface, const void* dualTable,
                 const char* componentPrefix, const char* objectPrefix)
      : TComReceiver(lib, iface, dualTable),
        FComponentPrefix(componentPrefix),
        FObjectPrefix(objectPrefix) {}

  bool Open() {
    const std::string text = FComponentPrefix + "Open エラー";
    return CallComponent<EComponent>(text.c_str(), (text + ": ").c_str(),
                                     [&] { FReceiver->Open(); });
  }
  void Close() {
    const std::string text = FObjectPrefix + "Close エラー";
    CallComponent<EComponent>(text.c_str(), (text + ": ").c_str(), [&] { FReceiver->Close(); });
  }
  // A setter: "<component prefix><property> 設定エラー(code): message" for the component's
  // failure, "<object prefix><property> 設定エラー: message" for any other.
  template <class F>
  void Set(const char* property, F&& set) {
    const std::string tail = std::string(property) + " 設定エラー";
    CallComponent<EComponent>((FComponentPrefix + tail).c_str(),
                              (FObjectPrefix + tail + ": ").c_str(), set);
  }

  // The shared members, by name; false for any other member.
  bool InvokeShared(const AxMemberDesc& member, automation::TInvokeArgs& args, VARIANT& result) {
    using namespace automation;
    const std::string name = member.Name;
    const bool put = member.InvokeKind == INVOKE_PROPERTYPUT;
    TComponent& r = *FReceiver;
    if (name == "Active") {
      // Setting the state the component is already in does nothing.
      if (!put)
        result = MakeBool(r.Active());
      else if (args.Bool(0) != r.Active() && args.Bool(0))
        Open();
      else if (args.Bool(0) != r.Active())
        Close();
    } else if (name == "BindAddr") {
      if (put)
        Set("BindAddr", [&] { r.SetBindAddr(args.Str(0)); });
      else
        result = MakeString(r.BindAddr());
    } else if (name == "BindPort") {
      // 16-bit signed on the interface: ports above 32767 read negative, and a negative value
      // written is taken as its unsigned 16-bit value.
      if (put)
        Set("BindPort", [&] { r.SetBindPort(static_cast<uint16_t>(args.I2(0))); });
      else
        result = MakeI2(static_cast<int16_t>(r.BindPort()));
    } else if (name == "LastError") {
      result = MakeI4(FLastError);
    } else if (name == "Open") {
      result = MakeBool(Open());
    } else if (name == "Close") {
      Close();
    } else {
      return false;
    }
    return true;
  }

  std::unique_ptr<TComponent> FReceiver;

 private:
  const std::string FComponentPrefix;
  const std::string FObjectPrefix;
};

}  // namespace rv
