/*
 * Opens a file without leaking it to started programs, refuses directories, and leaves the reading
 * to FdReader.
 */
#include "platform/filereader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exits/error.h"

namespace zindle::platform {

FileReader::FileReader(const std::string& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw Error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    // Opening a directory read-only succeeds, so it is refused here; the descriptor is closed by
    // hand because a throwing constructor runs no destructor.
    if (S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      throw Error(std::strerror(EISDIR));
    }
    regular_ = S_ISREG(st.st_mode);
  }
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileReader::Read(char* buf, std::size_t n) {
  return FdReader(fd_).Read(buf, n);
}

}  // namespace zindle::platform
