#include "platform/SerialDevice.h"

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

}  // namespace rv
