// Values of the automation runtime: status texts, identifiers, texts, variants, type library
// lookups and the apartment's message queue.

#include "automation/Automation.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"

extern "C" {

// Supplies the plain C helpers that automation servers and controllers share for passing values
// across the library boundary. Variants, exception records and the thread's error information all
// build on the counted text block, whose length sits just before the first byte, so their texts
// must come from the allocators here. Clearing and copying a variant apply matching ownership
// rules to texts and interface references. Error information goes through a per-thread slot,
// filled by the setter and emptied when read. Type lookups return pointers into the library's own
// tables, and the pump works on the calling thread's queue.
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// Our own type information interface (its layout is not COM's ITypeInfo, so neither is its
// identifier).
const IID IID_IAxTypeInfo = {
    0xC998A5A2, 0x6DCB, 0x4E00, {0xAD, 0xE0, 0x42, 0x77, 0x7F, 0x16, 0x7D, 0x6F}};

// Codes that share a number can have only one case label, so the texts for 0x80040200 and
// 0x80040201 are the connection ones. An unlisted code is judged by its sign alone: 2 gives
// "success", any unlisted negative value "failure".
const char* AxStatusText(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return "success";
    case S_FALSE:
      return "false";
    case E_NOTIMPL:
      return "not implemented";
    case E_NOINTERFACE:
      return "no such interface supported";
    case E_POINTER:
      return "invalid pointer";
    case E_FAIL:
      return "unspecified error";
    case E_UNEXPECTED:
      return "catastrophic failure";
    case E_OUTOFMEMORY:
      return "out of memory";
    case E_INVALIDARG:
      return "invalid argument";
    case CLASS_E_NOAGGREGATION:
      return "class does not support aggregation";
    case CLASS_E_CLASSNOTAVAILABLE:
      return "class not available";
    case REGDB_E_READREGDB:
      return "could not read the registration store";
    case REGDB_E_WRITEREGDB:
      return "could not write the registration store";
    case REGDB_E_CLASSNOTREG:
      return "class not registered";
    case CO_E_CLASSSTRING:
      return "invalid class string";
    case CO_E_DLLNOTFOUND:
      return "server library not found";
    case CO_E_ERRORINDLL:
      return "error in the server library";
    case CONNECT_E_NOCONNECTION:
      return "no connection";  // also SELFREG_E_TYPELIB
    case CONNECT_E_ADVISELIMIT:
      return "connection limit reached";  // also SELFREG_E_CLASS
    case CONNECT_E_CANNOTCONNECT:
      return "cannot connect";
    case DISP_E_UNKNOWNINTERFACE:
      return "unknown interface";
    case DISP_E_MEMBERNOTFOUND:
      return "member not found";
    case DISP_E_PARAMNOTFOUND:
      return "parameter not found";
    case DISP_E_TYPEMISMATCH:
      return "type mismatch";
    case DISP_E_UNKNOWNNAME:
      return "unknown name";
    case DISP_E_NONAMEDARGS:
      return "no named arguments";
    case DISP_E_BADVARTYPE:
      return "bad variable type";
    case DISP_E_EXCEPTION:
      return "exception occurred";
    case DISP_E_OVERFLOW:
      return "out of present range";
    case DISP_E_BADPARAMCOUNT:
      return "invalid number of parameters";
    case TYPE_E_LIBNOTREGISTERED:
      return "library not registered";
    case TYPE_E_ELEMENTNOTFOUND:
      return "element not found";
    default:
      return AX_SUCCEEDED(hr) ? "success" : "failure";
  }
}

// The size 39 is 38 characters plus the terminating zero. The fourth group is the first two bytes
// of Data4, the last group the other six.
void AxGuidToString(const GUID* g, char* buf) {
  std::snprintf(buf, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g->Data1, g->Data2,
                g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4],
                g->Data4[5], g->Data4[6], g->Data4[7]);
}

HRESULT AxGuidFromString(const char* text, GUID* guid) {
  if (!text || !guid)
    return E_POINTER;
  // {8-4-4-4-12}: 38 characters, braces and dashes at fixed places, hex digits elsewhere.
  if (std::strlen(text) != 38 || text[0] != '{' || text[37] != '}')
    return E_INVALIDARG;
  uint8_t bytes[16];
  // Counts hex digits only, not dashes: the 36 inner positions less 4 dashes give 32 digits, which
  // fill the 16 bytes exactly.
  int nibbles = 0;
  for (int i = 1; i < 37; ++i) {
    char c = text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-')
        return E_INVALIDARG;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return E_INVALIDARG;
    // An even digit sets the high half of a byte and clears the low half, the next digit fills the
    // low half: "A5" stores 0xA0, then 0xA5.
    if (nibbles % 2 == 0)
      bytes[nibbles / 2] = static_cast<uint8_t>(v << 4);
    else
      bytes[nibbles / 2] = static_cast<uint8_t>(bytes[nibbles / 2] | v);
    ++nibbles;
  }
  // The text shows each number's highest byte first, so the fields are assembled by shifts
  // whatever the machine's byte order: "00020400" gives 0x00020400. The output is written only
  // here, after every character has passed, so a failed parse leaves it unchanged.
  guid->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                (uint32_t(bytes[2]) << 8) | bytes[3];
  guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return S_OK;
}

// A null on either side compares unequal, even when both are null.
int AxGuidEqual(const GUID* a, const GUID* b) {
  return a && b && a->Data1 == b->Data1 && a->Data2 == b->Data2 && a->Data3 == b->Data3 &&
         std::memcmp(a->Data4, b->Data4, 8) == 0;
}

// ---- texts: [uint32 byte count][bytes][0] ----

AxString AxAllocStringLen(const char* bytes, uint32_t len) {
  // For "abc" the block is 8 bytes: the count 3 in the first four, the text at offset 4, the
  // closing zero at offset 7.
  auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + len + 1));
  if (!block)
    return nullptr;
  std::memcpy(block, &len, sizeof len);
  char* text = block + sizeof(uint32_t);
  // A length without source bytes gives a zero-filled text of that length, which the caller can
  // fill in place.
  if (bytes && len)
    std::memcpy(text, bytes, len);
  else if (len)
    std::memset(text, 0, len);
  text[len] = '\0';
  return text;
}

AxString AxAllocString(const char* utf8) {
  // The length ends at the first zero byte; a text that contains zeros has to go through
  // AxAllocStringLen.
  return AxAllocStringLen(utf8, utf8 ? static_cast<uint32_t>(std::strlen(utf8)) : 0);
}

void AxFreeString(AxString s) {
  // The allocation starts at the count, four bytes before the text, and free needs that address.
  if (s)
    std::free(s - sizeof(uint32_t));
}

uint32_t AxStringLen(AxString s) {
  if (!s)
    return 0;
  uint32_t len;
  std::memcpy(&len, s - sizeof(uint32_t), sizeof len);
  return len;
}

// ---- variants ----

void AxVariantInit(VARIANT* v) {
  if (v)
    std::memset(v, 0, sizeof *v);
}

HRESULT AxVariantClear(VARIANT* v) {
  if (!v)
    return E_POINTER;
  // A by-reference variant points to storage the caller owns, so freeing through it would release
  // something the caller still holds.
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR:
        AxFreeString(v->u.bstrVal);
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        // Both interface kinds can be released through punkVal, because the pointers share the
        // union and every table begins with the IUnknown operations.
        if (v->u.punkVal)
          v->u.punkVal->lpVtbl->Release(v->u.punkVal);
        break;
      default:
        break;
    }
  }
  // Leaves VT_EMPTY with a null pointer, so clearing the same variant twice frees nothing twice.
  AxVariantInit(v);
  return S_OK;
}

HRESULT AxVariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src)
    return E_POINTER;
  // Without this test, copying a variant onto itself would free its text before it is read.
  if (dst == src)
    return S_OK;
  // Reads the old type of dst to free its content, so dst must be initialised beforehand.
  AxVariantClear(dst);
  *dst = *src;
  if (src->vt == VT_BSTR) {
    // The copy above duplicated only the pointer; a new text keeps the two variants from freeing
    // the same block. The stored length is used, so zeros inside survive, and a null text becomes
    // an allocated empty one.
    dst->u.bstrVal = AxAllocStringLen(src->u.bstrVal, AxStringLen(src->u.bstrVal));
  } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->u.punkVal) {
    // Both variants now hold the pointer and each will release it. By-reference variants match
    // neither branch, so the copy refers to the same caller storage.
    src->u.punkVal->lpVtbl->AddRef(src->u.punkVal);
  }
  return S_OK;
}

void AxClearExcepInfo(EXCEPINFO* info) {
  if (!info)
    return;
  // Both fields must be null or runtime texts on entry. They are set to null below, so a second
  // call frees nothing.
  AxFreeString(info->bstrSource);
  AxFreeString(info->bstrDescription);
  info->bstrSource = nullptr;
  info->bstrDescription = nullptr;
  info->scode = S_OK;
}

// ---- error information ----

namespace {

// Holds its own copies of the texts, so the server may free its EXCEPINFO once the information is
// set. Set tells a recorded error with empty texts from no error.
struct TErrorInfo {
  bool Set = false;
  std::string Source, Description;
  HRESULT Scode = S_OK;
};
// One slot per thread, so a failure on one thread cannot replace what another is about to read.
thread_local TErrorInfo t_errorInfo;

}  // namespace

void AxSetErrorInfo(const EXCEPINFO* info) {
  TErrorInfo& e = t_errorInfo;
  e.Set = info != nullptr;
  e.Source = info ? std::string(info->bstrSource, AxStringLen(info->bstrSource)) : std::string();
  e.Description =
      info ? std::string(info->bstrDescription, AxStringLen(info->bstrDescription)) : std::string();
  e.Scode = info ? info->scode : S_OK;
}

HRESULT AxGetErrorInfo(EXCEPINFO* info) {
  if (!info)
    return E_POINTER;
  TErrorInfo& e = t_errorInfo;
  // The old pointers in info are overwritten, not freed, so it should hold no texts on entry.
  // Texts are allocated even when no error is set.
  info->bstrSource = AxAllocStringLen(e.Source.data(), static_cast<uint32_t>(e.Source.size()));
  info->bstrDescription =
      AxAllocStringLen(e.Description.data(), static_cast<uint32_t>(e.Description.size()));
  info->scode = e.Scode;
  // Must be saved before the next call, which resets Set along with the texts.
  const bool wasSet = e.Set;
  AxSetErrorInfo(nullptr);
  return wasSet ? S_OK : S_FALSE;
}

// ---- type libraries ----

const AxTypeDesc* AxFindType(const AxTypeLibDesc* lib, const char* name) {
  if (!lib || !name)
    return nullptr;
  // The first match in table order wins. The result points into the library's table and is not for
  // the caller to free.
  for (uint32_t i = 0; i < lib->TypeCount; ++i)
    if (strcasecmp(lib->Types[i].Name, name) == 0)
      return &lib->Types[i];
  return nullptr;
}

const AxTypeDesc* AxFindTypeByGuid(const AxTypeLibDesc* lib, const GUID* guid) {
  if (!lib || !guid)
    return nullptr;
  for (uint32_t i = 0; i < lib->TypeCount; ++i)
    if (AxGuidEqual(&lib->Types[i].Guid, guid))
      return &lib->Types[i];
  return nullptr;
}

// ---- the apartment ----

int32_t AxPumpMessages(int32_t timeoutMs) {
  auto queue = rv::TMessageQueue::Current();
  // Waits only when nothing is queued, so items already there are delivered at once; a timeout of
  // 0 never waits.
  if (queue->PendingCount() == 0 && timeoutMs != 0) {
    pollfd pfd{queue->WakeFd(), POLLIN, 0};
    int rc;
    do {
      // Every negative timeout becomes -1, the value poll defines as waiting without limit. A
      // signal that interrupts the wait starts it again instead of ending it.
      rc = poll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (rc < 0 && errno == EINTR);
  }
  // Reached after a timeout as well, not only when the descriptor became readable.
  return static_cast<int32_t>(queue->Pump());
}

int32_t AxMessageQueueFd(void) {
  // The descriptor belongs to the calling thread's queue, so ask for it on the thread that will
  // pump.
  return rv::TMessageQueue::Current()->WakeFd();
}

}  // extern "C"
