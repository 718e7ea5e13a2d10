#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exits/error.h"
#include "platform/filelock_system.h"

namespace zindle::platform::filelock {

namespace {

Error LockError(const std::string& path, const std::string& why) {
  return Error("lock " + path + ": " + why);
}

}  // namespace

int Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw LockError(path, std::strerror(errno));
  return fd;
}

// flock, not fcntl: an fcntl lock belongs to the process, so two threads of
// one process would both "hold" it, and closing any descriptor of the file
// would drop it.
bool TryLock(int handle, const std::string& path) {
  for (;;) {
    if (flock(handle, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw LockError(path, std::strerror(errno));
  }
}

// Closing the only descriptor of this open releases the lock.
void Close(int handle) {
  close(handle);
}

}  // namespace zindle::platform::filelock
