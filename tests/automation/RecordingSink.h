#pragma once

// An event sink for tests: answers IUnknown, IDispatch and one event interface, and keeps
// every call's DISPID and a copy of its first argument (an interface reference held). OnCall,
// when set, runs after each call is recorded (a client's handler).

#include <functional>
#include <vector>

#include "automation/Automation.h"

namespace rv::test {

struct TRecordingSink {
  explicit TRecordingSink(const IID& events = IID_IDispatch) : Events(events) {}
  ~TRecordingSink() {
    for (VARIANT& v : FirstArgs)
      AxVariantClear(&v);
  }
  TRecordingSink(const TRecordingSink&) = delete;
  TRecordingSink& operator=(const TRecordingSink&) = delete;

  IUnknown* Unknown() { return reinterpret_cast<IUnknown*>(&Iface); }

  IDispatch Iface{&Vtbl};  // first member: the object's address is the interface's
  IID Events;
  uint32_t Refs = 1;
  std::vector<DISPID> Calls;
  std::vector<VARIANT> FirstArgs;  // VT_EMPTY for a call without arguments
  std::function<void(DISPID)> OnCall;

 private:
  static TRecordingSink* Of(IDispatch* p) { return reinterpret_cast<TRecordingSink*>(p); }
  static const IDispatchVtbl Vtbl;
};

inline const IDispatchVtbl TRecordingSink::Vtbl = {
    [](IDispatch* self, const IID* iid, void** out) -> HRESULT {
      if (AxGuidEqual(iid, &IID_IUnknown) || AxGuidEqual(iid, &IID_IDispatch) ||
          AxGuidEqual(iid, &Of(self)->Events)) {
        *out = self;
        ++Of(self)->Refs;
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    },
    [](IDispatch* self) { return ++Of(self)->Refs; },
    [](IDispatch* self) { return --Of(self)->Refs; },
    [](IDispatch*, uint32_t*) { return E_NOTIMPL; },
    [](IDispatch*, uint32_t, uint32_t, IAxTypeInfo**) { return E_NOTIMPL; },
    [](IDispatch*, const IID*, const char**, uint32_t, uint32_t, DISPID*) { return E_NOTIMPL; },
    [](IDispatch* self, DISPID id, const IID*, uint32_t, uint16_t, DISPPARAMS* p, VARIANT*,
       EXCEPINFO*, uint32_t*) -> HRESULT {
      Of(self)->Calls.push_back(id);
      VARIANT first;
      AxVariantInit(&first);
      if (p && p->cArgs > 0)
        AxVariantCopy(&first, &p->rgvarg[0]);
      Of(self)->FirstArgs.push_back(first);
      if (Of(self)->OnCall)
        Of(self)->OnCall(id);
      return S_OK;
    },
};

}  // namespace rv::test
