// An advisory lock between processes, taken on a side file.
//
// The lock guards an update that several processes may want to make at
// once (refreshing a sign-in, say): whoever holds it may read, change and
// replace the guarded data; everyone else who wants to change it waits.
// Readers that only read never take it, so a held lock slows no reader.
// The lock belongs to one open of the file, so it also keeps two threads
// of one process apart. It is released when the object goes away, and by
// the system when the process ends however it ends, so a crashed holder
// never leaves it taken. The lock file itself stays (removing it would let
// a waiter lock a file that is no longer the one others open).
#pragma once

#include <chrono>
#include <string>

namespace zindle::platform {

class FileLock {
 public:
  // Opens `path` (creating it, owner-only, when missing) and waits until
  // the lock is held, at most `wait`. Throws zindle::Error when the file
  // cannot be opened or locked ("lock <path>: <reason>"), and when the
  // wait ends first ("lock <path>: still held by another process after
  // 30s").
  static FileLock Acquire(const std::string& path, std::chrono::milliseconds wait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Gives the lock up now rather than when the object goes away.
  void Release();

 private:
  explicit FileLock(int handle) : handle_(handle) {}
  int handle_ = -1;
};

}  // namespace zindle::platform
