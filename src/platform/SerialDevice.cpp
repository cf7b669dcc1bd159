/*
 * Keeps the last serial error per thread, so operations running at the same time cannot overwrite
 * each other's.
 */
#include "platform/SerialDevice.h"

#include <cerrno>

namespace rv {
namespace {

thread_local int t_lastError = 0;

}  // namespace

int SerialLastError() {
  return t_lastError;
}

void SetSerialLastError(int error) {
  t_lastError = error;
}

bool SerialDeviceGone(int error) {
  return error == EIO || error == ENODEV || error == ENXIO;
}

}  // namespace rv
