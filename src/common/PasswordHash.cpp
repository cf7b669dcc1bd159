#include "common/PasswordHash.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "common/TextUtil.h"

namespace rv {
namespace {

bool HoldsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Printable ASCII other than the characters that separate the users value's parts.
bool IsHashCharacter(char c) {
  return c > ' ' && c < 0x7f && c != ':' && c != ',';
}

// Equal lengths are compared byte by byte to the end whatever the first difference; the length
// of a stored hash is no secret (it follows from its method).
bool SameInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The cheap part of the test: the form, and a method with parameters that libcrypt takes (the
// older SHA-256 and MD5 methods count as legacy there, and are still checked).
bool HasHashForm(std::string_view hash) {
  if (hash.size() < 2 || hash.front() != '$' || hash.size() >= CRYPT_OUTPUT_SIZE)
    return false;
  for (char c : hash)
    if (!IsHashCharacter(c))
      return false;
  const std::string setting(hash);
  const int verdict = crypt_checksalt(setting.c_str());
  return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY;
}

// The hash of `password` with the method, parameters and salt of `setting`; empty when libcrypt
// refuses them.
std::string Crypt(std::string_view password, std::string_view setting) {
  auto work = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const std::string settingText(setting);
  const char* computed = crypt_r(phrase.c_str(), settingText.c_str(), work.get());
  // A failed call gives nullptr or a text starting with '*', which no hash does.
  if (computed == nullptr || computed[0] == '*')
    return {};
  return computed;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  if (HoldsNul(password))
    throw EPasswordHash("a password must not hold a NUL character");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // No random bytes given: libcrypt takes them from the system's random source.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr)
    throw EPasswordHash(std::string("crypt_gensalt_rn failed: ") + std::strerror(errno), errno);
  errno = 0;
  std::string hash = Crypt(password, setting);
  if (hash.empty())
    throw EPasswordHash(std::string("crypt_r failed: ") + std::strerror(errno), errno);
  return hash;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (HoldsNul(password) || !HasHashForm(hash))
    return false;
  // A hash cut short never matches: the computed one is whole.
  return SameInConstantTime(Crypt(password, hash), hash);
}

bool IsPasswordHash(std::string_view hash) {
  // libcrypt reads only the setting part of a hash; whether the rest is there and of the right
  // length shows in a hash made with it, which is exactly as long.
  return HasHashForm(hash) && Crypt("", hash).size() == hash.size();
}

bool IsUserName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserNameBytes)
    return false;
  for (char c : name)
    if (!IsHashCharacter(c))
      return false;
  return true;
}

std::vector<TUserEntry> ParseUserList(std::string_view text) {
  std::vector<TUserEntry> users;
  if (TrimView(text, " \t").empty())
    return users;
  std::set<std::string, std::less<>> names;
  size_t number = 0;
  for (bool more = true; more;) {
    const size_t comma = text.find(',');
    more = comma != std::string_view::npos;
    const std::string_view entry = TrimView(text.substr(0, comma), " \t");
    text = more ? text.substr(comma + 1) : std::string_view();
    const std::string which = "users: entry " + std::to_string(++number);
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos)
      throw EPasswordHash(which + (entry.empty() ? " is empty" : " is not name:hash"));
    const std::string_view name = entry.substr(0, colon);
    const std::string_view hash = entry.substr(colon + 1);
    if (!IsUserName(name))
      throw EPasswordHash(which + " has no valid user name (1.." +
                          std::to_string(kMaxUserNameBytes) +
                          " printable ASCII characters, no ':' or ',')");
    if (!IsPasswordHash(hash))
      throw EPasswordHash("users: the hash of " + std::string(name) +
                          " is not a crypt(3) hash (make one with vanectl passwd)");
    if (!names.emplace(name).second)
      throw EPasswordHash("users: " + std::string(name) + " is listed twice");
    users.push_back({std::string(name), std::string(hash)});
  }
  return users;
}

std::string FormatUserList(const std::vector<TUserEntry>& users) {
  std::string text;
  for (const auto& user : users) {
    if (!text.empty())
      text += ',';
    text += user.Name + ':' + user.Hash;
  }
  return text;
}

}  // namespace rv
