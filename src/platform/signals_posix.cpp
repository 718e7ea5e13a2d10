#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace zindle::platform {

namespace {

constexpr int kSlots = 16;
constexpr std::size_t kPathSize = 4096;

enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2 };

// A slot's path is written only while the slot is being filled, and read
// by the handler only while it is armed, so the handler never sees half a
// path. The atomics are lock-free, which makes them safe in a handler.
struct Slot {
  std::atomic<int> state{kFree};
  char path[kPathSize]{};
};
static_assert(std::atomic<int>::is_always_lock_free);

// Zero-filled by the loader (constant initialisation): a constructor run at
// start would write the state of every slot, 16 pages spread over 64 KiB,
// and each first write to a page costs every run of the program a page
// fault, --version included.
constinit Slot g_slots[kSlots];

// Guards the handler's installation; never taken inside the handler.
std::mutex g_mu;
int g_guards = 0;
struct Previous {
  int signal;
  struct sigaction action;
  bool replaced;
};
Previous g_previous[] = {{SIGINT, {}, false}, {SIGTERM, {}, false}};

extern "C" void RemoveAndExit(int sig) {
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) == kArmed) unlink(s.path);
  }
  _exit(128 + sig);
}

void Install() {
  for (Previous& p : g_previous) {
    struct sigaction current {};
    sigaction(p.signal, nullptr, &current);
    p.replaced = false;
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveAndExit;
    sigfillset(&action.sa_mask);
    if (sigaction(p.signal, &action, &p.action) == 0) p.replaced = true;
  }
}

void Restore() {
  for (Previous& p : g_previous) {
    if (p.replaced) sigaction(p.signal, &p.action, nullptr);
    p.replaced = false;
  }
}

// The interrupt request: the signal that arrived first (0 while none), and
// the handlers it replaced.
std::atomic<int> g_requested{0};
Previous g_beforeRequest[] = {{SIGINT, {}, false}, {SIGTERM, {}, false}};

extern "C" void NoteRequest(int sig) {
  int none = 0;
  if (g_requested.compare_exchange_strong(none, sig)) return;
  // The second request: what the signal did before the guard.
  for (const Previous& p : g_beforeRequest) {
    if (p.signal != sig || !p.replaced) continue;
    const auto handler = p.action.sa_handler;
    if (handler != SIG_DFL && handler != SIG_IGN && (p.action.sa_flags & SA_SIGINFO) == 0) {
      handler(sig);
    }
  }
  _exit(128 + sig);
}

}  // namespace

InterruptRequest::InterruptRequest() {
  g_requested.store(0);
  for (Previous& p : g_beforeRequest) {
    struct sigaction current {};
    sigaction(p.signal, nullptr, &current);
    p.replaced = false;
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = NoteRequest;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(p.signal, &action, &p.action) == 0) p.replaced = true;
  }
}

InterruptRequest::~InterruptRequest() {
  for (Previous& p : g_beforeRequest) {
    if (p.replaced) sigaction(p.signal, &p.action, nullptr);
    p.replaced = false;
  }
}

bool InterruptRequest::Requested() const {
  return g_requested.load() != 0;
}

int InterruptRequest::Status() const {
  const int sig = g_requested.load();
  return sig == 0 ? 0 : 128 + sig;
}

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  if (path.size() >= kPathSize) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kArmed, std::memory_order_release);
    slot_ = i;
    break;
  }
  if (slot_ < 0) return;
  std::lock_guard lock(g_mu);
  if (g_guards++ == 0) Install();
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  std::lock_guard lock(g_mu);
  if (--g_guards == 0) Restore();
}

}  // namespace zindle::platform
