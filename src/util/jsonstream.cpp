#include "util/jsonstream.h"

#include <algorithm>
#include <utility>

#include "util/quote.h"
#include "util/rawjson.h"

namespace zindle::util {

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offending byte as the scanner's messages show it: 'x', '\n'.
std::string quoteByte(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const std::string q = Quote(std::string(1, c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Whether `text` can begin a JSON value: it is one, or it only ended too
// soon.
bool viablePrefix(std::string_view text) {
  const JSONScan s = ScanValue(text);
  return s.ok || s.error == kUnexpectedEnd;
}

}  // namespace

ArrayStream::ArrayStream(Source source, std::size_t readSize)
    : source_(std::move(source)), readSize_(std::max<std::size_t>(readSize, 16)) {}

// Drops what was consumed and reads more: at least the read size, and as
// much as is already held, so an element larger than the read size is
// rescanned only a logarithmic number of times.
bool ArrayStream::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    base_ += pos_;
    pos_ = 0;
  }
  const std::size_t want = std::max(readSize_, buf_.size());
  const std::size_t old = buf_.size();
  buf_.resize(old + want);
  std::size_t got = 0;
  try {
    got = source_(buf_.data() + old, want);
  } catch (...) {
    buf_.resize(old);
    throw;
  }
  buf_.resize(old + got);
  if (got == 0) eof_ = true;
  return got > 0;
}

bool ArrayStream::skipSpace() {
  for (;;) {
    while (pos_ < buf_.size() && isSpace(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) return true;
    if (!fill()) return false;
  }
}

ArrayStream::Step ArrayStream::fail(std::string text, std::uint64_t offset) {
  state_ = State::kFailed;
  error_ = std::move(text);
  errorOffset_ = offset;
  return Step::kError;
}

// The byte at the read position does not fit `context`.
ArrayStream::Step ArrayStream::failAt(const char* context) {
  return fail("invalid character " + quoteByte(buf_[pos_]) + " " + context, base_ + pos_);
}

ArrayStream::Step ArrayStream::element(std::string_view& out) {
  if (!skipSpace()) return fail(std::string(kUnexpectedEnd), base_ + buf_.size());
  for (;;) {
    const std::string_view held(buf_);
    const JSONScan s = ScanValue(held, pos_);
    // A value that ends with the bytes held may go on (a number) or be cut
    // off: read more before deciding.
    // Reading moves and may reallocate the buffer even when it brings
    // nothing more (the end of input), so scan again whenever it ran.
    const bool atEnd = s.ok ? s.end == held.size() : s.error == kUnexpectedEnd;
    if (atEnd && !eof_) {
      fill();
      continue;
    }
    if (!s.ok) {
      if (s.error == kUnexpectedEnd) return fail(s.error, base_ + buf_.size());
      // The first bad byte: the shortest prefix of the element that cannot
      // begin a value ends with it. Only failures pay for this search.
      const std::string_view rest = held.substr(pos_);
      std::size_t good = 0;  // a viable prefix length
      std::size_t bad = rest.size();
      while (bad - good > 1) {
        const std::size_t mid = good + (bad - good) / 2;
        (viablePrefix(rest.substr(0, mid)) ? good : bad) = mid;
      }
      return fail(s.error, base_ + pos_ + bad - 1);
    }
    out = held.substr(pos_, s.end - pos_);
    pos_ = s.end;
    ++count_;
    state_ = State::kNext;
    return Step::kElement;
  }
}

// After the closing bracket only white space may follow.
ArrayStream::Step ArrayStream::finish() {
  ++pos_;
  if (skipSpace()) return failAt("after top-level value");
  state_ = State::kDone;
  return Step::kEnd;
}

ArrayStream::Step ArrayStream::Next(std::string_view& element) {
  switch (state_) {
    case State::kFailed:
      return Step::kError;
    case State::kDone:
      return Step::kEnd;
    case State::kStart: {
      if (!skipSpace()) return fail(std::string(kUnexpectedEnd), base_ + buf_.size());
      if (buf_[pos_] != '[') {
        const std::string_view kind = ValueKind(std::string_view(buf_).substr(pos_));
        if (!kind.empty()) {
          return fail("cannot decode " + std::string(kind) + " as an array", base_ + pos_);
        }
        return failAt("looking for beginning of value");
      }
      ++pos_;
      if (!skipSpace()) return fail(std::string(kUnexpectedEnd), base_ + buf_.size());
      if (buf_[pos_] == ']') return finish();
      return this->element(element);
    }
    case State::kNext: {
      if (!skipSpace()) return fail(std::string(kUnexpectedEnd), base_ + buf_.size());
      if (buf_[pos_] == ']') return finish();
      if (buf_[pos_] != ',') return failAt("after array element");
      ++pos_;
      return this->element(element);
    }
  }
  return Step::kError;
}

}  // namespace zindle::util
