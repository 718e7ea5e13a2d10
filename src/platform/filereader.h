// A file opened for reading, read as a stream. POSIX implementation in
// filereader_posix.cpp; a Windows build supplies filereader_win32.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "platform/stream.h"

namespace zindle::platform {

class FileReader : public Reader {
 public:
  // Opens `path` for reading; throws zindle::Error "<system's reason>" when
  // it cannot (callers name the file).
  explicit FileReader(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::size_t Read(char* buf, std::size_t n) override;
  int Fd() const override { return fd_; }
  // Whether it is a regular file (whose size is known and which can be
  // read twice), rather than a pipe or a device.
  bool IsRegular() const { return regular_; }

 private:
  int fd_ = -1;
  bool regular_ = false;
};

}  // namespace zindle::platform
