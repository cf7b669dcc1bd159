#pragma once

// Passwords of the users who may read the server over HTTP, kept only as crypt(3) hashes
// ("$y$…" yescrypt, "$6$…" SHA-512 and the other modern methods libcrypt knows), and the
// settings value that lists them: comma-separated "name:hash" entries.
//
// Rules:
// - A hash is one of libcrypt's modern methods (it starts with '$'); the old 13-character DES
//   form, which checks only the first eight bytes of a password, is refused.
// - A password is any byte string without NUL (crypt(3) takes a C string); a password holding
//   NUL matches no hash and is never hashed.
// - A check computes the hash of the offered password with the stored hash's method and salt and
//   compares the two in time that does not depend on where they differ.
// - A user name is 1..kMaxUserNameBytes printable ASCII characters other than ':' and ','.
//
// Every function may be called from any thread (libcrypt's re-entrant calls, each with its own
// work area).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace rv {

class EPasswordHash : public EError {
 public:
  using EError::EError;
};

// A new hash of the password: yescrypt with a salt from the system's random source. Raises
// EPasswordHash for a password holding NUL and when libcrypt fails (the code is errno).
std::string HashPassword(std::string_view password);

// Whether the password is the one the hash was made from. A hash that is not well formed
// matches no password.
bool CheckPassword(std::string_view password, std::string_view hash);

// Whether the text is a hash that CheckPassword can check: a modern method with valid
// parameters, printable ASCII without blanks, ':' or ','.
bool IsPasswordHash(std::string_view hash);

struct TUserEntry {
  std::string Name;
  std::string Hash;
};

inline constexpr size_t kMaxUserNameBytes = 64;

// Whether a users value can hold the name (see the rules above).
bool IsUserName(std::string_view name);

// The entries of a users value ("alice:$y$…,bob:$6$…"); blanks around an entry are dropped and
// an empty value lists nobody. Raises EPasswordHash naming the first bad entry: one without
// ':', a bad user name, a text that is no hash, or a name listed twice.
std::vector<TUserEntry> ParseUserList(std::string_view text);

// The users value that lists the entries, in their order.
std::string FormatUserList(const std::vector<TUserEntry>& users);

}  // namespace rv
