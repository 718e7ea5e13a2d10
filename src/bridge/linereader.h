// Reads a stream line by line with a bounded, growing buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/stream.h"

namespace zindle::bridge {

// Splits a stream into lines. A line ends at a line feed; one carriage
// return right before it is dropped; the last line needs no line feed. The
// buffer starts at `initial` bytes and doubles as needed up to room for a
// line of `maxLine` bytes and its line feed. It shrinks back once a run of
// short lines shows that long ones have stopped, so a long-running reader
// holds a large buffer only while it needs one, and a stream of long lines
// does not pay for growing it again for each.
class LineReader {
 public:
  static constexpr std::size_t kInitial = 64 * 1024;
  static constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

  explicit LineReader(platform::Reader& in, std::size_t initial = kInitial,
                      std::size_t maxLine = kMaxLine);

  // The next line, valid until the next call; false at the end of input.
  // Throws zindle::Error when reading fails or a line is longer than
  // `maxLine` (the reader is then finished).
  bool Next(std::string_view& line);

 private:
  void Resize(std::size_t size);

  platform::Reader& in_;
  std::size_t initial_;
  std::size_t maxLine_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;     // bytes allocated
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  int shortLines_ = 0;       // lines in a row that the initial buffer holds
  bool eof_ = false;
};

}  // namespace zindle::bridge
