// libcrypto linked into the program (the portable Linux programs, which
// carry OpenSSL for libcurl's TLS): the same two operations as the loaded
// form (crypto_posix.cpp), called directly.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <string>

#include "auth/crypto.h"
#include "auth/pkce.h"
#include "exits/error.h"

namespace zindle::auth::detail {

std::string SecureRandom(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw Error("the secure random source failed");
  }
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), md, &size, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(md), size);
}

void CheckCryptoLibrary(const std::string& name) {
  throw Error("this build links libcrypto and loads no " + name);
}

}  // namespace zindle::auth::detail
