#pragma once

// Who may read the server over HTTP: Basic authentication against the users of the settings
// (crypt(3) hashes, common/PasswordHash.h).
//
// A hash takes tens of milliseconds to check, on the HTTP dispatcher's one thread. So the
// credentials that passed are remembered (as a SHA-256 digest of the header, never the
// password; at most kCachedCredentials of them), and checks that fail are limited to
// kFailedChecksPerSecond: beyond that a request is refused without a check, which keeps a
// guessing client from stalling every other connection. A name that is not listed is checked
// against a hash all the same, so that the time does not tell which names exist.
//
// Owner thread only (the dispatcher's); the clock is injected for the limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/PasswordHash.h"
#include "platform/Clock.h"

namespace rv {

// The user name and password of an "Authorization: Basic …" value; nullopt when it is not one
// (another scheme, bad base64, no ':' in the decoded text).
struct TBasicCredentials {
  std::string User;
  std::string Password;
};
std::optional<TBasicCredentials> ParseBasicAuthorization(std::string_view value);

// Decodes standard base64 in its one spelling (padding to a multiple of four, zero bits after the
// last byte); nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

class THttpAuth {
 public:
  static constexpr size_t kCachedCredentials = 64;
  static constexpr int kFailedChecksPerSecond = 10;

  // `required` false: every request passes (loopback without users).
  THttpAuth(std::vector<TUserEntry> users, bool required, IClock& clock = SystemClock());

  bool Required() const { return required_; }
  // The user an Authorization header value names, when its password is right; nullopt
  // otherwise. Without `Required()` every value passes (as "").
  std::optional<std::string> Check(std::string_view authorization);

 private:
  using TDigest = std::array<unsigned char, 32>;
  struct TCached {
    TDigest Digest{};
    std::string User;
  };

  const std::vector<TUserEntry> users_;
  const bool required_;
  IClock& clock_;
  std::vector<TCached> cache_;  // the newest last
  uint32_t windowStart_ = 0;    // tick of the current one-second window of failed checks
  int failedInWindow_ = 0;
};

}  // namespace rv
