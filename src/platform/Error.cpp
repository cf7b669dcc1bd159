#include "platform/Error.h"

namespace rv {

EError::EError(const std::string& message, int32_t errorCode)
    : std::runtime_error(message), errorCode_(errorCode) {}

}  // namespace rv
