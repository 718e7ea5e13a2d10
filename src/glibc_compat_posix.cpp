// Linked only into the portable Linux programs (ZINDLE_LINKED_CURL), which
// are built against this machine's glibc but must run on older ones.
//
// Two references of the static runtime libraries ask for functions newer
// than glibc 2.34 (the floor anyway: __libc_start_main and the threads
// moved into libc there). Defining them here binds those references inside
// the program, so it runs on glibc 2.34 and 2.35 systems (RHEL 9, Ubuntu
// 22.04) too:
// - arc4random (2.36), from std::random_device of the static C++ runtime;
//   nothing of zindle draws from it, the reference only has to resolve;
// - _dl_find_object (2.35), which GCC's unwinder (static libgcc) calls to
//   find the unwind tables of the code an exception passes through;
//   answered from dl_iterate_phdr, as the unwinder itself did before 2.35.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

namespace {

struct ObjectSearch {
  std::uintptr_t pc;
  dl_find_object* result;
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
  dl_find_object* out = search->result;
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

extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(FindObject, &search);
  return search.found ? 0 : -1;
}
