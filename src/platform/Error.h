#pragma once

// The general exception of the system. Every layer raises its own exception class derived from
// EError: a message and a signed 32-bit code (the layer's own code, a socket error number, or 0
// where the layer has none). Calls that report a failure instead of raising it (a wait whose
// caller raises with its own text, a parsed command result) return a TResult that carries the
// same code.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace rv {

class EError : public std::runtime_error {
 public:
  explicit EError(const std::string& message, int32_t errorCode = 0);

  // The message as raised; what() gives the same text.
  std::string Message() const { return what(); }
  // The layer's code; 0 for layers without codes.
  int32_t ErrorCode() const { return errorCode_; }

 private:
  int32_t errorCode_;
};

// A value, or the code of the failure that stopped the call (for system calls, errno read right
// after the call). TResult<> is a bare success or failure.
template <class T = std::monostate>
class TResult {
 public:
  TResult() = default;                            // success with a default value
  TResult(T value) : value_(std::move(value)) {}  // NOLINT: a value converts to its result
  static TResult Failure(int32_t errorCode) { return TResult(T{}, errorCode); }

  bool Ok() const { return ok_; }
  // The failure's code; 0 after a success.
  int32_t ErrorCode() const { return errorCode_; }
  // The value of a successful call; a default value after a failure.
  const T& Value() const { return value_; }

  // The value, or E(message, code) raised for a failure.
  template <class E>
  const T& ValueOrRaise(const std::string& message) const {
    if (!ok_)
      throw E(message, errorCode_);
    return value_;
  }

 private:
  TResult(T value, int32_t errorCode)
      : value_(std::move(value)), errorCode_(errorCode), ok_(false) {}

  T value_{};
  int32_t errorCode_ = 0;
  bool ok_ = true;
};

}  // namespace rv
