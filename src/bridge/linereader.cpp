#include "bridge/linereader.h"

#include <algorithm>
#include <cstring>

#include "exits/error.h"

namespace zindle::bridge {

namespace {

// Short lines in a row after which a grown buffer goes back to its first
// size.
constexpr int kShrinkAfter = 64;

}  // namespace

LineReader::LineReader(platform::Reader& in, std::size_t initial, std::size_t maxLine)
    : in_(in), initial_(std::max<std::size_t>(initial, 16)), maxLine_(maxLine) {}

void LineReader::Resize(std::size_t size) {
  // Not zero-filled: the pages of a large buffer are only touched as data
  // arrives.
  auto next = std::make_unique_for_overwrite<char[]>(size);
  const std::size_t pending = end_ - start_;
  if (pending > 0) std::memcpy(next.get(), buf_.get() + start_, pending);
  buf_ = std::move(next);
  size_ = size;
  start_ = 0;
  end_ = pending;
}

bool LineReader::Next(std::string_view& line) {
  if (!buf_) Resize(initial_);
  if (start_ == end_) {
    // Everything read was returned: the next read starts at the front, so
    // no pending bytes need moving there later.
    start_ = end_ = scanned_ = 0;
  }
  for (;;) {
    const char* base = buf_.get();
    const void* lf = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_);
    if (lf != nullptr) {
      const auto nl = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      if (nl - start_ > maxLine_) break;
      std::size_t stop = nl;
      if (stop > start_ && base[stop - 1] == '\r') --stop;
      line = std::string_view(base + start_, stop - start_);
      start_ = nl + 1;
      scanned_ = 0;
      shortLines_ = line.size() < initial_ / 2 ? shortLines_ + 1 : 0;
      return true;
    }
    scanned_ = end_ - start_;
    if (scanned_ > maxLine_) break;
    if (eof_) {
      if (start_ == end_) return false;
      std::size_t stop = end_;
      if (base[stop - 1] == '\r') --stop;
      line = std::string_view(base + start_, stop - start_);
      start_ = end_;
      scanned_ = 0;
      return true;
    }
    // Make room: move what is pending to the front, shrink a buffer that a
    // long line left behind, or grow for a line that does not fit yet.
    const std::size_t pending = end_ - start_;
    if (size_ > initial_ && pending < initial_ / 2 && shortLines_ >= kShrinkAfter) {
      Resize(initial_);
    } else if (end_ == size_) {
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, pending);
        start_ = 0;
        end_ = pending;
      } else {
        Resize(std::min(size_ * 2, maxLine_ + 1));
      }
    }
    const std::size_t n = in_.Read(buf_.get() + end_, size_ - end_);
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += n;
    }
  }
  eof_ = true;
  start_ = end_;
  throw Error("read input: a line is longer than " + std::to_string(maxLine_) + " bytes");
}

}  // namespace zindle::bridge
