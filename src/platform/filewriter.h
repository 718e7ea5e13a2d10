// A file opened by its UTF-8 name and written in place, as a stream: for
// an output that is not a regular file (a device, or a pipe such as
// /dev/stdout), which must not be replaced by a rename. POSIX form in
// filewriter_posix.cpp, Windows form in filewriter_win32.cpp.
#pragma once

#include <string>
#include <string_view>

#include "platform/stream.h"

namespace zindle::platform {

class FileWriter : public Writer {
 public:
  enum class Open {
    kTruncate,  // created when missing, emptied when it is a file
    kExisting,  // must exist; nothing about it changes
  };
  // Opens `path` for writing; throws zindle::Error "<system's reason>"
  // when it cannot (callers name the file).
  FileWriter(const std::string& path, Open how);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Writes all bytes; throws zindle::Error "write <path>: <reason>" when
  // the system refuses (a full disk, a closed pipe), so the error names
  // the file and the cause. Returns true otherwise.
  bool Write(std::string_view data) override;
  int Fd() const override { return fd_; }
  // Closes the file; throws "close <path>: <reason>" when the system
  // reports a failure there (data that could not be written out).
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zindle::platform
