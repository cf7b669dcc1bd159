#pragma once

// Building blocks for automation servers written in C++: a dispatch object driven by its type
// description, single-sink connection points, class factories and the library's count of live
// objects. Linked statically into each server library, so every library counts its own
// objects (DllCanUnloadNow) and the runtime's binary interface stays the only thing shared.
//
// Threads: apartment model. An object is created, called and released on one thread; the
// module count may be touched from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "automation/Automation.h"

namespace rv::automation {

// Live objects, held class factories and server locks of this library.
void ModuleLock();
void ModuleUnlock();
long ModuleLockCount();

// The arguments of one call, already checked against the member's parameters: in parameters
// hold values of the declared types, out parameters point to the caller's storage.
class TInvokeArgs {
 public:
  explicit TInvokeArgs(std::vector<VARIANT*> args) : FArgs(std::move(args)) {}
  size_t Count() const { return FArgs.size(); }
  int16_t I2(size_t i) const { return FArgs[i]->u.iVal; }
  int32_t I4(size_t i) const { return FArgs[i]->u.lVal; }
  bool Bool(size_t i) const { return FArgs[i]->u.boolVal != VARIANT_FALSE; }
  std::string Str(size_t i) const;
  // Hands `value` (owned, moved) to out parameter i; whatever the caller's storage held is
  // released first.
  void SetOut(size_t i, VARIANT value);

 private:
  std::vector<VARIANT*> FArgs;
};

// Variants built from values (texts copied; the interface reference handed over).
VARIANT MakeI2(int16_t v);
VARIANT MakeI4(int32_t v);
VARIANT MakeBool(bool v);
VARIANT MakeString(const std::string& v);
VARIANT MakeDispatch(IDispatch* owned);

class TAutoObject;

// One event interface of an object with at most one connected sink.
class TConnectionPoint {
 public:
  TConnectionPoint(TAutoObject& owner, const IID& iid);
  ~TConnectionPoint();
  TConnectionPoint(const TConnectionPoint&) = delete;
  TConnectionPoint& operator=(const TConnectionPoint&) = delete;

  const IID& Iid() const { return FIid; }
  bool Connected() const { return FSink != nullptr; }
  IConnectionPoint* Interface() { return reinterpret_cast<IConnectionPoint*>(&FView); }
  // Calls the sink's event `id` with `args` in parameter order (the variants stay the
  // caller's). S_FALSE without a sink; otherwise the sink's answer. The sink may disconnect
  // itself or release the object during the call.
  HRESULT Fire(DISPID id, std::vector<VARIANT>& args);

  HRESULT Advise(IUnknown* sink, uint32_t* cookie);
  HRESULT Unadvise(uint32_t cookie);

 private:
  struct TView {
    const IConnectionPointVtbl* Vtbl;
    TConnectionPoint* Self;
  };
  friend struct TConnectionPointVtbl;
  TView FView;
  TAutoObject& FOwner;
  IID FIid;
  IDispatch* FSink = nullptr;
  uint32_t FCookie = 0;
  uint32_t FLastCookie = 0;
};

// A reference-counted object with one dispatch interface described by `iface` in `lib`.
// Invoke finds the member by DISPID and invocation kind, checks the argument count, converts
// each argument to its parameter's type (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW with the
// argument's index) and calls InvokeMember. Created with one reference.
class TAutoObject {
 public:
  TAutoObject(const AxTypeLibDesc& lib, const AxTypeDesc& iface);
  virtual ~TAutoObject();
  TAutoObject(const TAutoObject&) = delete;
  TAutoObject& operator=(const TAutoObject&) = delete;

  uint32_t AddRef();
  uint32_t Release();
  virtual HRESULT QueryInterface(const IID* iid, void** out);

  IDispatch* Dispatch() { return reinterpret_cast<IDispatch*>(&FDispatchView); }
  const AxTypeDesc& Type() const { return FType; }
  const AxTypeLibDesc& Lib() const { return FLib; }
  // The identity written in log lines.
  uint32_t Identity() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }

  // The implementation of IDispatch.
  HRESULT GetIDsOfNames(const char** names, uint32_t count, DISPID* ids);
  HRESULT Invoke(DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, uint32_t* argErr);
  HRESULT GetTypeInfo(uint32_t index, IAxTypeInfo** out);

 protected:
  // One call of `member` with checked arguments. `result` is the caller's (already empty)
  // result variant, never null. Fills excepInfo through Raise for a failure with a message.
  virtual HRESULT InvokeMember(const AxMemberDesc& member, TInvokeArgs& args, VARIANT& result,
                               EXCEPINFO* excepInfo) = 0;
  // An event interface this object raises; enables IConnectionPointContainer.
  void AddConnectionPoint(TConnectionPoint* point) { FPoints.push_back(point); }
  // DISP_E_EXCEPTION with `description` and `source` in excepInfo (when given).
  static HRESULT Raise(EXCEPINFO* excepInfo, const std::string& source,
                       const std::string& description, HRESULT scode = E_FAIL);
  // Runs when the last reference goes. An object whose last reference may go while code of its
  // own is still on the stack (an event handler of a component it owns) defers the deletion.
  virtual void Destroy() { delete this; }

 private:
  struct TDispatchView {
    const IDispatchVtbl* Vtbl;
    TAutoObject* Self;
  };
  struct TContainerView {
    const IConnectionPointContainerVtbl* Vtbl;
    TAutoObject* Self;
  };
  friend struct TAutoObjectVtbls;
  HRESULT FindConnectionPoint(const IID* iid, IConnectionPoint** out);

  std::atomic<uint32_t> FRefCount{1};
  const AxTypeLibDesc& FLib;
  const AxTypeDesc& FType;
  TDispatchView FDispatchView;
  TContainerView FContainerView;
  std::vector<TConnectionPoint*> FPoints;
};

// The class factory of one creatable class; lives as long as the library.
class TClassFactory {
 public:
  using TCreate = std::function<TAutoObject*()>;
  TClassFactory(const CLSID& clsid, TCreate create);
  const CLSID& Clsid() const { return FClsid; }
  IClassFactory* Interface() { return reinterpret_cast<IClassFactory*>(&FView); }
  HRESULT CreateInstance(IUnknown* outer, const IID* iid, void** out);

  struct TView {  // what IClassFactory* points to
    const IClassFactoryVtbl* Vtbl;
    TClassFactory* Self;
  };

 private:
  TView FView;
  CLSID FClsid;
  TCreate FCreate;
};

// DllGetClassObject over a set of factories.
HRESULT GetClassObject(const std::vector<TClassFactory*>& factories, const CLSID* clsid,
                       const IID* iid, void** out);

// DllCanUnloadNow: S_OK when nothing of this library is held.
HRESULT CanUnloadNow();

// Owns one reference of an interface (released when it goes).
template <class T>
class TRef {
 public:
  TRef() = default;
  explicit TRef(T* p) : FPtr(p) {}  // takes over a reference
  ~TRef() { Reset(); }
  TRef(const TRef&) = delete;
  TRef& operator=(const TRef&) = delete;
  TRef(TRef&& other) noexcept : FPtr(other.FPtr) { other.FPtr = nullptr; }
  T* Get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  T** Out() {
    Reset();
    return &FPtr;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  void Reset() {
    if (FPtr)
      FPtr->lpVtbl->Release(FPtr);
    FPtr = nullptr;
  }
  T* Detach() {
    T* p = FPtr;
    FPtr = nullptr;
    return p;
  }

 private:
  T* FPtr = nullptr;
};

}  // namespace rv::automation
