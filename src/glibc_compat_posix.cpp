// Linked only into the portable Linux programs (ZINDLE_LINKED_CURL), which
// are compiled against glibc 2.31's headers and linked against its libc.so
// (cmake/glibc-sysroot.cmake), so they run on glibc 2.31 and newer (Debian
// 11, Ubuntu 20.04, RHEL 9). The static C++ runtime and unwinder of this
// machine's GCC were built against a newer glibc: the three references of
// theirs that glibc 2.31 cannot answer are bound here, inside the program
// (the linker names every other one, so none is missed):
// - __libc_single_threaded (2.32), the variable libstdc++ reads to skip
//   atomic reference counts (strings, locales, shared_ptr) while a process
//   has one thread. It is 0 here: "maybe several threads", so the runtime
//   always takes the atomic path, which is correct at any thread count
//   (only the unthreaded shortcut is lost). Nothing may set it to 1;
// - arc4random (2.36), from std::random_device of the static C++ runtime;
//   nothing of zindle draws from it, the reference only has to resolve;
// - _dl_find_object (2.35), which GCC's unwinder (static libgcc) calls to
//   find the unwind tables of the code an exception passes through;
//   answered from dl_iterate_phdr, as the unwinder itself did before 2.35.
// On a newer glibc the program still uses these, not the C library's.
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
char __libc_single_threaded = 0;
}

// Same contract as glibc's: uniformly random 32 bits from the kernel's
// generator; it never fails (it gives up the process rather than return a
// weak value).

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

// glibc 2.35's struct dl_find_object (<dlfcn.h>; 2.31's headers lack it)
// as it is laid out on x86-64 and AArch64, which have neither its
// dlfo_eh_dbase nor its dlfo_eh_count member. The caller owns it; the
// members up to dlfo_eh_frame are the ones filled.
struct DlFindObject {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};

namespace {

struct ObjectSearch {
  std::uintptr_t pc;
  DlFindObject* result;
  bool found;
};

// The loaded object whose segments hold `pc`: its mapped range and its
// PT_GNU_EH_FRAME segment (the unwind table index), as glibc fills them.
int FindObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  bool holds = false;
  const ElfW(Phdr)* ehFrame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
      const std::uintptr_t end = start + segment.p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (search->pc >= start && search->pc < end) holds = true;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      ehFrame = &segment;
    }
  }
  if (!holds) return 0;
  DlFindObject* out = search->result;
  out->dlfo_flags = 0;
  out->dlfo_map_start = reinterpret_cast<void*>(low);
  out->dlfo_map_end = reinterpret_cast<void*>(high);
  out->dlfo_link_map = nullptr;
  out->dlfo_eh_frame =
      ehFrame == nullptr ? nullptr : reinterpret_cast<void*>(info->dlpi_addr + ehFrame->p_vaddr);
  search->found = true;
  return 1;
}

}  // namespace

extern "C" int _dl_find_object(void* address, DlFindObject* result) noexcept {
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(FindObject, &search);
  return search.found ? 0 : -1;
}
