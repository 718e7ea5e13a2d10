/*
 * Does the stream writing on Windows through two views of one file: the C runtime descriptor opens
 * and closes it, while Write sends bytes through the handle that win32::HandleOf gives for it.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "exits/error.h"
#include "platform/filewriter.h"
#include "platform/win32.h"

namespace zindle::platform {

// Opened through the C runtime's descriptors, as FileReader is; the name
// goes in as UTF-16 and the bytes go out untranslated.
FileWriter::FileWriter(const std::string& path, Open how) : path_(path) {
  const std::wstring wide = win32::WidePath(path);
  const int flags = how == Open::kTruncate
                        ? _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT
                        : _O_WRONLY | _O_BINARY | _O_NOINHERIT;
  fd_ = ::_wopen(wide.c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd_ < 0) throw Error(std::strerror(errno));
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::_close(fd_);
}

bool FileWriter::Write(std::string_view data) {
  const HANDLE h = win32::HandleOf(fd_);
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so large data goes out in parts of at most 1 GiB: 2.5 GiB is
    // offered as 1, 1 and 0.5.
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (WriteFile(h, data.data(), part, &wrote, nullptr) == 0) {
      throw Error(win32::LastError("write", path_));
    }
    data.remove_prefix(wrote);
  }
  return true;
}

void FileWriter::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Marked closed first, so a throw below leaves the destructor nothing to close.
  fd_ = -1;
  if (::_close(fd) != 0) throw Error("close " + path_ + ": " + std::strerror(errno));
}

}  // namespace zindle::platform
