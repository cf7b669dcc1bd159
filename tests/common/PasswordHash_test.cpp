/*
 * Checks password hashing, password checking and the text form of the user list. Fixed SHA-crypt
 * hashes made elsewhere prove that checking follows the common format, and new hashes must be
 * yescrypt with a fresh salt. The user list tests reuse the fixed hashes to go from text to
 * entries and back, and to see that a bad entry is refused with a message telling which one it is.
 */
#include "common/PasswordHash.h"

#include <gtest/gtest.h>

#include <string>

namespace rv {
namespace {

// Made by another implementation of the same methods (openssl passwd -6 / -5 -salt abcdefgh).
constexpr const char* kSha512OfSecret =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/"
    "O6IND4WQhG.";
constexpr const char* kSha256OfSecret = "$5$abcdefgh$gruCpC7VkOTspMQTTSAR8mtlO9Upms.fwqE5y16JVM.";

TEST(PasswordHash, ChecksHashesMadeElsewhere) {
  for (const char* hash : {kSha512OfSecret, kSha256OfSecret}) {
    EXPECT_TRUE(CheckPassword("secret", hash)) << hash;
    EXPECT_FALSE(CheckPassword("Secret", hash)) << hash;
    EXPECT_FALSE(CheckPassword("secret ", hash)) << hash;
    EXPECT_FALSE(CheckPassword("", hash)) << hash;
    // The explicit length keeps the NUL and the x, 6 + 1 + 1 bytes. A check that stopped at the
    // NUL would see "secret" and accept it.
    EXPECT_FALSE(CheckPassword(std::string("secret\0x", 8), hash)) << hash;
  }
}

TEST(PasswordHash, MakesSaltedYescryptHashesThatCheck) {
  const std::string first = HashPassword("パスワード");
  const std::string second = HashPassword("パスワード");
  // rfind from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(first.rfind("$y$", 0), 0u) << first;
  EXPECT_NE(first, second);  // a salt of its own each time
  EXPECT_TRUE(IsPasswordHash(first));
  EXPECT_TRUE(CheckPassword("パスワード", first));
  EXPECT_TRUE(CheckPassword("パスワード", second));
  EXPECT_FALSE(CheckPassword("パスワー", first));
  // A password holding a NUL is refused when hashed, not cut there.
  EXPECT_THROW(HashPassword(std::string("a\0b", 3)), EPasswordHash);
}

// Such a text must fail with an ordinary false, for an empty password too.
TEST(PasswordHash, TextsThatAreNoHashMatchNothing) {
  const std::string sha512 = kSha512OfSecret;
  const std::string cases[] = {
      "",
      "secret",         // a password in the clear
      "abJnggxhB/yWI",  // the old DES form of "test": only eight bytes of a password count
      "*",
      "!",
      "!" + sha512,  // locked entries as a shadow file writes them
      "$",
      "$6$",
      "$9$abc$def",                         // no method, no salt, an unknown method
      sha512.substr(0, sha512.size() - 1),  // cut short
      "$6$abc defgh$x",                     // blank
      "$6$abc:defgh$x",                     // the separators of the users value
      "$6$abc,defgh$x",
      std::string(600, '$'),
  };
  // The second row would match here if the stored text were compared with the password directly.
  for (const auto& text : cases) {
    EXPECT_FALSE(IsPasswordHash(text)) << text;
    EXPECT_FALSE(CheckPassword("secret", text)) << text;
    EXPECT_FALSE(CheckPassword("", text)) << text;
  }
}

TEST(PasswordHash, ParsesTheUsersValue) {
  EXPECT_TRUE(ParseUserList("").empty());
  EXPECT_TRUE(ParseUserList("  ").empty());
  // Blanks before a name, before the comma and after the last hash are dropped on reading, so the
  // formatted list below comes out without them.
  const std::string value =
      std::string(" alice:") + kSha512OfSecret + " ,bob:" + kSha256OfSecret + "\t";
  const auto users = ParseUserList(value);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Name, "alice");
  EXPECT_EQ(users[0].Hash, kSha512OfSecret);
  EXPECT_EQ(users[1].Name, "bob");
  EXPECT_EQ(users[1].Hash, kSha256OfSecret);
  EXPECT_EQ(ParseUserList(FormatUserList(users)).size(), 2u);
  EXPECT_EQ(FormatUserList(users),
            std::string("alice:") + kSha512OfSecret + ",bob:" + kSha256OfSecret);
}

// Entries count from 1, and a trailing comma opens one more, empty entry. The name ends at the
// first colon: in "alice:" + hash + ":x" the rest belongs to the hash and spoils it.
TEST(PasswordHash, RefusesABadUsersValueNamingTheEntry) {
  const std::string hash = kSha256OfSecret;
  struct TCase {
    std::string Value;
    const char* Says;
  };
  const TCase cases[] = {
      {"alice", "entry 1 is not name:hash"},
      {"alice:" + hash + ",", "entry 2 is empty"},
      {",alice:" + hash, "entry 1 is empty"},
      {":" + hash, "entry 1 has no valid user name"},
      {"al ice:" + hash, "entry 1 has no valid user name"},
      {"山田:" + hash, "entry 1 has no valid user name"},
      {std::string(65, 'a') + ":" + hash, "entry 1 has no valid user name"},
      {"alice:secret", "the hash of alice is not a crypt(3) hash"},
      {"alice:" + hash + ":x", "the hash of alice is not a crypt(3) hash"},
      {"alice:" + hash + ",alice:" + hash, "alice is listed twice"},
  };
  for (const auto& c : cases) {
    try {
      ParseUserList(c.Value);
      // Reports without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "accepted: " << c.Value;
    } catch (const EPasswordHash& e) {
      // Looks for a part of the message, so wording around it may change.
      EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos)
          << c.Value << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace rv
