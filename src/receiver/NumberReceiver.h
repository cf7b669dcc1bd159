/*
 * The dual interfaces of the NumberReceiver type library for C and C++ controllers: after the
 * seven operations of IDispatch each table holds the interface's members in the order of the
 * type library, a property's getter ("get_") before its setter ("put_"). A method's result is
 * its last parameter. Calls through these tables and through Invoke reach the same code.
 *
 * Texts are automation texts (AxString, UTF-8): an AxString argument stays the caller's, an
 * AxString or interface received through a pointer is the caller's to free or release.
 */
#pragma once

#include "automation/Automation.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RV_DISPATCH_OPERATIONS(I)                                                                  \
  HRESULT (*QueryInterface)(I * self, const IID* iid, void** out);                                 \
  uint32_t (*AddRef)(I * self);                                                                    \
  uint32_t (*Release)(I * self);                                                                   \
  HRESULT (*GetTypeInfoCount)(I * self, uint32_t * count);                                         \
  HRESULT (*GetTypeInfo)(I * self, uint32_t index, uint32_t lcid, IAxTypeInfo * *out);             \
  HRESULT(*GetIDsOfNames)                                                                          \
  (I * self, const IID* reserved, const char** names, uint32_t count, uint32_t lcid, DISPID* ids); \
  HRESULT(*Invoke)                                                                                 \
  (I * self, DISPID id, const IID* reserved, uint32_t lcid, uint16_t flags, DISPPARAMS* params,    \
   VARIANT* result, EXCEPINFO* excepInfo, uint32_t* argErr);

/* Declared ahead because the two types need each other: the table's functions take a pointer to
   the interface, and the interface holds a pointer to the table. */
typedef struct INumberData INumberData;
/* Callers reach a member by its position, so inserting, removing or reordering one breaks
   controllers already built. The inherited operations fill slots 0 to 6, which puts
   get_AdaptorIndex at 7 and get_Number at 15. */
typedef struct INumberDataVtbl {
  RV_DISPATCH_OPERATIONS(INumberData)
  HRESULT (*get_AdaptorIndex)(INumberData* self, int16_t* value);
  HRESULT (*get_Year)(INumberData* self, int16_t* value);
  HRESULT (*get_Month)(INumberData* self, int16_t* value);
  HRESULT (*get_Day)(INumberData* self, int16_t* value);
  HRESULT (*get_DayOfWeek)(INumberData* self, int16_t* value);
  HRESULT (*get_Hour)(INumberData* self, int16_t* value);
  HRESULT (*get_Minute)(INumberData* self, int16_t* value);
  /* 32 bits wide, unlike the seven values before it, because the type library describes it as the
     enumeration NumberType, carried as VT_I4. */
  HRESULT (*get_NumType)(INumberData* self, int32_t* value);
  HRESULT (*get_Number)(INumberData* self, AxString* value);
} INumberDataVtbl;
/* The table pointer is the only declared field, and self is an explicit argument in C++ as well as
   in C: p->lpVtbl->get_Year(p, &year). */
struct INumberData {
  const INumberDataVtbl* lpVtbl;
};

typedef struct ITcpReceiver ITcpReceiver;
/* The members run from get_Active in slot 7 to put_BindPort in slot 26, twenty in all, matching
   TcpReceiverMembers entry by entry. A change here needs the same change there. */
typedef struct ITcpReceiverVtbl {
  RV_DISPATCH_OPERATIONS(ITcpReceiver)
  HRESULT (*get_Active)(ITcpReceiver* self, VARIANT_BOOL* value);
  HRESULT (*put_Active)(ITcpReceiver* self, VARIANT_BOOL value);
  HRESULT (*get_BindAddr)(ITcpReceiver* self, AxString* value);
  HRESULT (*put_BindAddr)(ITcpReceiver* self, AxString value);
  HRESULT (*get_ServerAddr)(ITcpReceiver* self, AxString* value);
  HRESULT (*put_ServerAddr)(ITcpReceiver* self, AxString value);
  HRESULT (*get_ServerPort)(ITcpReceiver* self, int16_t* value);
  HRESULT (*put_ServerPort)(ITcpReceiver* self, int16_t value);
  HRESULT (*get_KeepAliveInterval)(ITcpReceiver* self, int32_t* value);
  HRESULT (*put_KeepAliveInterval)(ITcpReceiver* self, int32_t value);
  HRESULT (*get_KeepAliveResTimeout)(ITcpReceiver* self, int32_t* value);
  HRESULT (*put_KeepAliveResTimeout)(ITcpReceiver* self, int32_t value);
  HRESULT (*get_LastError)(ITcpReceiver* self, int32_t* value);
  HRESULT (*Open)(ITcpReceiver* self, VARIANT_BOOL* result);
  HRESULT (*Close)(ITcpReceiver* self);
  /* Two outputs: the object comes back through numberData and the Boolean through result.
     ReadMemory2 takes the same two inputs but makes the object itself the result. */
  HRESULT(*ReadMemory)
  (ITcpReceiver* self, int16_t adaptorIndex, int16_t addr, INumberData** numberData,
   VARIANT_BOOL* result);
  HRESULT(*WriteMemory)
  (ITcpReceiver* self, int16_t adaptorIndex, AxString number, VARIANT_BOOL* result);
  HRESULT(*ReadMemory2)
  (ITcpReceiver* self, int16_t adaptorIndex, int16_t addr, INumberData** result);
  /* BindPort stands last, away from BindAddr, in line with its DISPID 13. Moving it up would shift
     the slots of the members after it. */
  HRESULT (*get_BindPort)(ITcpReceiver* self, int16_t* value);
  HRESULT (*put_BindPort)(ITcpReceiver* self, int16_t value);
} ITcpReceiverVtbl;
struct ITcpReceiver {
  const ITcpReceiverVtbl* lpVtbl;
};

typedef struct IMulticastReceiver IMulticastReceiver;
/* Not interchangeable with the TCP table although both begin alike: slot 11 is get_MCastAddr here
   and get_ServerAddr there, with the same parameter types, so a wrong cast would call the wrong
   member without any complaint. */
typedef struct IMulticastReceiverVtbl {
  RV_DISPATCH_OPERATIONS(IMulticastReceiver)
  HRESULT (*get_Active)(IMulticastReceiver* self, VARIANT_BOOL* value);
  HRESULT (*put_Active)(IMulticastReceiver* self, VARIANT_BOOL value);
  HRESULT (*get_BindAddr)(IMulticastReceiver* self, AxString* value);
  HRESULT (*put_BindAddr)(IMulticastReceiver* self, AxString value);
  HRESULT (*get_MCastAddr)(IMulticastReceiver* self, AxString* value);
  HRESULT (*put_MCastAddr)(IMulticastReceiver* self, AxString value);
  HRESULT (*get_BindPort)(IMulticastReceiver* self, int16_t* value);
  HRESULT (*put_BindPort)(IMulticastReceiver* self, int16_t value);
  HRESULT (*get_LastError)(IMulticastReceiver* self, int32_t* value);
  HRESULT (*Open)(IMulticastReceiver* self, VARIANT_BOOL* result);
  HRESULT (*Close)(IMulticastReceiver* self);
} IMulticastReceiverVtbl;
struct IMulticastReceiver {
  const IMulticastReceiverVtbl* lpVtbl;
};

#undef RV_DISPATCH_OPERATIONS

#ifdef __cplusplus
}
#endif
