/* A server whose registration functions both report a failure (a negative status). */
#include <stdint.h>

int32_t DllRegisterServer(void) {
  return (int32_t)0x80004005u;
}

int32_t DllUnregisterServer(void) {
  return (int32_t)0x80004005u;
}
