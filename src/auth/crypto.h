// The secure random source and SHA-256 that PKCE uses, from the system:
// OpenSSL's libcrypto, loaded on first use, on POSIX systems
// (crypto_posix.cpp); Windows' own BCrypt (crypto_win32.cpp). Internal to
// the auth module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zindle::auth::detail {

// `n` bytes from the secure random source; throws zindle::Error when the
// source cannot be reached or fails.
std::string SecureRandom(std::size_t n);

// The SHA-256 digest of `data` (32 bytes); throws zindle::Error on failure.
std::string Sha256(std::string_view data);

}  // namespace zindle::auth::detail
