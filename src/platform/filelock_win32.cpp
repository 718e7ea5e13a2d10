#include <algorithm>
#include <thread>
#include <utility>

#include "exits/error.h"
#include "platform/filelock.h"
#include "platform/win32.h"

namespace zindle::platform {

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

FileLock FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw LockError(path, win32::ErrorText(GetLastError()));
  FileLock lock(HandleToLong(h));
  // LockFileEx belongs to this handle, so two threads of one process are
  // kept apart too. Polled rather than blocking, so the wait is bounded.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
      return lock;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      throw LockError(path, win32::ErrorText(err));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto ms = wait.count();
      const std::string waited =
          ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
      throw LockError(path, "still held by another process after " + waited);
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  Release();
}

void FileLock::Release() {
  if (handle_ == -1) return;
  // Closing the handle releases its locks.
  CloseHandle(FromInt(handle_));
  handle_ = -1;
}

}  // namespace zindle::platform
