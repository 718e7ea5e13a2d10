#include "platform/random.h"

namespace zindle::platform {

std::string RandomToken(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  // Bytes at or above the largest multiple of 36 are dropped so every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (char c : SecureRandomBytes(n - out.size() + 8)) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kSize]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace zindle::platform
