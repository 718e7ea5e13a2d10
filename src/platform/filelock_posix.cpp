#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "exits/error.h"

namespace zindle::platform {

namespace {

Error LockError(const std::string& path, const std::string& why) {
  return Error("lock " + path + ": " + why);
}

}  // namespace

FileLock FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw LockError(path, std::strerror(errno));
  FileLock lock(fd);
  // flock, not fcntl: an fcntl lock belongs to the process, so two threads
  // of one process would both "hold" it, and closing any descriptor of
  // the file would drop it. Polled rather than blocking, so the wait is
  // bounded; the pause grows from 1 ms to 50 ms, short beside the refresh
  // a holder is usually doing.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw LockError(path, std::strerror(errno));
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
  if (handle_ < 0) return;
  // Closing the only descriptor of this open releases the lock.
  close(handle_);
  handle_ = -1;
}

}  // namespace zindle::platform
