/* A controller written in C, as C programs use the runtime: vanecom.so registered in a store
 * of its own, a TcpReceiver created by its programmatic identifier and driven both through its
 * dual table and by name through Invoke, the failure of ReadMemory2 read back as the thread's
 * error information. Run as: automation_c_controller <bin-dir>; status 0 when all held. */

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "automation/Automation.h"
#include "receiver/NumberReceiver.h"

static const IID IID_ITcpReceiver = {
    0x62748D5D, 0x11DF, 0x4BB3, {0xBB, 0xD7, 0x07, 0x93, 0x89, 0xFB, 0x51, 0x50}};

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static void RemoveStore(const char* dir) {
  char path[512];
  const char* names[] = {"automation.store", "automation.store.lock"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    snprintf(path, sizeof path, "%s/%s", dir, names[i]);
    unlink(path);
  }
  rmdir(dir);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <bin-dir>\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/ringvane-c-controller-XXXXXX";
  if (!mkdtemp(dir))
    return 2;
  char store[512], library[512];
  snprintf(store, sizeof store, "%s/automation.store", dir);
  snprintf(library, sizeof library, "%s/vanecom.so", argv[1]);
  setenv("RINGVANE_AUTOMATION_STORE", store, 1); /* before the runtime's first use */

  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL);
  if (lib) {
    AxDllRegisterServerFn reg = (AxDllRegisterServerFn)dlsym(lib, "DllRegisterServer");
    CHECK(reg && reg() == S_OK);
    dlclose(lib);
  }

  IDispatch* d = NULL;
  CHECK(AxCreateObject("NumberReceiver.TcpReceiver", &IID_IDispatch, (void**)&d) == S_OK);
  ITcpReceiver* tcp = NULL;
  if (d) {
    CHECK(d->lpVtbl->QueryInterface(d, &IID_ITcpReceiver, (void**)&tcp) == S_OK);
    d->lpVtbl->Release(d);
  }
  if (tcp) {
    AxString host = AxAllocString("no-such-host.invalid");
    CHECK(tcp->lpVtbl->put_ServerAddr(tcp, host) == S_OK);
    AxFreeString(host);
    VARIANT_BOOL ok = VARIANT_TRUE;
    CHECK(tcp->lpVtbl->Open(tcp, &ok) == S_OK && ok == VARIANT_FALSE);

    /* The same object by name. */
    const char* names[] = {"lasterror"};
    DISPID id = 0;
    CHECK(tcp->lpVtbl->GetIDsOfNames(tcp, &IID_NULL, names, 1, 0x409, &id) == S_OK && id == 7);
    DISPPARAMS none = {NULL, NULL, 0, 0};
    VARIANT result;
    AxVariantInit(&result);
    CHECK(tcp->lpVtbl->Invoke(tcp, id, &IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &result, NULL,
                              NULL) == S_OK);
    CHECK(result.vt == VT_I4 && result.u.lVal == 105);

    INumberData* data = NULL;
    CHECK(tcp->lpVtbl->ReadMemory2(tcp, 0, 1, &data) == E_FAIL && data == NULL);
    EXCEPINFO info;
    memset(&info, 0, sizeof info);
    CHECK(AxGetErrorInfo(&info) == S_OK);
    CHECK(info.bstrDescription && strcmp(info.bstrDescription, "オープンしていません。") == 0);
    AxClearExcepInfo(&info);
    int32_t code = 0;
    CHECK(tcp->lpVtbl->get_LastError(tcp, &code) == S_OK && code == 100);
    CHECK(tcp->lpVtbl->Release(tcp) == 0);
  }

  RemoveStore(dir);
  if (failures)
    fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
