/*
 * Checks the length, character set and changing results of random bytes and tokens, with zero
 * length giving an empty string.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>

namespace zindle::platform {
namespace {

TEST(RandomTest, SecureBytes) {
  EXPECT_EQ(SecureRandomBytes(0), "");
  const std::string a = SecureRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, SecureRandomBytes(32));
  EXPECT_EQ(SecureRandomBytes(1 << 20).size(), std::size_t{1} << 20);
}

TEST(RandomTest, TokenUsesLowerCaseLettersAndDigitsOnly) {
  EXPECT_EQ(RandomToken(0), "");
  const std::string t = RandomToken(5000);
  ASSERT_EQ(t.size(), 5000u);
  std::set<char> seen(t.begin(), t.end());
  for (char c : seen) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
  // With even draws, the chance that one of the 36 characters is missing is about 36 *
  // (35/36)^5000, below 10^-59.
  EXPECT_EQ(seen.size(), 36u);  // 5000 draws reach every character
  EXPECT_NE(RandomToken(12), RandomToken(12));
}

}  // namespace
}  // namespace zindle::platform
