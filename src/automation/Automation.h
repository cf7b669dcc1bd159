/*
 * The automation runtime: the binary interface shared by automation servers (in-process
 * libraries such as vanecom.so) and their controllers (C, C++, or Python through ctypes).
 *
 * Everything here is plain C with the platform's C calling convention, so any language that can
 * call C can be a controller.
 *
 * Interfaces are reference-counted objects whose first member points to a table of function
 * pointers; every table begins with the three operations of IUnknown (QueryInterface, AddRef,
 * Release). A caller that receives an interface pointer owns one reference and releases it.
 *
 * Texts (AxString) are UTF-8: a 32-bit byte count stored just before the first byte, then the
 * bytes, then a zero byte that the count leaves out. They are allocated and freed only by the
 * runtime (AxAllocString..., AxFreeString). A null AxString is an empty text.
 *
 * Status codes are 32-bit values with the numbers COM gives them; negative means failure.
 *
 * Threads: objects follow the apartment model. An object is used only on the thread that
 * created it; its events reach that thread's message queue and are delivered when the thread
 * pumps it (AxPumpMessages). The functions of this header may be called from any thread.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ---- */
typedef int32_t HRESULT;
#define AX_HR(x) ((HRESULT)(x))
#define AX_SUCCEEDED(hr) ((hr) >= 0)
#define AX_FAILED(hr) ((hr) < 0)

#define S_OK AX_HR(0)
#define S_FALSE AX_HR(1)
#define E_NOTIMPL AX_HR(0x80004001u)
#define E_NOINTERFACE AX_HR(0x80004002u)
#define E_POINTER AX_HR(0x80004003u)
#define E_FAIL AX_HR(0x80004005u)
#define E_UNEXPECTED AX_HR(0x8000FFFFu)
#define E_OUTOFMEMORY AX_HR(0x8007000Eu)
#define E_INVALIDARG AX_HR(0x80070057u)
#define CLASS_E_NOAGGREGATION AX_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE AX_HR(0x80040111u)
#define REGDB_E_READREGDB AX_HR(0x80040150u)
#define REGDB_E_WRITEREGDB AX_HR(0x80040151u)
#define REGDB_E_CLASSNOTREG AX_HR(0x80040154u)
#define CO_E_CLASSSTRING AX_HR(0x800401F3u)
#define CO_E_DLLNOTFOUND AX_HR(0x800401F8u)
#define CO_E_ERRORINDLL AX_HR(0x800401F9u)
#define CONNECT_E_NOCONNECTION AX_HR(0x80040200u)
#define CONNECT_E_ADVISELIMIT AX_HR(0x80040201u)
#define CONNECT_E_CANNOTCONNECT AX_HR(0x80040202u)
#define DISP_E_UNKNOWNINTERFACE AX_HR(0x80020001u)
#define DISP_E_MEMBERNOTFOUND AX_HR(0x80020003u)
#define DISP_E_PARAMNOTFOUND AX_HR(0x80020004u)
#define DISP_E_TYPEMISMATCH AX_HR(0x80020005u)
#define DISP_E_UNKNOWNNAME AX_HR(0x80020006u)
#define DISP_E_NONAMEDARGS AX_HR(0x80020007u)
#define DISP_E_BADVARTYPE AX_HR(0x80020008u)
#define DISP_E_EXCEPTION AX_HR(0x80020009u)
#define DISP_E_OVERFLOW AX_HR(0x8002000Au)
#define DISP_E_BADPARAMCOUNT AX_HR(0x8002000Eu)
#define TYPE_E_LIBNOTREGISTERED AX_HR(0x8002801Du)
#define TYPE_E_ELEMENTNOTFOUND AX_HR(0x8002802Bu)
#define SELFREG_E_TYPELIB AX_HR(0x80040200u)
#define SELFREG_E_CLASS AX_HR(0x80040201u)

/* A short English text for a status code ("class not registered"); never null, static. */
const char* AxStatusText(HRESULT hr);

/* ---- identifiers ---- */
typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

/* The braced text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex digits) into
 * buf, which must hold 39 bytes. */
void AxGuidToString(const GUID* guid, char* buf);
/* Reads the braced form (hex digits of either case); E_INVALIDARG for anything else. */
HRESULT AxGuidFromString(const char* text, GUID* guid);
int AxGuidEqual(const GUID* a, const GUID* b);

extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IAxTypeInfo;

/* ---- texts ---- */
typedef char* AxString;
AxString AxAllocString(const char* utf8);                   /* null gives an empty text */
AxString AxAllocStringLen(const char* bytes, uint32_t len); /* len bytes, may hold zeros */
void AxFreeString(AxString s);                              /* null is allowed */
uint32_t AxStringLen(AxString s);                           /* bytes; 0 for null */

/* ---- variants ---- */
typedef uint16_t VARTYPE;
enum {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_BYREF = 0x4000
};

/* Automation Boolean: true has every bit set. */
typedef int16_t VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef struct IUnknown IUnknown;
typedef struct IDispatch IDispatch;

/* A typed value. vt names the member of the union in use; with VT_BYREF added the variant
 * points to a value of that type owned by the caller (out parameters). A variant owns its text
 * and its interface reference; AxVariantClear frees them. */
typedef struct VARIANT {
  VARTYPE vt;
  uint16_t reserved1, reserved2, reserved3;
  union {
    int16_t iVal;
    int32_t lVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    AxString bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    int16_t* piVal;
    int32_t* plVal;
    VARIANT_BOOL* pboolVal;
    AxString* pbstrVal;
    IDispatch** ppdispVal;
    struct VARIANT* pvarVal;
    void* byref;
  } u;
} VARIANT;

void AxVariantInit(VARIANT* v);
/* Frees what the variant owns (text, interface reference; nothing for VT_BYREF) and leaves it
 * empty. */
HRESULT AxVariantClear(VARIANT* v);
/* dst becomes an independent copy of src (a text copied, an interface reference added). */
HRESULT AxVariantCopy(VARIANT* dst, const VARIANT* src);

/* ---- IUnknown ---- */
typedef struct IUnknownVtbl {
  HRESULT (*QueryInterface)(IUnknown* self, const IID* iid, void** out);
  uint32_t (*AddRef)(IUnknown* self);
  uint32_t (*Release)(IUnknown* self);
} IUnknownVtbl;
struct IUnknown {
  const IUnknownVtbl* lpVtbl;
};

/* ---- IDispatch ---- */
typedef int32_t DISPID;
#define DISPID_UNKNOWN ((DISPID)-1)
#define DISPID_PROPERTYPUT ((DISPID)-3)

enum { DISPATCH_METHOD = 1, DISPATCH_PROPERTYGET = 2, DISPATCH_PROPERTYPUT = 4 };

/* Arguments of a call. Unlike COM, rgvarg holds the arguments in the order of the parameters
 * (the first parameter first). A property put has one argument, the new value; named arguments
 * are not supported (cNamedArgs must be 0). */
typedef struct DISPPARAMS {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
} DISPPARAMS;

/* What a member that failed with DISP_E_EXCEPTION reports. The caller frees the texts
 * (AxClearExcepInfo). */
typedef struct EXCEPINFO {
  AxString bstrSource;
  AxString bstrDescription;
  HRESULT scode;
} EXCEPINFO;
void AxClearExcepInfo(EXCEPINFO* info);

/* The error information of the calling thread: the source and description of the last failure
 * with a message of a member called through a dual interface's own table (which can return
 * only a status). Set by servers (null clears it); read by the controller right after the
 * failing call: the texts are copied into info, which the caller frees (AxClearExcepInfo), and
 * the thread's information is cleared. S_FALSE with empty texts when there is none. */
void AxSetErrorInfo(const EXCEPINFO* info);
HRESULT AxGetErrorInfo(EXCEPINFO* info);

typedef struct IAxTypeInfo IAxTypeInfo;

typedef struct IDispatchVtbl {
  HRESULT (*QueryInterface)(IDispatch* self, const IID* iid, void** out);
  uint32_t (*AddRef)(IDispatch* self);
  uint32_t (*Release)(IDispatch* self);
  HRESULT (*GetTypeInfoCount)(IDispatch* self, uint32_t* count);
  HRESULT (*GetTypeInfo)(IDispatch* self, uint32_t index, uint32_t lcid, IAxTypeInfo** out);
  /* names[0] is a member name, the others its parameter names; matched without regard to case.
   * Unknown names give DISP_E_UNKNOWNNAME and DISPID_UNKNOWN in their place. */
  HRESULT(*GetIDsOfNames)
  (IDispatch* self, const IID* reserved, const char** names, uint32_t count, uint32_t lcid,
   DISPID* ids);
  /* result and excepInfo may be null; argErr (may be null) receives the index of the argument
   * that failed with DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW. */
  HRESULT(*Invoke)
  (IDispatch* self, DISPID id, const IID* reserved, uint32_t lcid, uint16_t flags,
   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, uint32_t* argErr);
} IDispatchVtbl;
struct IDispatch {
  const IDispatchVtbl* lpVtbl;
};

/* ---- type library data ----
 * A server carries its type library as constant data of these shapes. Kinds, flags and
 * invocation kinds have COM's values. */
enum { TKIND_ENUM = 0, TKIND_INTERFACE = 3, TKIND_DISPATCH = 4, TKIND_COCLASS = 5 };
enum { TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FDUAL = 0x40, TYPEFLAG_FDISPATCHABLE = 0x1000 };
enum { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4 };
enum { PARAMFLAG_FIN = 0x1, PARAMFLAG_FOUT = 0x2, PARAMFLAG_FRETVAL = 0x8 };
enum { IMPLTYPEFLAG_FDEFAULT = 0x1, IMPLTYPEFLAG_FSOURCE = 0x2 };

typedef struct AxParamDesc {
  const char* Name;
  VARTYPE Type;        /* VT_I2, VT_I4, VT_BOOL, VT_BSTR, VT_DISPATCH; | VT_BYREF for out */
  uint16_t Flags;      /* PARAMFLAG_... */
  const char* RefType; /* interface or enumeration name of the value, or null */
} AxParamDesc;

/* One member of an interface (a property has one entry for its getter and one for its
 * setter, with the same DISPID), or one value of an enumeration (Value). */
typedef struct AxMemberDesc {
  DISPID MemberId;
  const char* Name;
  uint16_t InvokeKind; /* INVOKE_...; 0 for an enumeration value */
  uint16_t ParamCount;
  const AxParamDesc* Params; /* a property getter: its value as one out-retval parameter */
  int32_t Value;
} AxMemberDesc;

typedef struct AxImplDesc {
  const char* InterfaceName;
  uint32_t Flags; /* IMPLTYPEFLAG_... */
} AxImplDesc;

typedef struct AxTypeDesc {
  uint32_t Kind; /* TKIND_... */
  const char* Name;
  GUID Guid;
  const char* HelpString; /* may be null */
  uint32_t Flags;         /* TYPEFLAG_... */
  uint32_t MemberCount;
  const AxMemberDesc* Members;
  uint32_t ImplCount; /* a class: its interfaces */
  const AxImplDesc* Impls;
} AxTypeDesc;

typedef struct AxTypeLibDesc {
  const char* Name;
  GUID LibId;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Lcid;
  const char* HelpString;
  uint32_t TypeCount;
  const AxTypeDesc* Types;
} AxTypeLibDesc;

/* The type information of one interface of a live object. */
typedef struct IAxTypeInfoVtbl {
  HRESULT (*QueryInterface)(IAxTypeInfo* self, const IID* iid, void** out);
  uint32_t (*AddRef)(IAxTypeInfo* self);
  uint32_t (*Release)(IAxTypeInfo* self);
  /* Both stay valid while this type information is held. */
  HRESULT (*GetTypeDesc)(IAxTypeInfo* self, const AxTypeDesc** desc);
  HRESULT (*GetTypeLibDesc)(IAxTypeInfo* self, const AxTypeLibDesc** lib);
} IAxTypeInfoVtbl;
struct IAxTypeInfo {
  const IAxTypeInfoVtbl* lpVtbl;
};

/* Lookups in a type library: null when there is no such entry. */
const AxTypeDesc* AxFindType(const AxTypeLibDesc* lib, const char* name);
const AxTypeDesc* AxFindTypeByGuid(const AxTypeLibDesc* lib, const GUID* guid);

/* A server announces its type library while it is loaded (from its load-time initialisation)
 * and withdraws it when unloaded; AxLoadRegTypeLib finds announced libraries. */
void AxAnnounceTypeLib(const AxTypeLibDesc* lib);
void AxWithdrawTypeLib(const AxTypeLibDesc* lib);
/* The registered type library of that identifier and major version: its server is loaded
 * (through the registration store) and stays loaded. TYPE_E_LIBNOTREGISTERED when the store
 * has none. */
HRESULT AxLoadRegTypeLib(const GUID* libId, uint16_t major, const AxTypeLibDesc** lib);

/* ---- class factories ---- */
typedef struct IClassFactory IClassFactory;
typedef struct IClassFactoryVtbl {
  HRESULT (*QueryInterface)(IClassFactory* self, const IID* iid, void** out);
  uint32_t (*AddRef)(IClassFactory* self);
  uint32_t (*Release)(IClassFactory* self);
  HRESULT (*CreateInstance)(IClassFactory* self, IUnknown* outer, const IID* iid, void** out);
  HRESULT (*LockServer)(IClassFactory* self, int32_t lock);
} IClassFactoryVtbl;
struct IClassFactory {
  const IClassFactoryVtbl* lpVtbl;
};

/* The four entry points of an in-process server library, exported by these names. */
typedef HRESULT (*AxDllGetClassObjectFn)(const CLSID* clsid, const IID* iid, void** out);
typedef HRESULT (*AxDllCanUnloadNowFn)(void);
typedef HRESULT (*AxDllRegisterServerFn)(void);
typedef HRESULT (*AxDllUnregisterServerFn)(void);

/* ---- connection points ---- */
typedef struct IConnectionPoint IConnectionPoint;
typedef struct IConnectionPointContainer IConnectionPointContainer;

typedef struct IConnectionPointContainerVtbl {
  HRESULT (*QueryInterface)(IConnectionPointContainer* self, const IID* iid, void** out);
  uint32_t (*AddRef)(IConnectionPointContainer* self);
  uint32_t (*Release)(IConnectionPointContainer* self);
  HRESULT (*EnumConnectionPoints)(IConnectionPointContainer* self, void** out); /* E_NOTIMPL */
  /* CONNECT_E_NOCONNECTION when the object raises no events of that interface. */
  HRESULT(*FindConnectionPoint)
  (IConnectionPointContainer* self, const IID* iid, IConnectionPoint** out);
} IConnectionPointContainerVtbl;
struct IConnectionPointContainer {
  const IConnectionPointContainerVtbl* lpVtbl;
};

/* One event interface of an object, with at most one connected sink. The sink is asked for
 * the event interface and, failing that, for IDispatch; events are DISPATCH_METHOD calls of
 * its Invoke with the event's DISPID. */
typedef struct IConnectionPointVtbl {
  HRESULT (*QueryInterface)(IConnectionPoint* self, const IID* iid, void** out);
  uint32_t (*AddRef)(IConnectionPoint* self);
  uint32_t (*Release)(IConnectionPoint* self);
  HRESULT (*GetConnectionInterface)(IConnectionPoint* self, IID* iid);
  HRESULT (*GetConnectionPointContainer)(IConnectionPoint* self, IConnectionPointContainer** out);
  /* CONNECT_E_ADVISELIMIT while a sink is connected, CONNECT_E_CANNOTCONNECT for a sink that
   * answers neither interface. */
  HRESULT (*Advise)(IConnectionPoint* self, IUnknown* sink, uint32_t* cookie);
  HRESULT (*Unadvise)(IConnectionPoint* self, uint32_t cookie);   /* CONNECT_E_NOCONNECTION */
  HRESULT (*EnumConnections)(IConnectionPoint* self, void** out); /* E_NOTIMPL */
} IConnectionPointVtbl;
struct IConnectionPoint {
  const IConnectionPointVtbl* lpVtbl;
};

/* ---- creating objects ---- */
/* The class identifier registered for a programmatic identifier ("NumberReceiver.TcpReceiver");
 * REGDB_E_CLASSNOTREG when none is, REGDB_E_READREGDB when the store cannot be read. */
HRESULT AxCLSIDFromProgID(const char* progId, CLSID* clsid);
/* Creates an object of a registered class: the store names its library, which is loaded (and
 * kept loaded) and asked for its class factory. REGDB_E_CLASSNOTREG when the class is not
 * registered, REGDB_E_READREGDB when the store cannot be read, CO_E_DLLNOTFOUND when its
 * library cannot be loaded, CO_E_ERRORINDLL when it lacks DllGetClassObject. */
HRESULT AxCreateInstance(const CLSID* clsid, const IID* iid, void** out);
/* The same from a programmatic identifier or a braced class identifier. */
HRESULT AxCreateObject(const char* progIdOrClsid, const IID* iid, void** out);
/* Unloads every loaded server library whose DllCanUnloadNow answers S_OK. */
void AxFreeUnusedLibraries(void);

/* ---- the apartment's message queue ---- */
/* Waits up to timeoutMs (negative: without limit) for something queued for the calling thread,
 * then delivers everything queued (events of the objects it created). Returns the number of
 * items delivered. */
int32_t AxPumpMessages(int32_t timeoutMs);
/* A descriptor that is readable while something is queued for the calling thread, for
 * controllers that wait on descriptors of their own. */
int32_t AxMessageQueueFd(void);

/* ---- registration store ----
 * Entries are (key, name, value) texts; keys are paths with "/" between their parts
 * ("CLSID/{...}/InprocServer32"), the empty name is the key's default value. The store is a
 * file: the one named by the environment variable RINGVANE_AUTOMATION_STORE when set, otherwise
 * /etc/ringvane/automation.store for root and $XDG_CONFIG_HOME/ringvane/automation.store
 * (~/.config/ringvane/automation.store) for everyone else. Each change is one locked
 * read-modify-write with an atomic replacement of the file, so concurrent writers lose
 * nothing. Only a regular file of at most 8 MiB is read: any other store (a FIFO, a device, a
 * larger file) is unreadable, and what reads or changes the store answers REGDB_E_READREGDB
 * for it without waiting or writing. */
/* The store file's path, into buf (size bytes); the length needed, or -1. */
int32_t AxRegStorePath(char* buf, uint32_t size);
/* The value, as a new text the caller frees; REGDB_E_READREGDB when there is none. */
HRESULT AxRegGetValue(const char* key, const char* name, AxString* value);
HRESULT AxRegSetValue(const char* key, const char* name, const char* value);
/* Removes the key and every key below it. */
HRESULT AxRegDeleteTree(const char* key);

/* Registers a server library in one change of the store: the type library (identifier,
 * version, locale, help string, the library's path), its interfaces, and for each creatable
 * class the class identifier with its help string, the library as in-process server with
 * threading model "Apartment", the type library identifier and version, and the programmatic
 * identifier (type library name "." class name) with the description and class identifier. */
HRESULT AxRegisterServer(const AxTypeLibDesc* lib, const char* libraryPath);
/* Removes what AxRegisterServer wrote for that type library. */
HRESULT AxUnregisterServer(const AxTypeLibDesc* lib);

#ifdef __cplusplus
}
#endif
