// Byte streams that the program writes to and reads from. A stream that is
// backed by a file descriptor reports it, so console checks can be made on
// it; memory streams (tests) report -1 and are never a console.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace zindle::platform {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all bytes; false when the write failed.
  virtual bool Write(std::string_view data) = 0;
  virtual int Fd() const { return -1; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes; returns 0 at the end of input. Throws
  // zindle::Error on a read failure.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  virtual int Fd() const { return -1; }
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::size_t Read(char* buf, std::size_t n) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Collects everything written (tests, and output that is built first).
// Safe to write from several threads.
class StringWriter : public Writer {
 public:
  bool Write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads the whole stream.
std::string ReadAll(Reader& r);

// The process's standard streams.
Writer& StdoutWriter();
Writer& StderrWriter();
Reader& StdinReader();

// Where standard input or output is a pipe, asks the system to let it hold
// up to `bytes` (or as much below that as an unprivileged process may), so
// a message of that size crosses in one wake-up of each side instead of one
// per 64 KiB. Consoles, files and sockets are left alone, as is every
// stream on systems without adjustable pipes.
void WidenStdioPipes(std::size_t bytes);

}  // namespace zindle::platform
