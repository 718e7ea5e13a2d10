/*
 * Streams bytes straight into one descriptor that Write, Close and the destructor share, -1
 * meaning closed; a caller who must know about close failures calls Close first, because the
 * destructor drops them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exits/error.h"
#include "platform/filewriter.h"

namespace zindle::platform {

FileWriter::FileWriter(const std::string& path, Open how) : path_(path) {
  const int flags =
      how == Open::kTruncate ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_WRONLY | O_CLOEXEC;
  do {
    fd_ = ::open(path.c_str(), flags, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw Error(std::strerror(errno));
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero count sets no errno, so EIO is reported instead of looping forever.
    if (n <= 0) {
      throw Error("write " + path_ + ": " + std::strerror(n < 0 ? errno : EIO));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void FileWriter::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before closing, so the destructor cannot close it again, even after a throw.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) {
    throw Error("close " + path_ + ": " + std::strerror(errno));
  }
}

}  // namespace zindle::platform
