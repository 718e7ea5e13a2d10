// PKCE (RFC 7636, method S256): a random verifier and its challenge.
//
// The secure random source and SHA-256 come from OpenSSL's libcrypto, which
// is loaded on first use rather than linked: every command would otherwise
// pay for loading it at start-up, and only `login` needs it.
#pragma once

#include <string>
#include <string_view>

namespace zindle::auth {

struct PKCE {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
};

// A new verifier from 32 secure random bytes, and its challenge. Throws
// zindle::Error when libcrypto cannot be loaded or its random source fails.
PKCE PKCEPair();

// The S256 challenge of a verifier: unpadded base64url of the SHA-256
// digest of its characters.
std::string S256Challenge(std::string_view verifier);

namespace detail {

// Unpadded base64url (RFC 4648 section 5, no "=").
std::string Base64URL(std::string_view bytes);

// Loads the named libcrypto and resolves what PKCE needs; throws
// zindle::Error when the library or a symbol is missing. PKCEPair uses
// libcrypto.so.3, loaded once per process.
void CheckCryptoLibrary(const std::string& name);

}  // namespace detail

}  // namespace zindle::auth
