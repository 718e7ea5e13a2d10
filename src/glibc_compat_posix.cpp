// Linked only into the portable Linux programs (ZINDLE_LINKED_CURL), which
// are built against this machine's glibc but must run on older ones.
//
// The static C++ runtime's std::random_device asks glibc 2.36 for
// arc4random, the program's one need newer than 2.35; defining it here
// binds that reference inside the program instead, so the program runs on
// glibc 2.35 systems (Ubuntu 22.04) too. Nothing of zindle draws from
// std::random_device: this only keeps the runtime's reference resolved.
// Same contract as glibc's: uniformly random 32 bits from the kernel's
// generator; it never fails (it gives up the process rather than return
// a weak value).
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}
