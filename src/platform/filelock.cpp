/*
 * Takes a lock between processes by retrying until it succeeds or the wait runs out, and ties it
 * to an object that owns the handle. A handle of -1 means nothing is owned, which makes Release
 * repeatable and moved-from objects harmless.
 */
#include "platform/filelock.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "exits/error.h"
#include "platform/filelock_system.h"

namespace zindle::platform {

FileLock FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  // Owned from here on, so a throw below still closes the handle.
  FileLock lock(filelock::Open(path));
  // Polled rather than blocking, so the wait is bounded; the pause grows
  // from 1 ms to 50 ms, short beside the refresh a holder is usually doing.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (filelock::TryLock(lock.handle_, path)) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto ms = wait.count();
      // 30000 ms reads "30s"; 1500 ms reads "1500ms".
      const std::string waited =
          ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
      throw Error("lock " + path + ": still held by another process after " + waited);
    }
    // Capped at the time left, so one last attempt follows the deadline.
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
  filelock::Close(handle_);
  handle_ = -1;
}

}  // namespace zindle::platform
