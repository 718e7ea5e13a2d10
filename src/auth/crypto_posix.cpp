#include "auth/crypto.h"

// Prototypes only: libcrypto is loaded at run time, never linked.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <string>

#include "auth/pkce.h"
#include "exits/error.h"
#include "platform/dynlib.h"

namespace zindle::auth {

namespace {

constexpr const char* kCryptoLibrary = "libcrypto.so.3";
// The three libcrypto functions PKCE uses, resolved from a loaded library.
class Crypto {
 public:
  explicit Crypto(const std::string& name)
      : lib_(platform::DynamicLibrary::Open(name)),
        randBytes_(lib_.Function<decltype(&RAND_bytes)>("RAND_bytes")),
        digest_(lib_.Function<decltype(&EVP_Digest)>("EVP_Digest")),
        sha256_(lib_.Function<decltype(&EVP_sha256)>("EVP_sha256")) {}

  std::string RandomBytes(std::size_t n) const {
    std::string out(n, '\0');
    if (randBytes_(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
      throw Error("the secure random source failed");
    }
    return out;
  }

  std::string Sha256(std::string_view data) const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const EVP_MD* type = sha256_();
    if (type == nullptr || digest_(data.data(), data.size(), md, &size, type, nullptr) != 1) {
      throw Error("SHA-256 digest failed");
    }
    return std::string(reinterpret_cast<const char*>(md), size);
  }

 private:
  platform::DynamicLibrary lib_;
  decltype(&RAND_bytes) randBytes_;
  decltype(&EVP_Digest) digest_;
  decltype(&EVP_sha256) sha256_;
};

// Loaded once; a failed load throws and is tried again at the next call.
// Never unloaded: libcrypto registers exit handlers of its own, and
// unloading it during static destruction would race them.
const Crypto& crypto() {
  static const Crypto* const loaded = new Crypto(kCryptoLibrary);
  return *loaded;
}

}  // namespace

namespace detail {

std::string SecureRandom(std::size_t n) {
  return crypto().RandomBytes(n);
}

std::string Sha256(std::string_view data) {
  return crypto().Sha256(data);
}

void CheckCryptoLibrary(const std::string& name) {
  Crypto check(name);
}

}  // namespace detail

}  // namespace zindle::auth
