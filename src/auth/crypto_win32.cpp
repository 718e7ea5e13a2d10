/*
 * Supplies the random bytes and the SHA-256 digest for PKCE from Windows itself, the first through
 * the platform module and the second through BCrypt.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "auth/crypto.h"
#include "auth/pkce.h"
#include "exits/error.h"
#include "platform/random.h"

namespace zindle::auth::detail {

std::string SecureRandom(std::size_t n) {
  return platform::SecureRandomBytes(n);
}

// SHA-256 from Windows' own cryptography (BCrypt); no OpenSSL is needed.
std::string Sha256(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // BCrypt calls return an NTSTATUS, which is negative on failure.
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
    throw Error("SHA-256 digest failed");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string out(32, '\0');
  // The chain stops at the first failing call. Its result is kept rather than thrown at once, so
  // that both handles are released first; hash is still null if its creation failed.
  const bool ok = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
                  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                 static_cast<ULONG>(data.size()), 0) >= 0 &&
                  BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), 32, 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) throw Error("SHA-256 digest failed");
  return out;
}

void CheckCryptoLibrary(const std::string& name) {
  throw Error("this build takes random bytes and SHA-256 from Windows (BCrypt) and loads no " +
              name);
}

}  // namespace zindle::auth::detail
