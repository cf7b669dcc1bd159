/*
 * Describes the NumberReceiver type library as constant tables that are linked by pointers.
 * Parameter arrays feed the member tables, these and the lists of implemented interfaces feed
 * Types, and Types hangs under NumberReceiverTypeLib. Classes refer to their interfaces by name,
 * while members carry the DISPIDs of the header. Code outside gets in through the library
 * description, the identifiers or a lookup by type name. The member tables have to agree in order
 * and types with the function tables that C and C++ controllers call through.
 */
#include "receiver/NumberReceiverTLB.h"

#include <cstring>
#include <stdexcept>

namespace rv {

// A constexpr at namespace scope would normally be private to this source. The earlier extern
// declarations in the header give these identifiers external linkage, so the include has to stay
// above them.
constexpr GUID LIBID_NumberReceiver = {
    0xA4902F85, 0x91F1, 0x424D, {0xA1, 0x41, 0x72, 0x39, 0xB7, 0x73, 0x5C, 0x54}};
constexpr IID IID_IMulticastReceiver = {
    0x2A463260, 0x6878, 0x4138, {0xA1, 0xED, 0x5C, 0xD9, 0x66, 0xB4, 0xBC, 0x2D}};
// The DIID_ names belong to the two event interfaces, which Types lists as pure dispatch
// interfaces without a function table.
constexpr IID DIID_IMulticastReceiverEvents = {
    0x3591606C, 0x650B, 0x42A6, {0x8F, 0xD6, 0x80, 0x7F, 0xC6, 0xD6, 0x89, 0xAD}};
constexpr CLSID CLSID_MulticastReceiver = {
    0xF98CCFC2, 0x44BA, 0x4353, {0xA1, 0x2C, 0x84, 0xD9, 0x38, 0x03, 0x84, 0xBC}};
constexpr IID IID_INumberData = {
    0xEE06EB85, 0xA965, 0x475B, {0xB8, 0xFC, 0xDE, 0x9C, 0x30, 0x61, 0x38, 0x5D}};
constexpr CLSID CLSID_NumberData = {
    0xB2415175, 0x67CF, 0x400A, {0x9A, 0x75, 0x66, 0xEC, 0xA6, 0xF9, 0x8E, 0xFF}};
constexpr IID IID_ITcpReceiver = {
    0x62748D5D, 0x11DF, 0x4BB3, {0xBB, 0xD7, 0x07, 0x93, 0x89, 0xFB, 0x51, 0x50}};
constexpr IID DIID_ITcpReceiverEvents = {
    0xFA95D04D, 0xD702, 0x49A5, {0x84, 0x55, 0x61, 0xE9, 0x46, 0xB6, 0x40, 0x42}};
constexpr CLSID CLSID_TcpReceiver = {
    0xD7825478, 0xE6CB, 0x4D19, {0x8B, 0xA2, 0x5D, 0x69, 0x9D, 0xC1, 0x84, 0xB4}};
constexpr GUID GUID_NumberType = {
    0x15134808, 0xF41F, 0x4430, {0x8C, 0x45, 0x99, 0x52, 0xFA, 0x43, 0x1E, 0xA3}};

namespace {

constexpr uint16_t kIn = PARAMFLAG_FIN;
constexpr uint16_t kOut = PARAMFLAG_FOUT;
// By automation convention the retval parameter is the last one, and a caller of Invoke receives
// it in the result VARIANT instead of passing it as an argument.
constexpr uint16_t kRet = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
// Combined with a base type it means a pointer to that type: VT_I2 | kRef corresponds to the
// int16_t* of a getter in the function table.
constexpr VARTYPE kRef = VT_BYREF;

// A property getter's value (one out-retval parameter) and a setter's new value.
const AxParamDesc GetI2[] = {{"Value", VT_I2 | kRef, kRet, nullptr}};
const AxParamDesc PutI2[] = {{"Value", VT_I2, kIn, nullptr}};
const AxParamDesc GetI4[] = {{"Value", VT_I4 | kRef, kRet, nullptr}};
const AxParamDesc PutI4[] = {{"Value", VT_I4, kIn, nullptr}};
const AxParamDesc GetBool[] = {{"Value", VT_BOOL | kRef, kRet, nullptr}};
const AxParamDesc PutBool[] = {{"Value", VT_BOOL, kIn, nullptr}};
const AxParamDesc GetStr[] = {{"Value", VT_BSTR | kRef, kRet, nullptr}};
const AxParamDesc PutStr[] = {{"Value", VT_BSTR, kIn, nullptr}};
// Same wire type as GetI4, but it names the enumeration, so a controller can relate the number to
// the constants of NumberType.
const AxParamDesc GetNumType[] = {{"Value", VT_I4 | kRef, kRet, "NumberType"}};

const AxParamDesc OpenParams[] = {{"Result", VT_BOOL | kRef, kRet, nullptr}};
// NumberData is plain out and only Result is the retval, so a caller of Invoke still passes three
// arguments, the third by reference.
const AxParamDesc ReadMemoryParams[] = {
    {"AdaptorIndex", VT_I2, kIn, nullptr},
    {"Addr", VT_I2, kIn, nullptr},
    {"NumberData", VT_DISPATCH | kRef, kOut, "INumberData"},
    {"Result", VT_BOOL | kRef, kRet, nullptr},
};
const AxParamDesc WriteMemoryParams[] = {
    {"AdaptorIndex", VT_I2, kIn, nullptr},
    {"Number", VT_BSTR, kIn, nullptr},
    {"Result", VT_BOOL | kRef, kRet, nullptr},
};
// Here the object is the retval, which leaves two arguments to pass. This suits callers that
// cannot take results through a by-reference argument.
const AxParamDesc ReadMemory2Params[] = {
    {"AdaptorIndex", VT_I2, kIn, nullptr},
    {"Addr", VT_I2, kIn, nullptr},
    {"Result", VT_DISPATCH | kRef, kRet, "INumberData"},
};

const AxParamDesc TcpPhoneDetectParams[] = {{"NumberData", VT_DISPATCH, kIn, "INumberData"}};
const AxParamDesc ErrorParams[] = {{"Msg", VT_BSTR, kIn, nullptr}};
// The multicast event carries two values more than the TCP event of the same name, so the two
// cannot share one array. ErrorParams fits both OnError events.
const AxParamDesc McPhoneDetectParams[] = {
    {"NumberData", VT_DISPATCH, kIn, "INumberData"},
    {"FromAddr", VT_BSTR, kIn, nullptr},
    {"FromPort", VT_I2, kIn, nullptr},
};

// The invoke kind tells apart entries that share a DISPID: a getter and its setter have the same
// number and name and differ only in this flag.
constexpr uint16_t kGet = INVOKE_PROPERTYGET;
constexpr uint16_t kPut = INVOKE_PROPERTYPUT;
constexpr uint16_t kFunc = INVOKE_FUNC;

// Expands to two fields, the count and the pointer: RV_PARAMS(ReadMemoryParams) gives 4,
// ReadMemoryParams. It needs a true array, since sizeof on a pointer would yield a wrong count.
// Members without parameters spell out 0, nullptr.
#define RV_PARAMS(a) static_cast<uint16_t>(sizeof(a) / sizeof(a[0])), a

// Eleven entries in the order of IMulticastReceiverVtbl, slots 7 to 17. LastError has no kPut
// entry and is therefore read-only. The closing 0 carries meaning only for enumeration constants.
const AxMemberDesc MulticastReceiverMembers[] = {
    {dispid::McActive, "Active", kGet, RV_PARAMS(GetBool), 0},
    {dispid::McActive, "Active", kPut, RV_PARAMS(PutBool), 0},
    {dispid::McBindAddr, "BindAddr", kGet, RV_PARAMS(GetStr), 0},
    {dispid::McBindAddr, "BindAddr", kPut, RV_PARAMS(PutStr), 0},
    {dispid::McMCastAddr, "MCastAddr", kGet, RV_PARAMS(GetStr), 0},
    {dispid::McMCastAddr, "MCastAddr", kPut, RV_PARAMS(PutStr), 0},
    {dispid::McBindPort, "BindPort", kGet, RV_PARAMS(GetI2), 0},
    {dispid::McBindPort, "BindPort", kPut, RV_PARAMS(PutI2), 0},
    {dispid::McLastError, "LastError", kGet, RV_PARAMS(GetI4), 0},
    {dispid::McOpen, "Open", kFunc, RV_PARAMS(OpenParams), 0},
    {dispid::McClose, "Close", kFunc, 0, nullptr, 0},
};

// Event DISPIDs start again at 1, so McOnPhoneDetect equals McActive. A DISPID identifies a member
// only together with its interface.
const AxMemberDesc MulticastReceiverEventMembers[] = {
    {dispid::McOnPhoneDetect, "OnPhoneDetect", kFunc, RV_PARAMS(McPhoneDetectParams), 0},
    {dispid::McOnError, "OnError", kFunc, RV_PARAMS(ErrorParams), 0},
};

// Getters only: controllers can read a call record but have no member to change it with.
const AxMemberDesc NumberDataMembers[] = {
    {dispid::AdaptorIndex, "AdaptorIndex", kGet, RV_PARAMS(GetI2), 0},
    {dispid::Year, "Year", kGet, RV_PARAMS(GetI2), 0},
    {dispid::Month, "Month", kGet, RV_PARAMS(GetI2), 0},
    {dispid::Day, "Day", kGet, RV_PARAMS(GetI2), 0},
    {dispid::DayOfWeek, "DayOfWeek", kGet, RV_PARAMS(GetI2), 0},
    {dispid::Hour, "Hour", kGet, RV_PARAMS(GetI2), 0},
    {dispid::Minute, "Minute", kGet, RV_PARAMS(GetI2), 0},
    {dispid::NumType, "NumType", kGet, RV_PARAMS(GetNumType), 0},
    {dispid::Number, "Number", kGet, RV_PARAMS(GetStr), 0},
};

// The entries follow the slots of ITcpReceiverVtbl, not the alphabet or the subject, which is why
// BindPort closes the list.
const AxMemberDesc TcpReceiverMembers[] = {
    {dispid::TcpActive, "Active", kGet, RV_PARAMS(GetBool), 0},
    {dispid::TcpActive, "Active", kPut, RV_PARAMS(PutBool), 0},
    {dispid::TcpBindAddr, "BindAddr", kGet, RV_PARAMS(GetStr), 0},
    {dispid::TcpBindAddr, "BindAddr", kPut, RV_PARAMS(PutStr), 0},
    {dispid::TcpServerAddr, "ServerAddr", kGet, RV_PARAMS(GetStr), 0},
    {dispid::TcpServerAddr, "ServerAddr", kPut, RV_PARAMS(PutStr), 0},
    {dispid::TcpServerPort, "ServerPort", kGet, RV_PARAMS(GetI2), 0},
    {dispid::TcpServerPort, "ServerPort", kPut, RV_PARAMS(PutI2), 0},
    {dispid::TcpKeepAliveInterval, "KeepAliveInterval", kGet, RV_PARAMS(GetI4), 0},
    {dispid::TcpKeepAliveInterval, "KeepAliveInterval", kPut, RV_PARAMS(PutI4), 0},
    {dispid::TcpKeepAliveResTimeout, "KeepAliveResTimeout", kGet, RV_PARAMS(GetI4), 0},
    {dispid::TcpKeepAliveResTimeout, "KeepAliveResTimeout", kPut, RV_PARAMS(PutI4), 0},
    {dispid::TcpLastError, "LastError", kGet, RV_PARAMS(GetI4), 0},
    {dispid::TcpOpen, "Open", kFunc, RV_PARAMS(OpenParams), 0},
    {dispid::TcpClose, "Close", kFunc, 0, nullptr, 0},
    {dispid::TcpReadMemory, "ReadMemory", kFunc, RV_PARAMS(ReadMemoryParams), 0},
    {dispid::TcpWriteMemory, "WriteMemory", kFunc, RV_PARAMS(WriteMemoryParams), 0},
    {dispid::TcpReadMemory2, "ReadMemory2", kFunc, RV_PARAMS(ReadMemory2Params), 0},
    {dispid::TcpBindPort, "BindPort", kGet, RV_PARAMS(GetI2), 0},
    {dispid::TcpBindPort, "BindPort", kPut, RV_PARAMS(PutI2), 0},
};

const AxMemberDesc TcpReceiverEventMembers[] = {
    {dispid::TcpOnPhoneDetect, "OnPhoneDetect", kFunc, RV_PARAMS(TcpPhoneDetectParams), 0},
    {dispid::TcpOnClose, "OnClose", kFunc, 0, nullptr, 0},
    {dispid::TcpOnError, "OnError", kFunc, RV_PARAMS(ErrorParams), 0},
};

// For constants only the name and the last field count; DISPID, invoke kind and parameters stay
// empty. The last field is the value itself, so ntNoNumber is 4.
const AxMemberDesc NumberTypeMembers[] = {
    {0, "ntValidNumber", 0, 0, nullptr, 0}, {0, "ntUnnotify", 0, 0, nullptr, 1},
    {0, "ntOutOfRange", 0, 0, nullptr, 2},  {0, "ntPublicPhone", 0, 0, nullptr, 3},
    {0, "ntNoNumber", 0, 0, nullptr, 4},    {0, "ntError", 0, 0, nullptr, 5},
};

#undef RV_PARAMS

// Each name must be spelled exactly like an entry in Types, because nothing but the text connects
// them. Both entries are defaults, one per direction: the first is the interface the object
// implements, the one marked FSOURCE is the interface it calls on its listeners.
const AxImplDesc MulticastReceiverImpls[] = {
    {"IMulticastReceiver", IMPLTYPEFLAG_FDEFAULT},
    {"IMulticastReceiverEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};
// No source interface, since a NumberData object raises no events.
const AxImplDesc NumberDataImpls[] = {{"INumberData", IMPLTYPEFLAG_FDEFAULT}};
const AxImplDesc TcpReceiverImpls[] = {
    {"ITcpReceiver", IMPLTYPEFLAG_FDEFAULT},
    {"ITcpReceiverEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};

// Binds only to a real array, so passing a pointer fails to compile instead of giving a wrong
// count. CountOf(NumberTypeMembers) is 6.
template <class T, size_t N>
constexpr uint32_t CountOf(const T (&)[N]) {
  return static_cast<uint32_t>(N);
}

// Marks an interface that can be called through its function table as well as through Invoke. The
// event interfaces have flags 0 and are reached through Invoke alone.
constexpr uint32_t kDual = TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE;

// Each row ends in two count and pointer pairs, members and then implemented interfaces.
// Interfaces and the enumeration fill the first, classes the second, and the unused pair is 0,
// nullptr. The description text may be null, as it is for NumberType, so readers must check it
// before use.
const AxTypeDesc Types[] = {
    {TKIND_INTERFACE, "IMulticastReceiver", IID_IMulticastReceiver,
     "MulticastReceiver オブジェクト のディスパッチ インターフェース", kDual,
     CountOf(MulticastReceiverMembers), MulticastReceiverMembers, 0, nullptr},
    {TKIND_DISPATCH, "IMulticastReceiverEvents", DIID_IMulticastReceiverEvents,
     "MulticastReceiver オブジェクト のイベント インターフェース", 0,
     CountOf(MulticastReceiverEventMembers), MulticastReceiverEventMembers, 0, nullptr},
    {TKIND_COCLASS, "MulticastReceiver", CLSID_MulticastReceiver, "MulticastReceiver オブジェクト",
     TYPEFLAG_FCANCREATE, 0, nullptr, CountOf(MulticastReceiverImpls), MulticastReceiverImpls},
    {TKIND_INTERFACE, "INumberData", IID_INumberData,
     "NumberData オブジェクト のディスパッチ インターフェース", kDual, CountOf(NumberDataMembers),
     NumberDataMembers, 0, nullptr},
    {TKIND_COCLASS, "NumberData", CLSID_NumberData, "NumberData オブジェクト", TYPEFLAG_FCANCREATE,
     0, nullptr, CountOf(NumberDataImpls), NumberDataImpls},
    {TKIND_INTERFACE, "ITcpReceiver", IID_ITcpReceiver,
     "TcpReceiver オブジェクト のディスパッチ インターフェース", kDual, CountOf(TcpReceiverMembers),
     TcpReceiverMembers, 0, nullptr},
    {TKIND_DISPATCH, "ITcpReceiverEvents", DIID_ITcpReceiverEvents,
     "TcpReceiver オブジェクト のイベント インターフェース", 0, CountOf(TcpReceiverEventMembers),
     TcpReceiverEventMembers, 0, nullptr},
    {TKIND_COCLASS, "TcpReceiver", CLSID_TcpReceiver, "TcpReceiver オブジェクト",
     TYPEFLAG_FCANCREATE, 0, nullptr, CountOf(TcpReceiverImpls), TcpReceiverImpls},
    {TKIND_ENUM, "NumberType", GUID_NumberType, nullptr, 0, CountOf(NumberTypeMembers),
     NumberTypeMembers, 0, nullptr},
};

}  // namespace

// Gives code outside access to the tables above, which are otherwise private to this source. They
// have static storage, so pointers taken from here stay valid while the library is loaded.
const AxTypeLibDesc NumberReceiverTypeLib = {
    "NumberReceiver",
    LIBID_NumberReceiver,
    1,
    0,
    0x409,
    "Ringvane クライアントライブラリ",
    CountOf(Types),
    Types,
};

// Compares the names in table order, with case, and returns a reference into Types that the caller
// must not free. "ITcpReceiver" matches at the sixth entry. Classes and the enumeration are found
// as well as interfaces. The name must not be null, because strcmp reads it.
const AxTypeDesc& NumberReceiverType(const char* name) {
  for (const AxTypeDesc& t : Types)
    if (std::strcmp(t.Name, name) == 0)
      return t;
  // An unknown name, such as "itcpreceiver" with the wrong case, is treated as a programming error
  // and not as an empty result, so callers need no null check.
  throw std::logic_error(std::string("no type ") + name);
}

}  // namespace rv
