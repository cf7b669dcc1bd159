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
  // released first (the dual tables clear their out storage before the call).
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
  // `dualTable` (a dual table, see below) makes the interface dual; without it the object
  // answers through the plain dispatch table only.
  TAutoObject(const AxTypeLibDesc& lib, const AxTypeDesc& iface, const void* dualTable = nullptr);
  virtual ~TAutoObject();
  TAutoObject(const TAutoObject&) = delete;
  TAutoObject& operator=(const TAutoObject&) = delete;

  uint32_t AddRef();
  uint32_t Release();
  virtual HRESULT QueryInterface(const IID* iid, void** out);

  IDispatch* Dispatch() { return reinterpret_cast<IDispatch*>(&FDispatchView); }
  // The object behind its dispatch (or dual) interface pointer.
  static TAutoObject* FromDispatch(void* iface) { return static_cast<TDispatchView*>(iface)->Self; }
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
    const void* Vtbl;  // an IDispatchVtbl, or a dual table that begins with one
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

// ---- dual interfaces ----
// A dual interface's table holds the seven dispatch operations and then one slot per member in
// the order of the type description (a property's getter before its setter), so that C and C++
// controllers call members directly. The table is a constant of the interface's own table type
// (declared for controllers in a C header), so the compiler checks every slot's parameters:
//
//   const ITcpReceiverVtbl Table = {RV_DUAL_DISPATCH_OPERATIONS(ITcpReceiver),
//                                   &DualSlot<ITcpReceiver, 1, DISPATCH_PROPERTYGET>, ...};
//
// A slot packs its parameters into variants and goes through Invoke, so both routes run the
// same code: in parameters by value, out parameters by reference (never read: a text or
// interface found there is not freed), and the result (the last parameter of a member that has
// one) receives the member's value. A failure with a message returns the status the message
// carries and leaves the message as the thread's error information (AxGetErrorInfo).

VARIANT DualArg(int16_t v);  // also an automation Boolean
VARIANT DualArg(int32_t v);
VARIANT DualArg(AxString v);    // borrowed
VARIANT DualArg(IDispatch* v);  // borrowed
VARIANT DualArg(void* p);       // an out parameter or the result: typed from the description
HRESULT InvokeDual(TAutoObject& object, DISPID id, uint16_t flags, std::vector<VARIANT> args);

template <class T>
VARIANT DualArg(T* p) {
  return DualArg(static_cast<void*>(p));
}

// The dispatch operations of a dual table whose interface type is I.
template <class I>
struct TDualDispatch {
  static TAutoObject& Of(I* self) { return *TAutoObject::FromDispatch(self); }
  static HRESULT QueryInterface(I* self, const IID* iid, void** out) {
    return Of(self).QueryInterface(iid, out);
  }
  static uint32_t AddRef(I* self) { return Of(self).AddRef(); }
  static uint32_t Release(I* self) { return Of(self).Release(); }
  static HRESULT GetTypeInfoCount(I*, uint32_t* count) {
    if (!count)
      return E_POINTER;
    *count = 1;
    return S_OK;
  }
  static HRESULT GetTypeInfo(I* self, uint32_t index, uint32_t, IAxTypeInfo** out) {
    return Of(self).GetTypeInfo(index, out);
  }
  static HRESULT GetIDsOfNames(I* self, const IID*, const char** names, uint32_t count, uint32_t,
                               DISPID* ids) {
    return Of(self).GetIDsOfNames(names, count, ids);
  }
  static HRESULT Invoke(I* self, DISPID id, const IID*, uint32_t, uint16_t flags,
                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                        uint32_t* argErr) {
    return Of(self).Invoke(id, flags, params, result, excepInfo, argErr);
  }
};

#define RV_DUAL_DISPATCH_OPERATIONS(I)                                                          \
  &rv::automation::TDualDispatch<I>::QueryInterface, &rv::automation::TDualDispatch<I>::AddRef, \
      &rv::automation::TDualDispatch<I>::Release,                                               \
      &rv::automation::TDualDispatch<I>::GetTypeInfoCount,                                      \
      &rv::automation::TDualDispatch<I>::GetTypeInfo,                                           \
      &rv::automation::TDualDispatch<I>::GetIDsOfNames, &rv::automation::TDualDispatch<I>::Invoke

// The slot of member `Id` invoked as `Flags` (DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT or
// DISPATCH_METHOD); its parameters A are those of the table's slot.
template <class I, DISPID Id, uint16_t Flags, class... A>
HRESULT DualSlot(I* self, A... a) {
  return InvokeDual(*TAutoObject::FromDispatch(self), Id, Flags, {DualArg(a)...});
}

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
