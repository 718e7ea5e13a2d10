#include "platform/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "exits/error.h"

namespace zindle::platform {

namespace {

std::string DescribeFd(int fd) {
  switch (fd) {
    case 0:
      return "/dev/stdin";
    case 1:
      return "/dev/stdout";
    case 2:
      return "/dev/stderr";
    default:
      return "fd " + std::to_string(fd);
  }
}

// Waits until a non-blocking descriptor is ready; false when polling fails.
bool WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool FdWriter::Write(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd_, POLLOUT)) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t FdReader::Read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd_, POLLIN)) continue;
    throw Error("read " + DescribeFd(fd_) + ": " + std::strerror(errno));
  }
}

bool StringWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.append(data);
  return true;
}

std::string StringWriter::str() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.clear();
}

std::size_t StringReader::Read(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, data_.size() - pos_);
  if (k == 0) return 0;
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string ReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const std::size_t n = r.Read(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// The standard streams live for the whole process and are never destroyed,
// so output written from other static destructors still works.
Writer& StdoutWriter() {
  static auto* w = new FdWriter(1);
  return *w;
}

Writer& StderrWriter() {
  static auto* w = new FdWriter(2);
  return *w;
}

Reader& StdinReader() {
  static auto* r = new FdReader(0);
  return *r;
}

void WidenStdioPipes(std::size_t bytes) {
#if defined(F_SETPIPE_SZ)
  for (int fd : {0, 1}) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    // Above the system's limit for unprivileged processes the call fails
    // with EPERM: halve until it is accepted or the size is the default.
    for (std::size_t want = bytes; want > 64 * 1024; want /= 2) {
      if (fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want)) >= 0 || errno != EPERM) break;
    }
  }
#else
  (void)bytes;
#endif
}

}  // namespace zindle::platform
