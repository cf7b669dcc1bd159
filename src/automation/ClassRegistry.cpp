// Registration of server libraries in the store, creation of registered classes, and the table
// of type libraries announced by loaded servers.

#include "automation/ClassRegistry.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rv::automation {
namespace {

// The key of a type library version: "TypeLib/{...}/1.0".
std::string TypeLibVersionKey(const AxTypeLibDesc& lib) {
  return "TypeLib/" + GuidText(lib.LibId) + "/" + std::to_string(lib.MajorVersion) + "." +
         std::to_string(lib.MinorVersion);
}

// The decimal "major.minor" text, so major 1 and minor 0 give "1.0". It goes into the store as a
// value beside each interface and class, and has the same form as the last part of the key from
// TypeLibVersionKey.
std::string VersionText(const AxTypeLibDesc& lib) {
  return std::to_string(lib.MajorVersion) + "." + std::to_string(lib.MinorVersion);
}

// Lower-case hexadecimal without prefix or padding: 1033 becomes "409". A 32-bit value needs at
// most eight digits and the final zero, so the buffer can't overflow.
std::string HexLcid(uint32_t lcid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", lcid);
  return buf;
}

std::string ProgId(const AxTypeLibDesc& lib, const AxTypeDesc& type) {
  return std::string(lib.Name) + "." + type.Name;
}

// Both registering and removing choose classes by this test. The two must agree, or entries of a
// class would stay behind after unregistering.
bool IsCreatableClass(const AxTypeDesc& type) {
  return type.Kind == TKIND_COCLASS && (type.Flags & TYPEFLAG_FCANCREATE);
}

// Server libraries loaded by this process, by path. `Pinned` ones (whose type library a
// controller may hold) are never unloaded.
struct TLoadedLibrary {
  // Null only in an entry LoadServer has just inserted; it is filled before the lock is released.
  void* Handle = nullptr;
  bool Pinned = false;
};

// Mutex guards both containers. TypeLibs holds borrowed pointers to descriptions that belong to
// the servers, so a server has to withdraw its own before its memory goes away.
struct TRuntimeState {
  std::mutex Mutex;
  std::map<std::string, TLoadedLibrary> Libraries;
  std::vector<const AxTypeLibDesc*> TypeLibs;
};

// Made at its first use, which is at the latest when the first server library announces its
// type library, so it goes only after every server library's own finalisation.
TRuntimeState& State() {
  static TRuntimeState state;
  return state;
}

// Gives the handle of the library at `path`, loading it only when the table has no entry for that
// exact text. The handle stays owned by the table, so callers must not close it.
HRESULT LoadServer(const std::string& path, bool pin, void** handle) {
  auto& st = State();
  std::lock_guard<std::mutex> lock(st.Mutex);
  auto it = st.Libraries.find(path);
  if (it == st.Libraries.end()) {
    // The library's own load-time initialisation announces its type library, which takes the
    // same lock: load outside it.
    st.Mutex.unlock();
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
    // symbols of one server from satisfying those of another.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Taken again before any return, because the guard's destructor unlocks the mutex and must
    // find it held.
    st.Mutex.lock();
    if (!h)
      return CO_E_DLLNOTFOUND;
    // The table may have changed while the lock was released, so the earlier iterator is not
    // reused; try_emplace leaves an entry that is already there as it is.
    it = st.Libraries.try_emplace(path).first;
    if (it->second.Handle && it->second.Handle != h)
      dlclose(h);  // another thread loaded it meanwhile; keep one reference
    else
      it->second.Handle = h;
  }
  // Pinning is one-way: a later load with `pin` false leaves a pinned library pinned.
  it->second.Pinned = it->second.Pinned || pin;
  *handle = it->second.Handle;
  return S_OK;
}

// Matches the identifier and major version and ignores the minor one; the earliest announced match
// wins. The pointer is used after the lock is gone, so the caller must have pinned the library, as
// AxLoadRegTypeLib does.
const AxTypeLibDesc* AnnouncedTypeLib(const GUID& libId, uint16_t major) {
  auto& st = State();
  std::lock_guard<std::mutex> lock(st.Mutex);
  for (const AxTypeLibDesc* lib : st.TypeLibs)
    if (AxGuidEqual(&lib->LibId, &libId) && lib->MajorVersion == major)
      return lib;
  return nullptr;
}

// The value of (key, name) in the process's store: S_OK with it, `absent` when the store has
// none, REGDB_E_READREGDB when the store exists but cannot be read (told as such, never as a
// missing entry).
HRESULT StoreValue(const std::string& key, const std::string& name, HRESULT absent,
                   std::string& value) {
  const std::optional<TRegistrationStore::TEntries> entries = ProcessStore().Read();
  if (!entries)
    return REGDB_E_READREGDB;
  // An entry is identified by key and name together; the empty name selects the key's default
  // value. On failure `value` is left untouched.
  const auto it = entries->find({key, name});
  if (it == entries->end())
    return absent;
  value = it->second;
  return S_OK;
}

// The status of a change of the process's store; `failed` when it could not be written.
HRESULT EditStatus(TRegistrationStore::TEditStatus status, HRESULT failed) {
  switch (status) {
    case TRegistrationStore::TEditStatus::Done:
      return S_OK;
    case TRegistrationStore::TEditStatus::Unreadable:
      return REGDB_E_READREGDB;
    case TRegistrationStore::TEditStatus::Failed:
      break;
  }
  // Each caller picks this status, so a failed write reads as a store error or as a registration
  // error depending on the operation.
  return failed;
}

}  // namespace

TRegistrationStore& ProcessStore() {
  static TRegistrationStore store(TRegistrationStore::DefaultPath());
  return store;
}

std::string GuidText(const GUID& guid) {
  // 38 characters of braced text and the final zero.
  char buf[39];
  AxGuidToString(&guid, buf);
  return buf;
}

void AddServerEntries(TRegistrationStore::TEntries& e, const AxTypeLibDesc& lib,
                      const std::string& path) {
  const std::string libId = GuidText(lib.LibId);
  const std::string libKey = TypeLibVersionKey(lib);
  // Keeps the final slash: "/opt/rv/vanecom.so" gives "/opt/rv/". Without any slash, rfind returns
  // npos, adding 1 wraps to 0, and the directory is empty.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  e[{libKey, ""}] = lib.HelpString ? lib.HelpString : lib.Name;
  // AxLoadRegTypeLib finds the library by the "/linux64" ending of this key, so the two must
  // change together.
  e[{libKey + "/" + HexLcid(lib.Lcid) + "/linux64", ""}] = path;
  e[{libKey + "/FLAGS", ""}] = "0";
  e[{libKey + "/HELPDIR", ""}] = dir;
  for (uint32_t i = 0; i < lib.TypeCount; ++i) {
    const AxTypeDesc& t = lib.Types[i];
    const std::string id = GuidText(t.Guid);
    if (t.Kind == TKIND_INTERFACE || t.Kind == TKIND_DISPATCH) {
      e[{"Interface/" + id, ""}] = t.Name;
      e[{"Interface/" + id + "/TypeLib", ""}] = libId;
      e[{"Interface/" + id + "/TypeLib", "Version"}] = VersionText(lib);
    } else if (IsCreatableClass(t)) {
      const std::string key = "CLSID/" + id;
      const std::string progId = ProgId(lib, t);
      const std::string description = t.HelpString ? t.HelpString : t.Name;
      e[{key, ""}] = description;
      // AxCreateInstance reads this default value to learn which library to load.
      e[{key + "/InprocServer32", ""}] = path;
      e[{key + "/InprocServer32", "ThreadingModel"}] = "Apartment";
      e[{key + "/ProgID", ""}] = progId;
      e[{key + "/TypeLib", ""}] = libId;
      e[{key + "/Version", ""}] = VersionText(lib);
      e[{progId, ""}] = description;
      // The way from a programmatic identifier to its class, read by AxCLSIDFromProgID.
      e[{progId + "/CLSID", ""}] = id;
    }
  }
}

// Works out the keys from `lib` again instead of reading them from the store, so `lib` must carry
// the same identifiers, version and names as at registration. Deleting a top key also takes the
// subkeys AddServerEntries put under it.
void RemoveServerEntries(TRegistrationStore::TEntries& e, const AxTypeLibDesc& lib) {
  TRegistrationStore::DeleteTree(e, TypeLibVersionKey(lib));
  for (uint32_t i = 0; i < lib.TypeCount; ++i) {
    const AxTypeDesc& t = lib.Types[i];
    if (t.Kind == TKIND_INTERFACE || t.Kind == TKIND_DISPATCH) {
      TRegistrationStore::DeleteTree(e, "Interface/" + GuidText(t.Guid));
    } else if (IsCreatableClass(t)) {
      TRegistrationStore::DeleteTree(e, "CLSID/" + GuidText(t.Guid));
      TRegistrationStore::DeleteTree(e, ProgId(lib, t));
    }
  }
}

}  // namespace rv::automation

using rv::automation::ProcessStore;
using rv::automation::TRegistrationStore;

extern "C" {

int32_t AxRegStorePath(char* buf, uint32_t size) {
  const std::string& path = ProcessStore().Path();
  if (buf && size > 0)
    std::snprintf(buf, size, "%s", path.c_str());
  // Counts the final zero and doesn't depend on `size`: a 30-character path gives 31 even when the
  // copy was cut short. A caller can pass a null buffer first to learn the size.
  return static_cast<int32_t>(path.size() + 1);
}

HRESULT AxRegGetValue(const char* key, const char* name, AxString* value) {
  if (!key || !value)
    return E_POINTER;
  *value = nullptr;
  std::string v;
  // A missing entry and an unreadable store deliberately share one status here; a null name means
  // the default value.
  const HRESULT hr = rv::automation::StoreValue(key, name ? name : "", REGDB_E_READREGDB, v);
  if (AX_FAILED(hr))
    return hr;
  *value = AxAllocStringLen(v.data(), static_cast<uint32_t>(v.size()));
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT AxRegSetValue(const char* key, const char* name, const char* value) {
  if (!key || !value)
    return E_POINTER;
  const auto status = ProcessStore().Edit([&](TRegistrationStore::TEntries& e) {
    e[{key, name ? name : ""}] = value;
    return true;
  });
  return rv::automation::EditStatus(status, REGDB_E_WRITEREGDB);
}

HRESULT AxRegDeleteTree(const char* key) {
  if (!key)
    return E_POINTER;
  const auto status = ProcessStore().Edit([&](TRegistrationStore::TEntries& e) {
    TRegistrationStore::DeleteTree(e, key);
    return true;
  });
  return rv::automation::EditStatus(status, REGDB_E_WRITEREGDB);
}

HRESULT AxRegisterServer(const AxTypeLibDesc* lib, const char* libraryPath) {
  if (!lib || !libraryPath)
    return E_POINTER;
  const auto status = ProcessStore().Edit([&](TRegistrationStore::TEntries& e) {
    rv::automation::AddServerEntries(e, *lib, libraryPath);
    return true;
  });
  // This status has the same number as CONNECT_E_ADVISELIMIT, so its meaning depends on which
  // function returned it.
  return rv::automation::EditStatus(status, SELFREG_E_CLASS);
}

HRESULT AxUnregisterServer(const AxTypeLibDesc* lib) {
  if (!lib)
    return E_POINTER;
  const auto status = ProcessStore().Edit([&](TRegistrationStore::TEntries& e) {
    rv::automation::RemoveServerEntries(e, *lib);
    return true;
  });
  return rv::automation::EditStatus(status, SELFREG_E_CLASS);
}

HRESULT AxCLSIDFromProgID(const char* progId, CLSID* clsid) {
  if (!progId || !clsid)
    return E_POINTER;
  std::string v;
  const HRESULT hr =
      rv::automation::StoreValue(std::string(progId) + "/CLSID", "", REGDB_E_CLASSNOTREG, v);
  if (AX_FAILED(hr))
    return hr;
  // An entry that exists but doesn't hold a braced identifier gives CO_E_CLASSSTRING, which tells
  // it apart from an unregistered class.
  return AX_SUCCEEDED(AxGuidFromString(v.c_str(), clsid)) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT AxCreateInstance(const CLSID* clsid, const IID* iid, void** out) {
  if (!clsid || !iid || !out)
    return E_POINTER;
  *out = nullptr;
  std::string path;
  HRESULT hr =
      rv::automation::StoreValue("CLSID/" + rv::automation::GuidText(*clsid) + "/InprocServer32",
                                 "", REGDB_E_CLASSNOTREG, path);
  if (AX_FAILED(hr))
    return hr;
  if (path.empty())
    return REGDB_E_CLASSNOTREG;
  void* handle = nullptr;
  // Not pinned: AxFreeUnusedLibraries may unload the library once its DllCanUnloadNow answers
  // S_OK.
  hr = rv::automation::LoadServer(path, false, &handle);
  if (AX_FAILED(hr))
    return hr;
  auto getClassObject = reinterpret_cast<AxDllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  if (!getClassObject)
    return CO_E_ERRORINDLL;
  IClassFactory* factory = nullptr;
  hr = getClassObject(clsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (AX_FAILED(hr))
    return hr;
  // The null outer object means no aggregation. The factory is released whether or not creation
  // succeeds, and `out` carries a reference of its own.
  hr = factory->lpVtbl->CreateInstance(factory, nullptr, iid, out);
  factory->lpVtbl->Release(factory);
  return hr;
}

HRESULT AxCreateObject(const char* progIdOrClsid, const IID* iid, void** out) {
  if (!progIdOrClsid || !iid || !out)
    return E_POINTER;
  *out = nullptr;
  CLSID clsid;
  // The first character alone decides: "{" means a class identifier, and a malformed one fails
  // without being tried as a programmatic identifier.
  HRESULT hr =
      progIdOrClsid[0] == '{'
          ? (AX_SUCCEEDED(AxGuidFromString(progIdOrClsid, &clsid)) ? S_OK : CO_E_CLASSSTRING)
          : AxCLSIDFromProgID(progIdOrClsid, &clsid);
  if (AX_FAILED(hr))
    return hr;
  return AxCreateInstance(&clsid, iid, out);
}

void AxFreeUnusedLibraries(void) {
  auto& st = rv::automation::State();
  // Handles are gathered under the lock and closed after it, since AxWithdrawTypeLib takes the
  // same non-recursive mutex during dlclose.
  std::vector<void*> unload;
  {
    std::lock_guard<std::mutex> lock(st.Mutex);
    for (auto it = st.Libraries.begin(); it != st.Libraries.end();) {
      auto canUnload =
          reinterpret_cast<AxDllCanUnloadNowFn>(dlsym(it->second.Handle, "DllCanUnloadNow"));
      // Runs with the lock held, so a server's DllCanUnloadNow must not call back into functions
      // that take it, such as AxCreateInstance. A library without that export stays loaded.
      if (!it->second.Pinned && canUnload && canUnload() == S_OK) {
        unload.push_back(it->second.Handle);
        it = st.Libraries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (void* h : unload)
    dlclose(h);  // its finalisation withdraws its type library under the lock
}

void AxAnnounceTypeLib(const AxTypeLibDesc* lib) {
  if (!lib)
    return;
  auto& st = rv::automation::State();
  std::lock_guard<std::mutex> lock(st.Mutex);
  // Keeps the pointer, not a copy. During a load this runs inside dlopen, on the thread that is in
  // LoadServer.
  st.TypeLibs.push_back(lib);
}

void AxWithdrawTypeLib(const AxTypeLibDesc* lib) {
  auto& st = rv::automation::State();
  std::lock_guard<std::mutex> lock(st.Mutex);
  // Compares addresses, not identifiers, so another library with the same identifier keeps its
  // entry; an unknown pointer changes nothing.
  std::erase(st.TypeLibs, lib);
}

HRESULT AxLoadRegTypeLib(const GUID* libId, uint16_t major, const AxTypeLibDesc** lib) {
  if (!libId || !lib)
    return E_POINTER;
  *lib = nullptr;
  // The registered path of any minor version of this major version.
  const std::string prefix =
      "TypeLib/" + rv::automation::GuidText(*libId) + "/" + std::to_string(major) + ".";
  const std::optional<TRegistrationStore::TEntries> entries = ProcessStore().Read();
  if (!entries)
    return REGDB_E_READREGDB;
  std::string path;
  for (const auto& [key, value] : *entries) {
    const std::string& k = key.first;
    if (k.compare(0, prefix.size(), prefix) == 0 && k.size() > 8 &&
        k.compare(k.size() - 8, 8, "/linux64") == 0) {
      path = value;
      break;
    }
  }
  if (path.empty())
    return TYPE_E_LIBNOTREGISTERED;
  void* handle = nullptr;
  // Pinned because the caller receives a pointer into the library's own data, which unloading
  // would leave dangling.
  HRESULT hr = rv::automation::LoadServer(path, true, &handle);
  if (AX_FAILED(hr))
    return hr;
  *lib = rv::automation::AnnouncedTypeLib(*libId, major);
  // Still null when the loaded library announced no type library of this identifier and major
  // version, for instance when the file at the registered path now holds another major version.
  return *lib ? S_OK : TYPE_E_LIBNOTREGISTERED;
}

}  // extern "C"
