/*
 * Serves C++ objects to automation clients through hand-built COM interface tables. A client gets
 * a class factory, creates an object and calls it by DISPID; Invoke finds the member in the type
 * description, converts the arguments and hands them to the object's InvokeMember. Calls through a
 * dual interface are packed into variants by DualArg and go through InvokeDual to the same Invoke,
 * so both routes share one set of checks. Events go the other way, from Fire to the sink given to
 * Advise. Objects, type infos and held factories all count in one module lock counter, which
 * decides whether the library may unload.
 */
#include "automation/AutoServer.h"

#include <strings.h>

#include <cstring>
#include <exception>

namespace rv::automation {
namespace {

// Counts live objects, live type infos, references to factories and server locks together. An
// increment without its matching decrement keeps CanUnloadNow at S_FALSE for good.
std::atomic<long> g_moduleLocks{0};

// The value a variant carries, looking through references.
const VARIANT* Deref(const VARIANT* v, VARIANT& scratch) {
  // Looks through one level only. If the inner variant is itself a reference it is returned as it
  // is, and Coerce then answers a type mismatch.
  if (v->vt == (VT_BYREF | VT_VARIANT))
    return v->u.pvarVal ? v->u.pvarVal : v;
  if (!(v->vt & VT_BYREF))
    return v;
  // The referenced value is copied into the caller's scratch variant, so the returned pointer is
  // good only while both scratch and the original argument live. Scratch must not be cleared, as a
  // text or interface in it still belongs to the argument.
  AxVariantInit(&scratch);
  scratch.vt = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
  // A null reference comes back unchanged, still marked VT_BYREF. No case in Coerce matches that
  // type, so it ends as a type mismatch and the null is not read.
  if (!v->u.byref)
    return v;
  switch (scratch.vt) {
    case VT_I2:
      scratch.u.iVal = *v->u.piVal;
      break;
    case VT_I4:
      scratch.u.lVal = *v->u.plVal;
      break;
    case VT_BOOL:
      scratch.u.boolVal = *v->u.pboolVal;
      break;
    case VT_BSTR:
      scratch.u.bstrVal = *v->u.pbstrVal;
      break;  // borrowed, not owned
    case VT_DISPATCH:
      scratch.u.pdispVal = *v->u.ppdispVal;
      break;
    default:
      return v;
  }
  return &scratch;
}

// Converts an in argument to `type` into `out` (which then owns what it holds).
HRESULT Coerce(const VARIANT* arg, VARTYPE type, VARIANT& out) {
  VARIANT scratch;
  const VARIANT* v = Deref(arg, scratch);
  // Set to empty before any check, so that after a failure the caller can still clear `out` like
  // the others.
  AxVariantInit(&out);
  // Integers and booleans meet in one 32-bit number, from which the numeric targets are made.
  // Texts are not parsed: "5" for a VT_I2 parameter is a type mismatch.
  int32_t number = 0;
  bool isNumber = true;
  switch (v->vt) {
    case VT_I2:
      number = v->u.iVal;
      break;
    case VT_I4:
      number = v->u.lVal;
      break;
    case VT_BOOL:
      // A true boolean is VARIANT_TRUE, which is -1, so it reaches a numeric parameter as -1 and
      // not as 1.
      number = v->u.boolVal;
      break;
    default:
      isNumber = false;
  }
  switch (type) {
    case VT_I2:
      if (!isNumber)
        return DISP_E_TYPEMISMATCH;
      // Refuses instead of cutting off high bits: 40000 in a VT_I4 is above 32767 and gives
      // DISP_E_OVERFLOW.
      if (number < INT16_MIN || number > INT16_MAX)
        return DISP_E_OVERFLOW;
      out = MakeI2(static_cast<int16_t>(number));
      return S_OK;
    case VT_I4:
      if (!isNumber)
        return DISP_E_TYPEMISMATCH;
      out = MakeI4(number);
      return S_OK;
    case VT_BOOL:
      if (!isNumber)
        return DISP_E_TYPEMISMATCH;
      out = MakeBool(number != 0);
      return S_OK;
    case VT_BSTR:
      if (v->vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
      out.vt = VT_BSTR;
      // Copies by stored length, so a text with zero characters inside stays whole. The copy is
      // needed because Invoke clears its converted arguments while the caller keeps its own text.
      out.u.bstrVal = AxAllocStringLen(v->u.bstrVal, AxStringLen(v->u.bstrVal));
      return S_OK;
    case VT_DISPATCH:
      if (v->vt != VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
      out.vt = VT_DISPATCH;
      // Takes a reference of its own, which clearing `out` gives back. A null interface is
      // accepted and passed on as null.
      out.u.pdispVal = v->u.pdispVal;
      if (out.u.pdispVal)
        out.u.pdispVal->lpVtbl->AddRef(out.u.pdispVal);
      return S_OK;
    default:
      return DISP_E_BADVARTYPE;
  }
}

bool IsRetval(const AxParamDesc& p) {
  return (p.Flags & PARAMFLAG_FRETVAL) != 0;
}

}  // namespace

void ModuleLock() {
  g_moduleLocks.fetch_add(1);
}
void ModuleUnlock() {
  g_moduleLocks.fetch_sub(1);
}
long ModuleLockCount() {
  return g_moduleLocks.load();
}

// S_FALSE is a success code too, so a caller has to compare with S_OK and not just test for
// failure.
HRESULT CanUnloadNow() {
  return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

// ---- variants ----

VARIANT MakeI2(int16_t v) {
  VARIANT r;
  AxVariantInit(&r);
  r.vt = VT_I2;
  r.u.iVal = v;
  return r;
}
VARIANT MakeI4(int32_t v) {
  VARIANT r;
  AxVariantInit(&r);
  r.vt = VT_I4;
  r.u.lVal = v;
  return r;
}
VARIANT MakeBool(bool v) {
  VARIANT r;
  AxVariantInit(&r);
  r.vt = VT_BOOL;
  // Automation's true has all bits set (-1), so storing a C++ true as 1 would fail a comparison
  // with VARIANT_TRUE.
  r.u.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
// The variant owns a fresh copy of the text and must be cleared or handed over, for example to
// SetOut.
VARIANT MakeString(const std::string& v) {
  VARIANT r;
  AxVariantInit(&r);
  r.vt = VT_BSTR;
  r.u.bstrVal = AxAllocStringLen(v.data(), static_cast<uint32_t>(v.size()));
  return r;
}
// Takes over the caller's reference without an AddRef; clearing the variant releases it.
VARIANT MakeDispatch(IDispatch* owned) {
  VARIANT r;
  AxVariantInit(&r);
  r.vt = VT_DISPATCH;
  r.u.pdispVal = owned;
  return r;
}

// Valid for an in text argument only, which Invoke has already converted to VT_BSTR. For an out
// argument the same union slot holds a pointer to storage, not a text. A null text reads as an
// empty string.
std::string TInvokeArgs::Str(size_t i) const {
  AxString s = FArgs[i]->u.bstrVal;
  return s ? std::string(s, AxStringLen(s)) : std::string();
}

// Takes ownership of `value` whichever way it goes: texts and interfaces move into the target, and
// other values are copied and then cleared. No conversion is done for a typed target, so `value`
// must already have the parameter's type. Invoke has checked that the target's pointer is not
// null.
void TInvokeArgs::SetOut(size_t i, VARIANT value) {
  VARIANT* target = FArgs[i];
  if (target->vt == (VT_BYREF | VT_VARIANT)) {
    // The old content is released first, so the caller's variant must hold a valid value or be
    // empty on entry. This target takes a value of any type, type tag included.
    AxVariantClear(target->u.pvarVal);
    *target->u.pvarVal = value;
    return;
  }
  switch (target->vt & ~VT_BYREF) {
    case VT_I2:
      *target->u.piVal = value.u.iVal;
      break;
    case VT_I4:
      *target->u.plVal = value.u.lVal;
      break;
    case VT_BOOL:
      *target->u.pboolVal = value.u.boolVal;
      break;
    case VT_BSTR:
      // The caller's old text is freed before its pointer is overwritten, so the storage must hold
      // a valid text or null. InvokeDual empties out storage beforehand for this reason.
      AxFreeString(*target->u.pbstrVal);
      *target->u.pbstrVal = value.u.bstrVal;
      return;
    case VT_DISPATCH:
      if (*target->u.ppdispVal)
        (*target->u.ppdispVal)->lpVtbl->Release(*target->u.ppdispVal);
      *target->u.ppdispVal = value.u.pdispVal;
      return;
    default:
      break;
  }
  // Reached for numbers, and for target types with no case above. It frees whatever `value` still
  // holds, so nothing leaks when it was not stored.
  AxVariantClear(&value);
}

// ---- the interface tables ----

struct TAutoObjectVtbls {
  // An interface pointer handed to a client is the address of a view, a table pointer followed by
  // Self. The cast back works only while the table pointer stays the view's first field.
  static TAutoObject* Of(IDispatch* p) {
    return reinterpret_cast<TAutoObject::TDispatchView*>(p)->Self;
  }
  static TAutoObject* Of(IConnectionPointContainer* p) {
    return reinterpret_cast<TAutoObject::TContainerView*>(p)->Self;
  }

  static const IDispatchVtbl Dispatch;
  static const IConnectionPointContainerVtbl Container;
};

const IDispatchVtbl TAutoObjectVtbls::Dispatch = {
    [](IDispatch* self, const IID* iid, void** out) { return Of(self)->QueryInterface(iid, out); },
    [](IDispatch* self) { return Of(self)->AddRef(); },
    [](IDispatch* self) { return Of(self)->Release(); },
    [](IDispatch*, uint32_t* count) -> HRESULT {
      // One type info per object, matching GetTypeInfo, which accepts index 0 alone.
      if (!count)
        return E_POINTER;
      *count = 1;
      return S_OK;
    },
    [](IDispatch* self, uint32_t index, uint32_t, IAxTypeInfo** out) {
      return Of(self)->GetTypeInfo(index, out);
    },
    [](IDispatch* self, const IID*, const char** names, uint32_t count, uint32_t, DISPID* ids) {
      return Of(self)->GetIDsOfNames(names, count, ids);
    },
    [](IDispatch* self, DISPID id, const IID*, uint32_t, uint16_t flags, DISPPARAMS* params,
       VARIANT* result, EXCEPINFO* excepInfo,
       uint32_t* argErr) { return Of(self)->Invoke(id, flags, params, result, excepInfo, argErr); },
};

const IConnectionPointContainerVtbl TAutoObjectVtbls::Container = {
    [](IConnectionPointContainer* self, const IID* iid, void** out) {
      // Both views forward to the object's own QueryInterface, so asking either for IUnknown gives
      // the same pointer. COM clients compare that pointer to tell whether two interfaces belong
      // to one object.
      return Of(self)->QueryInterface(iid, out);
    },
    [](IConnectionPointContainer* self) { return Of(self)->AddRef(); },
    [](IConnectionPointContainer* self) { return Of(self)->Release(); },
    [](IConnectionPointContainer*, void**) { return E_NOTIMPL; },
    [](IConnectionPointContainer* self, const IID* iid, IConnectionPoint** out) {
      return Of(self)->FindConnectionPoint(iid, out);
    },
};

struct TConnectionPointVtbl {
  static TConnectionPoint* Of(IConnectionPoint* p) {
    return reinterpret_cast<TConnectionPoint::TView*>(p)->Self;
  }
  static const IConnectionPointVtbl Table;
};

const IConnectionPointVtbl TConnectionPointVtbl::Table = {
    [](IConnectionPoint* self, const IID* iid, void** out) -> HRESULT {
      if (!iid || !out)
        return E_POINTER;
      // Answers just for the point itself. The owner's other interfaces are reached through the
      // container, not from here.
      if (AxGuidEqual(iid, &IID_IUnknown) || AxGuidEqual(iid, &IID_IConnectionPoint)) {
        *out = self;
        self->lpVtbl->AddRef(self);
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    },
    // A connection point lives inside its object and shares its count.
    [](IConnectionPoint* self) { return Of(self)->FOwner.AddRef(); },
    [](IConnectionPoint* self) { return Of(self)->FOwner.Release(); },
    [](IConnectionPoint* self, IID* iid) -> HRESULT {
      if (!iid)
        return E_POINTER;
      *iid = Of(self)->FIid;
      return S_OK;
    },
    [](IConnectionPoint* self, IConnectionPointContainer** out) {
      return Of(self)->FOwner.QueryInterface(&IID_IConnectionPointContainer,
                                             reinterpret_cast<void**>(out));
    },
    [](IConnectionPoint* self, IUnknown* sink, uint32_t* cookie) {
      return Of(self)->Advise(sink, cookie);
    },
    [](IConnectionPoint* self, uint32_t cookie) { return Of(self)->Unadvise(cookie); },
    [](IConnectionPoint*, void**) { return E_NOTIMPL; },
};

// ---- type information ----

namespace {

// Stands alone from the object that made it and may outlive it, as it points to the descriptions
// and not to the object. Vtbl must stay first, because the struct's address is used as the
// IAxTypeInfo pointer.
struct TTypeInfo {
  const IAxTypeInfoVtbl* Vtbl;
  std::atomic<uint32_t> RefCount{1};
  const AxTypeLibDesc* Lib;
  const AxTypeDesc* Type;
};

TTypeInfo* TypeInfoOf(IAxTypeInfo* p) {
  return reinterpret_cast<TTypeInfo*>(p);
}

const IAxTypeInfoVtbl TypeInfoVtbl = {
    [](IAxTypeInfo* self, const IID* iid, void** out) -> HRESULT {
      if (!iid || !out)
        return E_POINTER;
      if (AxGuidEqual(iid, &IID_IUnknown) || AxGuidEqual(iid, &IID_IAxTypeInfo)) {
        *out = self;
        self->lpVtbl->AddRef(self);
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    },
    [](IAxTypeInfo* self) { return TypeInfoOf(self)->RefCount.fetch_add(1) + 1; },
    [](IAxTypeInfo* self) {
      // The count left is taken from this decrement's own result. Reading RefCount again could see
      // another thread's change, or memory already freed.
      uint32_t left = TypeInfoOf(self)->RefCount.fetch_sub(1) - 1;
      if (left == 0) {
        delete TypeInfoOf(self);
        // Gives back the lock taken in GetTypeInfo.
        ModuleUnlock();
      }
      return left;
    },
    [](IAxTypeInfo* self, const AxTypeDesc** desc) -> HRESULT {
      if (!desc)
        return E_POINTER;
      *desc = TypeInfoOf(self)->Type;
      return S_OK;
    },
    [](IAxTypeInfo* self, const AxTypeLibDesc** lib) -> HRESULT {
      if (!lib)
        return E_POINTER;
      *lib = TypeInfoOf(self)->Lib;
      return S_OK;
    },
};

}  // namespace

// ---- TAutoObject ----

TAutoObject::TAutoObject(const AxTypeLibDesc& lib, const AxTypeDesc& iface, const void* dualTable)
    : FLib(lib),
      FType(iface),
      FDispatchView{dualTable ? dualTable : &TAutoObjectVtbls::Dispatch, this},
      FContainerView{&TAutoObjectVtbls::Container, this} {
  // Held until the destructor runs, so CanUnloadNow answers S_FALSE while the object lives. A dual
  // table given to the constructor replaces the plain Dispatch table, so it also serves clients
  // that ask for IDispatch.
  ModuleLock();
}

TAutoObject::~TAutoObject() {
  ModuleUnlock();
}

uint32_t TAutoObject::AddRef() {
  return FRefCount.fetch_add(1) + 1;
}

uint32_t TAutoObject::Release() {
  // Kept in a local because the object may be gone once Destroy returns.
  uint32_t left = FRefCount.fetch_sub(1) - 1;
  if (left == 0)
    Destroy();
  return left;
}

HRESULT TAutoObject::QueryInterface(const IID* iid, void** out) {
  if (!iid || !out)
    return E_POINTER;
  *out = nullptr;
  // IUnknown, IDispatch and the object's own interface share one pointer. The connection point
  // container is offered only when the object has points, so a client can tell from this answer
  // whether there are events.
  if (AxGuidEqual(iid, &IID_IUnknown) || AxGuidEqual(iid, &IID_IDispatch) ||
      AxGuidEqual(iid, &FType.Guid)) {
    *out = Dispatch();
  } else if (AxGuidEqual(iid, &IID_IConnectionPointContainer) && !FPoints.empty()) {
    *out = &FContainerView;
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT TAutoObject::FindConnectionPoint(const IID* iid, IConnectionPoint** out) {
  if (!iid || !out)
    return E_POINTER;
  *out = nullptr;
  for (TConnectionPoint* point : FPoints) {
    if (AxGuidEqual(iid, &point->Iid())) {
      *out = point->Interface();
      // The point shares the object's count, so the reference the client gets is taken on the
      // object.
      AddRef();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT TAutoObject::GetTypeInfo(uint32_t index, IAxTypeInfo** out) {
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (index != 0)
    return TYPE_E_ELEMENTNOTFOUND;
  // The type info counts as a module user of its own, as a client may keep it after releasing the
  // object.
  ModuleLock();
  *out = reinterpret_cast<IAxTypeInfo*>(new TTypeInfo{&TypeInfoVtbl, {1}, &FLib, &FType});
  return S_OK;
}

// names[0] is the member and the names after it are its parameters, all compared without regard to
// case. For a member with parameters a and b, the names {member, "b"} give {its DISPID, 1}.
HRESULT TAutoObject::GetIDsOfNames(const char** names, uint32_t count, DISPID* ids) {
  if (!names || !ids || count == 0)
    return E_INVALIDARG;
  // Set beforehand so that names without a match are left as DISPID_UNKNOWN, including when the
  // member itself is not found.
  for (uint32_t i = 0; i < count; ++i)
    ids[i] = DISPID_UNKNOWN;
  const AxMemberDesc* found = nullptr;
  for (uint32_t m = 0; m < FType.MemberCount && names[0]; ++m) {
    if (strcasecmp(FType.Members[m].Name, names[0]) == 0) {
      // The first entry with the name wins. A property's get and put entries can share a name, and
      // Invoke tells them apart later by the kind of call.
      found = &FType.Members[m];
      break;
    }
  }
  if (!found)
    return DISP_E_UNKNOWNNAME;
  ids[0] = found->MemberId;
  HRESULT hr = S_OK;
  // A parameter name answers its position.
  for (uint32_t i = 1; i < count; ++i) {
    for (uint16_t p = 0; p < found->ParamCount && names[i]; ++p)
      if (strcasecmp(found->Params[p].Name, names[i]) == 0)
        ids[i] = p;
    // The loop goes on after an unknown parameter, so the names that do match are still filled in
    // although the call as a whole fails.
    if (ids[i] == DISPID_UNKNOWN)
      hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// The return value is DISP_E_EXCEPTION in every case; the real error code travels in scode. With a
// null excepInfo the details are dropped and the caller learns only that the call failed.
HRESULT TAutoObject::Raise(EXCEPINFO* excepInfo, const std::string& source,
                           const std::string& description, HRESULT scode) {
  if (excepInfo) {
    // Releases what an earlier use left in the structure, so it must be zeroed or valid on entry.
    AxClearExcepInfo(excepInfo);
    excepInfo->bstrSource = AxAllocString(source.c_str());
    excepInfo->bstrDescription =
        AxAllocStringLen(description.data(), static_cast<uint32_t>(description.size()));
    excepInfo->scode = scode;
  }
  return DISP_E_EXCEPTION;
}

HRESULT TAutoObject::Invoke(DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO* excepInfo, uint32_t* argErr) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params)
    params = &none;
  // Arguments are matched by position, for property puts too: the new value is an ordinary
  // argument and needs no name.
  if (params->cNamedArgs != 0)
    return DISP_E_NONAMEDARGS;
  if (params->cArgs != 0 && !params->rgvarg)
    return E_INVALIDARG;

  // The entry of this DISPID for the kind asked; a method call may also read a property, as
  // scripting languages do not tell the two apart.
  auto find = [&](uint16_t kind) -> const AxMemberDesc* {
    for (uint32_t m = 0; m < FType.MemberCount; ++m)
      if (FType.Members[m].MemberId == id && FType.Members[m].InvokeKind == kind)
        return &FType.Members[m];
    return nullptr;
  };
  const AxMemberDesc* member = nullptr;
  // The order decides when several flags are set: put first, then method, then get. A call with
  // both the method and get flags runs a function if there is one and otherwise reads the
  // property. A put alone never falls back to another kind.
  if (flags & DISPATCH_PROPERTYPUT)
    member = find(INVOKE_PROPERTYPUT);
  if (!member && (flags & DISPATCH_METHOD))
    member = find(INVOKE_FUNC);
  if (!member && (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)))
    member = find(INVOKE_PROPERTYGET);
  if (!member)
    return DISP_E_MEMBERNOTFOUND;

  // The return value parameter is left out, as its value goes back through `result`. The rest must
  // match in number exactly, so there are no optional arguments.
  std::vector<const AxParamDesc*> explicitParams;
  for (uint16_t p = 0; p < member->ParamCount; ++p)
    if (!IsRetval(member->Params[p]))
      explicitParams.push_back(&member->Params[p]);
  if (params->cArgs != explicitParams.size())
    return DISP_E_BADPARAMCOUNT;

  // Converted in arguments are owned here; out arguments point to the caller's storage.
  std::vector<VARIANT> converted(explicitParams.size());
  std::vector<VARIANT*> args(explicitParams.size());
  HRESULT hr = S_OK;
  size_t done = 0;
  // rgvarg is read in declaration order: element 0 is the first parameter. `done` stays at the
  // argument that failed, so a bad third argument is reported as 2.
  for (; done < explicitParams.size(); ++done) {
    const AxParamDesc& p = *explicitParams[done];
    VARIANT* arg = &params->rgvarg[done];
    AxVariantInit(&converted[done]);
    if (p.Flags & PARAMFLAG_FOUT) {
      // An out argument must point to storage of exactly the declared type or to a variant. It is
      // not converted, since SetOut writes through the pointer by that type.
      bool fits =
          (arg->vt == p.Type || arg->vt == (VT_BYREF | VT_VARIANT)) && arg->u.byref != nullptr;
      if (!fits) {
        hr = DISP_E_TYPEMISMATCH;
        break;
      }
      args[done] = arg;
    } else {
      // The reference bit is dropped because in arguments reach the member by value.
      hr = Coerce(arg, static_cast<VARTYPE>(p.Type & ~VT_BYREF), converted[done]);
      if (AX_FAILED(hr))
        break;
      args[done] = &converted[done];
    }
  }
  if (AX_FAILED(hr)) {
    if (argErr)
      *argErr = static_cast<uint32_t>(done);
  } else {
    // Stands in when the caller wants no result, so the member always has somewhere to write.
    // Clearing it afterwards frees a value nobody takes.
    VARIANT local;
    AxVariantInit(&local);
    VARIANT& out = result ? *result : local;
    // A result passed in must be an initialised variant, as its old content is released here.
    // After a failed conversion it is left untouched.
    AxVariantClear(&out);
    TInvokeArgs invokeArgs(args);
    AddRef();  // the member may make the caller release the object
    // Exceptions stop here and become DISP_E_EXCEPTION, since the caller sits behind a function
    // table and cannot be expected to catch C++ exceptions.
    try {
      hr = InvokeMember(*member, invokeArgs, out, excepInfo);
    } catch (const std::exception& e) {
      hr = Raise(excepInfo, FType.Name, e.what(), E_UNEXPECTED);
    } catch (...) {
      hr = Raise(excepInfo, FType.Name, "unknown exception", E_UNEXPECTED);
    }
    // This may destroy the object, so what follows uses locals only.
    Release();
    AxVariantClear(&local);
  }
  // Goes over all slots, including those not reached after an early failure; the vector created
  // them zeroed, which reads as an empty variant. Slots of out arguments are empty as well, so the
  // caller's storage is not touched.
  for (VARIANT& v : converted)
    AxVariantClear(&v);
  return hr;
}

// ---- TConnectionPoint ----

TConnectionPoint::TConnectionPoint(TAutoObject& owner, const IID& iid)
    : FView{&TConnectionPointVtbl::Table, this}, FOwner(owner), FIid(iid) {}

TConnectionPoint::~TConnectionPoint() {
  if (FSink)
    FSink->lpVtbl->Release(FSink);
}

HRESULT TConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
  if (!sink || !cookie)
    return E_POINTER;
  *cookie = 0;
  // One sink at a time; a second Advise fails until the first is ended.
  if (FSink)
    return CONNECT_E_ADVISELIMIT;
  // The sink is asked for the event interface first and for plain IDispatch if it has none. Both
  // are called through Invoke, so either serves. The reference from the query is kept in FSink
  // until Unadvise or the destructor.
  IDispatch* dispatch = nullptr;
  if (AX_FAILED(sink->lpVtbl->QueryInterface(sink, &FIid, reinterpret_cast<void**>(&dispatch))) &&
      AX_FAILED(
          sink->lpVtbl->QueryInterface(sink, &IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
    return CONNECT_E_CANNOTCONNECT;
  FSink = dispatch;
  // A new number for each connection, so a cookie left from an ended one does not end the next.
  FCookie = ++FLastCookie;
  *cookie = FCookie;
  return S_OK;
}

HRESULT TConnectionPoint::Unadvise(uint32_t cookie) {
  if (!FSink || cookie != FCookie)
    return CONNECT_E_NOCONNECTION;
  // The fields are emptied before the release, because the sink's own code may run then and call
  // back into this point.
  IDispatch* sink = FSink;
  FSink = nullptr;
  FCookie = 0;
  sink->lpVtbl->Release(sink);
  return S_OK;
}

// The arguments stay the caller's to clear, and they are passed in the order given. With no sink
// connected the answer is S_FALSE, which is not a failure.
HRESULT TConnectionPoint::Fire(DISPID id, std::vector<VARIANT>& args) {
  if (!FSink)
    return S_FALSE;
  // Both may go during the call: the sink by Unadvise, the object by the client's last
  // Release.
  IDispatch* sink = FSink;
  sink->lpVtbl->AddRef(sink);
  FOwner.AddRef();
  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr,
                    static_cast<uint32_t>(args.size()), 0};
  VARIANT result;
  AxVariantInit(&result);
  HRESULT hr = sink->lpVtbl->Invoke(sink, id, &IID_NULL, 0, DISPATCH_METHOD, &params, &result,
                                    nullptr, nullptr);
  AxVariantClear(&result);
  sink->lpVtbl->Release(sink);
  // Comes last because it may destroy the object and this connection point with it. Only the local
  // `hr` is used after it.
  FOwner.Release();
  return hr;
}

// ---- dual interfaces ----

VARIANT DualArg(int16_t v) {
  // Also carries booleans, which are 16 bits wide in the interface. Coerce turns the number into a
  // VT_BOOL where the description asks for one, so -1 becomes VARIANT_TRUE.
  return MakeI2(v);
}
VARIANT DualArg(int32_t v) {
  return MakeI4(v);
}
// Borrows the text without copying it. InvokeDual therefore never clears its arguments, and Invoke
// works on its own copy.
VARIANT DualArg(AxString v) {
  VARIANT r;
  AxVariantInit(&r);
  r.vt = VT_BSTR;
  r.u.bstrVal = v;
  return r;
}
VARIANT DualArg(IDispatch* v) {
  VARIANT r;
  AxVariantInit(&r);
  r.vt = VT_DISPATCH;
  r.u.pdispVal = v;
  return r;
}
VARIANT DualArg(void* p) {
  VARIANT r;
  AxVariantInit(&r);
  r.vt = VT_BYREF;  // the type comes from the member's description
  r.u.byref = p;
  return r;
}

namespace {

// Stores what `v` holds (a number, or a text or interface handed over) in the storage of an
// out parameter of base type `type`; an empty variant empties it. False for other types.
bool StoreOut(VARTYPE type, void* p, const VARIANT& v) {
  switch (type) {
    case VT_I2:
    case VT_BOOL:
      *static_cast<int16_t*>(p) = v.u.iVal;
      return true;
    case VT_I4:
      *static_cast<int32_t*>(p) = v.u.lVal;
      return true;
    case VT_BSTR:
      *static_cast<AxString*>(p) = v.u.bstrVal;
      return true;
    case VT_DISPATCH:
      *static_cast<IDispatch**>(p) = v.u.pdispVal;
      return true;
    default:
      return false;
  }
}

}  // namespace

// `args` holds one entry for each declared parameter, including the return value, in declaration
// order. Failures come back as the HRESULT itself, with the details left as error info instead of
// in an EXCEPINFO.
HRESULT InvokeDual(TAutoObject& object, DISPID id, uint16_t flags, std::vector<VARIANT> args) {
  AxSetErrorInfo(nullptr);
  const AxTypeDesc& type = object.Type();
  // Compares the whole flag value, where Invoke tests single bits, so `flags` should be exactly
  // one of the dispatch kinds.
  const uint16_t kind = flags == DISPATCH_PROPERTYPUT   ? INVOKE_PROPERTYPUT
                        : flags == DISPATCH_PROPERTYGET ? INVOKE_PROPERTYGET
                                                        : INVOKE_FUNC;
  const AxMemberDesc* member = nullptr;
  for (uint32_t m = 0; m < type.MemberCount && !member; ++m)
    if (type.Members[m].MemberId == id && type.Members[m].InvokeKind == kind)
      member = &type.Members[m];
  if (!member || member->ParamCount != args.size())
    return DISP_E_MEMBERNOTFOUND;  // a table that does not match its description

  // Out parameters and the result are pure out: their storage is emptied, never read.
  VARIANT empty;
  AxVariantInit(&empty);
  for (uint16_t p = 0; p < member->ParamCount; ++p) {
    const AxParamDesc& param = member->Params[p];
    if (!(param.Flags & PARAMFLAG_FOUT))
      continue;
    if (!args[p].u.byref)
      return E_POINTER;
    // Replaces the bare VT_BYREF from DualArg with the declared type, which Invoke checks for
    // equality.
    args[p].vt = param.Type;
    StoreOut(static_cast<VARTYPE>(param.Type & ~VT_BYREF), args[p].u.byref, empty);
  }
  const AxParamDesc* retval = nullptr;
  void* resultTarget = nullptr;
  if (member->ParamCount > 0 &&
      (member->Params[member->ParamCount - 1].Flags & PARAMFLAG_FRETVAL)) {
    retval = &member->Params[member->ParamCount - 1];
    resultTarget = args.back().u.byref;
    // Invoke does not count the return value, so it must go before the call: two declared
    // parameters, the last being the return value, leave one argument. Its address is kept in
    // resultTarget.
    args.pop_back();
  }

  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr,
                    static_cast<uint32_t>(args.size()), 0};
  VARIANT result;
  AxVariantInit(&result);
  EXCEPINFO info{};
  HRESULT hr = object.Invoke(id, flags, &params, &result, &info, nullptr);
  // A dual caller gets no EXCEPINFO, so the error code is taken out of it. E_FAIL covers an scode
  // that is not a failure, which would otherwise make the call look successful.
  if (hr == DISP_E_EXCEPTION) {
    AxSetErrorInfo(&info);
    hr = AX_FAILED(info.scode) ? info.scode : E_FAIL;
  }
  AxClearExcepInfo(&info);
  if (AX_FAILED(hr) || !retval) {
    AxVariantClear(&result);
    return hr;
  }
  // The value passes to the caller, who frees a text and releases an interface.
  const VARTYPE base = static_cast<VARTYPE>(retval->Type & ~VT_BYREF);
  // An empty result is allowed and stores an empty value. Other results must have exactly the
  // declared type: a VT_I2 for a declared VT_I4 is refused, not widened. After a successful store
  // `result` is not cleared, as its text or interface now belongs to the caller.
  if ((result.vt != VT_EMPTY && result.vt != base) || !StoreOut(base, resultTarget, result)) {
    AxVariantClear(&result);
    return DISP_E_TYPEMISMATCH;
  }
  return hr;
}

// ---- class factories ----

namespace {

TClassFactory* FactoryOf(IClassFactory* p) {
  return reinterpret_cast<TClassFactory::TView*>(p)->Self;
}

const IClassFactoryVtbl FactoryVtbl = {
    [](IClassFactory* self, const IID* iid, void** out) -> HRESULT {
      if (!iid || !out)
        return E_POINTER;
      if (AxGuidEqual(iid, &IID_IUnknown) || AxGuidEqual(iid, &IID_IClassFactory)) {
        *out = self;
        self->lpVtbl->AddRef(self);
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    },
    // A factory lives as long as its library; a held factory keeps the library loaded.
    [](IClassFactory*) -> uint32_t {
      // There is no count per factory. The returned 2 and 1 are fixed values that only show the
      // factory is still there, so callers cannot read a real count from them.
      ModuleLock();
      return 2;
    },
    [](IClassFactory*) -> uint32_t {
      ModuleUnlock();
      return 1;
    },
    [](IClassFactory* self, IUnknown* outer, const IID* iid, void** out) {
      return FactoryOf(self)->CreateInstance(outer, iid, out);
    },
    [](IClassFactory*, int32_t lock) -> HRESULT {
      // Uses the same counter as objects and factory references, so each lock needs one unlock.
      if (lock)
        ModuleLock();
      else
        ModuleUnlock();
      return S_OK;
    },
};

}  // namespace

TClassFactory::TClassFactory(const CLSID& clsid, TCreate create)
    : FView{&FactoryVtbl, this}, FClsid(clsid), FCreate(std::move(create)) {}

HRESULT TClassFactory::CreateInstance(IUnknown* outer, const IID* iid, void** out) {
  if (!iid || !out)
    return E_POINTER;
  *out = nullptr;
  if (outer)
    return CLASS_E_NOAGGREGATION;
  TAutoObject* object = nullptr;
  // Whatever the creator throws is reported as E_OUTOFMEMORY, the same as a null object, so the
  // cause is not passed on.
  try {
    object = FCreate();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (!object)
    return E_OUTOFMEMORY;
  // The new object comes with one reference and a successful query adds a second. Releasing the
  // first leaves the client as sole owner.
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();  // the creation's reference; the object goes if the query failed
  return hr;
}

HRESULT GetClassObject(const std::vector<TClassFactory*>& factories, const CLSID* clsid,
                       const IID* iid, void** out) {
  if (!clsid || !iid || !out)
    return E_POINTER;
  *out = nullptr;
  for (TClassFactory* f : factories) {
    if (AxGuidEqual(clsid, &f->Clsid())) {
      IClassFactory* factory = f->Interface();
      // The query takes a reference through the factory's AddRef, which locks the module until the
      // client releases the factory. The first factory with the class id answers, even if it does
      // not have the interface asked for.
      return factory->lpVtbl->QueryInterface(factory, iid, out);
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace rv::automation
