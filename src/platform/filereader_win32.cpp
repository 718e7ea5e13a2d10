#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "exits/error.h"
#include "platform/filereader.h"
#include "platform/win32.h"

namespace zindle::platform {

// Opened through the C runtime's descriptors, as standard input is, so one
// FdReader reads both; the name goes in as UTF-16 and the bytes come out
// untranslated.
FileReader::FileReader(const std::string& path) {
  const std::wstring wide = win32::WidePath(path);
  fd_ = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd_ < 0) throw Error(std::strerror(errno));
  struct _stat64 st {};
  if (::_fstat64(fd_, &st) == 0) {
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
      ::_close(fd_);
      fd_ = -1;
      throw Error(std::strerror(EISDIR));
    }
    regular_ = (st.st_mode & _S_IFMT) == _S_IFREG;
  }
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::_close(fd_);
}

std::size_t FileReader::Read(char* buf, std::size_t n) {
  return FdReader(fd_).Read(buf, n);
}

}  // namespace zindle::platform
