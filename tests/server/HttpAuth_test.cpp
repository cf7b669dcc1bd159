/*
 * Follows an HTTP Authorization header from its text to a user name: base64 decoding, taking Basic
 * credentials apart, then checking the password against a stored hash. The fixture builds its
 * headers with EncodeBase64, so those tests lean on the codec tested first. They share a clock
 * that is moved by hand, which steps past the per-second limit on failed checks without waiting.
 */
#include "server/HttpAuth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Clocks.h"

namespace rv {
namespace {

TEST(HttpAuth, Base64InItsOneSpelling) {
  struct TCase {
    const char* Text;
    std::optional<std::string> Bytes;
  };
  const TCase cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YWxcN1T6w3LerkR7", std::string("alice:secret")},
      {"AP8=", std::string("\0\xff", 2)},
      {"YQ", std::nullopt},        // no padding
      {"YQ=", std::nullopt},       // not a multiple of four
      {"Y===", std::nullopt},      // too much padding
      {"YQ==YQ==", std::nullopt},  // data after padding
      {"YR==", std::nullopt},      // bits after the last byte
      {"YW I=", std::nullopt},     // a blank inside
      {"YW-_", std::nullopt},      // the URL alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.Text), c.Bytes) << c.Text;
    // Each accepted text must come back from EncodeBase64 unchanged. YQ== is the letter a; YR==
    // differs from it just in bits beyond the byte and is refused.
    if (c.Bytes) {
      EXPECT_EQ(EncodeBase64(*c.Bytes), c.Text);
    }
  }
}

TEST(HttpAuth, BasicCredentialsAreTakenApart) {
  const auto ok = ParseBasicAuthorization("  basic\tYWxpY2U6c2U6Y3JldA==  ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->User, "alice");
  EXPECT_EQ(ok->Password, "se:cret");  // the first colon ends the name
  // YWxpY2U= is sound base64 but decodes to alice with no colon, so there is no password to split
  // off.
  for (const char* bad : {"", "Basic", "Basic ", "Bearer YWxcN1T6w3LerkR7", "BasicYWxcN1T6w3LerkR7",
                          "Basic YWxpY2U=", "Basic !!!!"})
    EXPECT_FALSE(ParseBasicAuthorization(bad)) << bad;
}

class HttpAuthCheck : public ::testing::Test {
 protected:
  std::string Header(const std::string& user, const std::string& password) {
    return "Basic " + EncodeBase64(user + ":" + password);
  }
  test::TFakeClock clock_;
  const std::string hash_ = HashPassword("right");
};

TEST_F(HttpAuthCheck, NamesTheUserWhosePasswordIsRight) {
  THttpAuth auth({{"alice", hash_}, {"bob", HashPassword("other")}}, true, clock_);
  EXPECT_EQ(auth.Check(Header("alice", "right")), "alice");
  EXPECT_EQ(auth.Check(Header("alice", "right")), "alice");  // remembered
  EXPECT_EQ(auth.Check(Header("bob", "other")), "bob");
  EXPECT_FALSE(auth.Check(Header("bob", "right")));
  EXPECT_FALSE(auth.Check(Header("carol", "right")));
  EXPECT_FALSE(auth.Check(""));
  // With the flag false, a request without credentials passes under an empty name, which is not
  // the same as no value; with it true, an empty list of users admits nobody.
  THttpAuth open({}, false, clock_);
  EXPECT_EQ(open.Check(""), "");
  THttpAuth nobody({}, true, clock_);
  EXPECT_FALSE(nobody.Check(Header("alice", "right")));
}

TEST_F(HttpAuthCheck, FailedChecksAreLimitedPerSecondButRememberedUsersPassOn) {
  THttpAuth auth({{"alice", hash_}}, true, clock_);
  ASSERT_TRUE(auth.Check(Header("alice", "right")));
  for (int i = 0; i < THttpAuth::kFailedChecksPerSecond; ++i)
    EXPECT_FALSE(auth.Check(Header("alice", "guess" + std::to_string(i))));
  // The limit is reached: even the right password of a new header is not checked now...
  EXPECT_FALSE(auth.Check("Basic  " + EncodeBase64("alice:right")));
  // ...while the one already remembered passes.
  EXPECT_EQ(auth.Check(Header("alice", "right")), "alice");
  clock_.Advance(1000);
  // Two blanks after Basic make a header text not yet remembered, though the credentials are
  // equal, so the password itself must be checked again.
  EXPECT_EQ(auth.Check("Basic  " + EncodeBase64("alice:right")), "alice");
}

}  // namespace
}  // namespace rv
