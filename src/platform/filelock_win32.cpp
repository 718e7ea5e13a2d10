#include "exits/error.h"
#include "platform/filelock_system.h"
#include "platform/win32.h"

namespace zindle::platform::filelock {

namespace {

Error LockError(const std::string& path, const std::string& why) {
  return Error("lock " + path + ": " + why);
}

// Kernel handles fit in 32 bits (Windows keeps them so for 32-bit
// processes), so the handle is kept in the portable int member.
HANDLE FromInt(int h) {
  return LongToHandle(h);
}

}  // namespace

int Open(const std::string& path) {
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw LockError(path, win32::ErrorText(GetLastError()));
  return HandleToLong(h);
}

// LockFileEx belongs to this handle, so two threads of one process are kept
// apart too.
bool TryLock(int handle, const std::string& path) {
  OVERLAPPED at{};
  if (LockFileEx(FromInt(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at) != 0) {
    return true;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  throw LockError(path, win32::ErrorText(err));
}

// Closing the handle releases its locks.
void Close(int handle) {
  CloseHandle(FromInt(handle));
}

}  // namespace zindle::platform::filelock
