/*
 * Pins the encoding and challenge functions to known vectors, then checks that generated pairs
 * have the right shape, agree with S256Challenge and differ from each other. The last test asks
 * for a crypto library that cannot be loaded and expects an Error naming it.
 */
#include "auth/pkce.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "exits/error.h"
#include "support/testenv.h"

namespace zindle::auth {
namespace {

TEST(Base64URLTest, EncodesWithoutPaddingInTheURLAlphabet) {
  struct Case {
    // A std::string, not a C string, because the case of two NUL bytes needs an explicit length.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      // RFC 4648 test vectors, "=" fill removed.
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters where base64url differs from base64 ("+/").
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\0\0", 2), "AAA"},
  };
  // By example, "f" is 01100110: the first six bits give 25, "Z", and the remaining 10 padded to
  // 100000 gives 32, "g".
  for (const auto& c : cases) EXPECT_EQ(detail::Base64URL(c.in), c.want) << c.want;
}

// RFC 7636 appendix B: the example verifier's octets, verifier and challenge.
TEST(PKCETest, MatchesTheRFCExample) {
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                  125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                  191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier =
      detail::Base64URL(std::string(reinterpret_cast<const char*>(octets), sizeof octets));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(S256Challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, PairIsFreshAndConsistent) {
  const PKCE a = PKCEPair();
  const PKCE b = PKCEPair();
  for (const PKCE* p : {&a, &b}) {
    // 43 characters is the unpadded length of 32 bytes: 256 bits at 6 per character, rounded up. A
    // SHA-256 digest has that size too.
    EXPECT_EQ(p->verifier.size(), 43u);
    EXPECT_EQ(p->challenge.size(), 43u);
    // The URL-safe alphabet (no regular expression: GoogleTest's simple
    // ones on Windows have no brackets).
    EXPECT_EQ(p->verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
              std::string::npos)
        << p->verifier;
    // The challenge is computed from the verifier's text, not from the bytes it encodes.
    EXPECT_EQ(p->challenge, S256Challenge(p->verifier));
  }
  EXPECT_NE(a.verifier, b.verifier);
}

TEST(PKCETest, MissingLibraryIsAnErrorNotACrash) {
  ZINDLE_SKIP_ON_WINDOWS(
      "the Windows build takes random bytes and SHA-256 from BCrypt and loads no libcrypto");
  try {
    detail::CheckCryptoLibrary("libzindle-no-such-crypto.so.3");
    FAIL() << "no error";
  } catch (const Error& err) {
    EXPECT_THAT(err.message(), ::testing::StartsWith("cannot load libzindle-no-such-crypto.so.3"));
  }
}

}  // namespace
}  // namespace zindle::auth
