/*
 * Decides whether an Authorization header value is accepted. Check first looks for the value's
 * digest among those that passed; on a miss the value is parsed, base64-decoded and split into
 * name and password, and the password is checked against a hash. A success joins the cache, a
 * failure counts against the current window.
 */
#include "server/HttpAuth.h"

#include <openssl/evp.h>

#include <algorithm>

#include "common/TextUtil.h"

namespace rv {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gives -1 too, so padding that DecodeBase64 does not accept by position fails like a foreign
// character.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

std::array<unsigned char, 32> Sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // Padding counts only as the third or fourth character of the last group.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0)
        return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0)
        return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TWE=" gives 0x4D6100, hence "Ma", while "TWF=" gives
    // 0x4D6140 and is refused for its leftover bits.
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    // The bits after the last byte are zero in the one spelling of each text.
    if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0))
      return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xff);
    if (padding < 2)
      out += static_cast<char>((n >> 8) & 0xff);
    if (padding < 1)
      out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    // Through unsigned char, as a signed byte of 0x80 or more would extend its sign over the
    // neighbouring bits.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1)
      n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2)
      n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    // A missing byte shows as '=': "M" alone becomes "TQ==".
    out += left > 1 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += left > 2 ? kBase64Alphabet[n & 63] : '=';
  }
  return out;
}

std::optional<TBasicCredentials> ParseBasicAuthorization(std::string_view value) {
  value = TrimView(value, " \t");
  constexpr std::string_view kScheme = "Basic";
  // The size test comes first, so that the separator after the scheme can be read.
  if (value.size() <= kScheme.size() || !EqualsNoCase(value.substr(0, kScheme.size()), kScheme) ||
      (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t'))
    return std::nullopt;
  const auto decoded = DecodeBase64(TrimView(value.substr(kScheme.size()), " \t"));
  if (!decoded)
    return std::nullopt;
  // The first colon splits, so a password may contain more: "a:b:c" is user "a", password "b:c".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos)
    return std::nullopt;
  return TBasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

THttpAuth::THttpAuth(std::vector<TUserEntry> users, bool required, IClock& clock)
    : users_(std::move(users)), required_(required), clock_(clock) {}

std::optional<std::string> THttpAuth::Check(std::string_view authorization) {
  if (!required_)
    return std::string();
  // An empty user list must end here, since front() is taken below.
  if (authorization.empty() || users_.empty())
    return std::nullopt;
  // The whole value is hashed, so another spelling of the same credentials misses the cache and
  // gets a full check.
  const TDigest digest = Sha256(authorization);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->Digest == digest) {
      // Moved to the end: the entries used least recently leave first.
      TCached hit = std::move(*it);
      cache_.erase(it);
      cache_.push_back(std::move(hit));
      return cache_.back().User;
    }
  }
  const uint32_t now = clock_.TickCount();
  if (TickDiff(now, windowStart_) >= 1000) {
    windowStart_ = now;
    failedInWindow_ = 0;
  }
  // Placed after the cache lookup: remembered credentials still pass once the limit is reached,
  // while new ones, even right ones, are refused until the next window.
  if (failedInWindow_ >= kFailedChecksPerSecond)
    return std::nullopt;
  const auto credentials = ParseBasicAuthorization(authorization);
  bool good = false;
  if (credentials) {
    const auto user = std::find_if(users_.begin(), users_.end(), [&](const TUserEntry& u) {
      return u.Name == credentials->User;
    });
    // An unknown name costs a check as well.
    const std::string& hash = user != users_.end() ? user->Hash : users_.front().Hash;
    // CheckPassword stands first, as the other order would skip the hash for an unknown name.
    good = CheckPassword(credentials->Password, hash) && user != users_.end();
  }
  // A malformed value counts as a failure too, though no hash was checked.
  if (!good) {
    ++failedInWindow_;
    return std::nullopt;
  }
  // Hits move to the end, so the front is the entry unused for longest.
  if (cache_.size() >= kCachedCredentials)
    cache_.erase(cache_.begin());
  cache_.push_back({digest, credentials->User});
  return credentials->User;
}

}  // namespace rv
