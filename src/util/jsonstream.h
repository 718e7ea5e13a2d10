// Reading one large JSON array element by element from a source of bytes,
// in memory bounded by the read size plus the largest element: the array is
// never held whole. Each element is scanned by the raw JSON scanner
// (rawjson.h) and handed out as its exact text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zindle::util {

class ArrayStream {
 public:
  // Fills the buffer with up to `n` bytes and returns how many; 0 at the
  // end of input. May throw; the exception passes through `Next`.
  using Source = std::function<std::size_t(char* buf, std::size_t n)>;

  enum class Step { kElement, kEnd, kError };

  explicit ArrayStream(Source source, std::size_t readSize = 256 * 1024);

  // The next element's exact text (valid until the next call), the end of
  // the array (only white space may follow it), or an error. After an
  // error or the end, every further call returns the same step.
  Step Next(std::string_view& element);

  // Elements handed out so far.
  std::uint64_t count() const { return count_; }
  // What is wrong, in the scanner's words (after kError).
  const std::string& error() const { return error_; }
  // The offset in the input of the first byte that cannot continue valid
  // JSON, or the input's length when it ended too soon (after kError).
  std::uint64_t errorOffset() const { return errorOffset_; }

 private:
  enum class State { kStart, kNext, kDone, kFailed };

  bool fill();
  bool skipSpace();
  Step fail(std::string text, std::uint64_t offset);
  Step failAt(const char* context);
  Step element(std::string_view& out);
  Step finish();

  Source source_;
  std::size_t readSize_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t base_ = 0;  // input offset of buf_[0]
  bool eof_ = false;
  State state_ = State::kStart;
  std::uint64_t count_ = 0;
  std::string error_;
  std::uint64_t errorOffset_ = 0;
};

}  // namespace zindle::util
