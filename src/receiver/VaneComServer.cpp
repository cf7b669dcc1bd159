/*
 * Keeps the library's log and class factories in one static object, built at load and destroyed at
 * unload, and answers the exported entry points from it. The rest serves the receiver objects:
 * writing their log lines and putting off their deletion while an event handler is running.
 */
#include "receiver/VaneComServer.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/ProgramDir.h"
#include "receiver/MulticastReceiverImpl.h"
#include "receiver/NumberDataImpl.h"
#include "receiver/NumberReceiverTLB.h"
#include "receiver/TcpReceiverImpl.h"

namespace rv {
namespace {

// What exists while the library is loaded: the log and the three class factories.
struct TComServer {
  TComServer()
      : Log(ProgramDir(), true, "vanecom.log"),
        TcpReceiverFactory(CLSID_TcpReceiver, [] { return new TTcpReceiver; }),
        MulticastReceiverFactory(CLSID_MulticastReceiver, [] { return new TMulticastReceiver; }),
        NumberDataFactory(CLSID_NumberData, [] { return new TNumberData; }) {
    AxAnnounceTypeLib(&NumberReceiverTypeLib);
  }
  ~TComServer() { AxWithdrawTypeLib(&NumberReceiverTypeLib); }

  std::vector<automation::TClassFactory*> Factories() {
    return {&MulticastReceiverFactory, &NumberDataFactory, &TcpReceiverFactory};
  }

  TFileLogger Log;
  std::atomic<bool> LogWriting{false};
  automation::TClassFactory TcpReceiverFactory;
  automation::TClassFactory MulticastReceiverFactory;
  automation::TClassFactory NumberDataFactory;
};

TComServer g_server;

// The absolute path of this library, as it was loaded.
std::string OwnPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&OwnPath), &info) || !info.dli_fname)
    return {};
  char resolved[PATH_MAX];
  // A relative path would depend on the working directory of the process that loaded the library,
  // so the absolute one is used; failure gives an empty string.
  if (!realpath(info.dli_fname, resolved))
    return {};
  return resolved;
}

}  // namespace

bool ComLogging() {
  // Relaxed order is enough: the flag is read from several threads but publishes no other data.
  return g_server.LogWriting.load(std::memory_order_relaxed);
}

void ComLog(uint32_t identity, TLogLevel, const std::string& text) {
  if (!ComLogging())
    return;
  char id[16];
  std::snprintf(id, sizeof id, "%08X", identity);
  g_server.Log.WriteLine("[$" + std::string(id) + "] " + text);
}

void TComReceiver::LogFailure(const std::string& text) {
  ComLog(Identity(), lvError, text);
}

void TComReceiver::Destroy() {
  // A depth above 0 means a handler of this object is on the stack. The deletion is then only
  // noted, and InHandler posts it when the depth returns to 0.
  if (FHandlerDepth > 0)
    FDestroyPending = true;
  else
    delete this;
}

void TComReceiver::DestroyLater() {
  // Deleting at once would destroy the component while its code that called the handler is still
  // on the stack; the post lets that code return first.
  TMessageQueue::Current()->Post([this] { delete this; });
}

}  // namespace rv

#define RV_EXPORT extern "C" __attribute__((visibility("default")))

RV_EXPORT HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out) {
  return rv::automation::GetClassObject(rv::g_server.Factories(), clsid, iid, out);
}

RV_EXPORT HRESULT DllCanUnloadNow(void) {
  return rv::automation::CanUnloadNow();
}

RV_EXPORT HRESULT DllRegisterServer(void) {
  const std::string path = rv::OwnPath();
  // Without a path nothing is registered, since the registration would have no library to point
  // to.
  if (path.empty())
    return SELFREG_E_CLASS;
  return AxRegisterServer(&rv::NumberReceiverTypeLib, path.c_str());
}

RV_EXPORT HRESULT DllUnregisterServer(void) {
  return AxUnregisterServer(&rv::NumberReceiverTypeLib);
}
