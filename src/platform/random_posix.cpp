#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "exits/error.h"

namespace zindle::platform {

std::string SecureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked (large requests, signals).
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("read random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace zindle::platform
