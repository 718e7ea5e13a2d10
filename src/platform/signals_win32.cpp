#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/signals.h"
#include "platform/win32.h"

namespace zindle::platform {

namespace {

constexpr int kSlots = 16;
constexpr std::size_t kPathSize = 4096;

enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2 };

// As on POSIX: a slot's path is written only while it is being filled and
// read by the handler only while it is armed.
struct Slot {
  std::atomic<int> state{kFree};
  wchar_t path[kPathSize];
};

Slot g_slots[kSlots];
std::mutex g_mu;
int g_guards = 0;

// Ctrl-C and Ctrl-Break are the interrupt; closing the console window,
// logging off and shutting down the termination request; 0 for any other
// event.
int StatusOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return kInterruptedStatus;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kTerminatedStatus;
    default:
      return 0;
  }
}

// Windows runs the handler on a new thread of its own.
BOOL WINAPI RemoveAndExit(DWORD event) {
  const int status = StatusOf(event);
  if (status == 0) return FALSE;
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) == kArmed) DeleteFileW(s.path);
  }
  ExitProcess(static_cast<UINT>(status));
}

// The status an `InterruptRequest` noted (0: none yet).
std::atomic<int> g_requested{0};

// The first Ctrl-C or Ctrl-Break is only noted; a later one goes on to the
// handler below this one (a RemoveOnInterrupt's, or the system's, which
// ends the process). Closing the console, logging off and shutting down
// always go on: Windows ends the process as soon as a handler returns TRUE
// for them (and a few seconds after the event in any case), so noting one
// would only skip the removal of the guarded files.
BOOL WINAPI NoteRequest(DWORD event) {
  if (StatusOf(event) != kInterruptedStatus) return FALSE;
  int expected = 0;
  return g_requested.compare_exchange_strong(expected, kInterruptedStatus) ? TRUE : FALSE;
}

}  // namespace

InterruptRequest::InterruptRequest() {
  g_requested.store(0);
  SetConsoleCtrlHandler(NoteRequest, TRUE);
}

InterruptRequest::~InterruptRequest() {
  SetConsoleCtrlHandler(NoteRequest, FALSE);
}

bool InterruptRequest::Requested() const {
  return g_requested.load() != 0;
}

int InterruptRequest::Status() const {
  return g_requested.load();
}

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  const std::wstring wide = win32::WidePath(path);
  if (path.size() >= kPathSize || wide.size() >= kPathSize) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].path, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    g_slots[i].state.store(kArmed, std::memory_order_release);
    slot_ = i;
    break;
  }
  if (slot_ < 0) return;
  std::lock_guard lock(g_mu);
  // A process started with Ctrl-C ignored never sees the event, so it
  // stays ignored without a check here.
  if (g_guards++ == 0) SetConsoleCtrlHandler(RemoveAndExit, TRUE);
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  std::lock_guard lock(g_mu);
  if (--g_guards == 0) SetConsoleCtrlHandler(RemoveAndExit, FALSE);
}

}  // namespace zindle::platform
