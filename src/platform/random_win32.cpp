/*
 * Fills a string with bytes from the system's preferred generator, throwing rather than returning
 * a partly filled one.
 */
#include "platform/win32.h"
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>

#include "exits/error.h"
#include "platform/random.h"

namespace zindle::platform {

std::string SecureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // The count parameter is a 32-bit ULONG, so large requests go in pieces: 2.5 MiB takes three
    // calls.
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(n - got, 1u << 20));
    const NTSTATUS rc = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + got), part,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // NTSTATUS failures are negative; success need not be exactly zero.
    if (rc < 0) {
      throw Error("read random bytes: BCryptGenRandom failed with status " +
                  std::to_string(static_cast<unsigned long>(rc)));
    }
    got += part;
  }
  return out;
}

}  // namespace zindle::platform
