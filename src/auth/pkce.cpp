/*
 * Makes the verifier and challenge for one sign-in. The digest is taken over the verifier's text,
 * not its raw bytes, because the text is what the provider receives and hashes.
 */
#include "auth/pkce.h"

#include <cstddef>
#include <string>

#include "auth/crypto.h"

namespace zindle::auth {

namespace {

constexpr std::size_t kVerifierBytes = 32;

}  // namespace

namespace detail {

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
  // overwrite its neighbours' bits.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Thirty-two bytes make ten full groups, 40 characters, and leave two bytes, which add three
  // more.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace detail

std::string S256Challenge(std::string_view verifier) {
  return detail::Base64URL(detail::Sha256(verifier));
}

PKCE PKCEPair() {
  PKCE pair;
  pair.verifier = detail::Base64URL(detail::SecureRandom(kVerifierBytes));
  pair.challenge = S256Challenge(pair.verifier);
  return pair;
}

}  // namespace zindle::auth
