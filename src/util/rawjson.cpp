#include "util/rawjson.h"

#include <algorithm>
#include <functional>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/quote.h"
#include "util/strings.h"

namespace zindle::util {

namespace {

// Nesting deeper than this is refused, as Go's decoder does; it also bounds
// the size of the re-indented text of pathological input.
constexpr int kMaxDepth = 10000;

constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";

bool IsJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that end the fast run through a string's body: the closing quote,
// a backslash and the control characters that JSON forbids there.
constexpr std::array<bool, 256> MakeStringStops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStringStop = MakeStringStops();

// The length of the run at `p` (at most `n` bytes) before the first byte
// that stops a string's body. Strings are the bulk of large messages, so
// this is the scanner's hot loop: sixteen bytes per step with SSE2 (part of
// every x86-64 processor), eight per step with word tricks elsewhere.
std::size_t StringRun(const char* p, std::size_t n);

#if defined(__SSE2__)
std::size_t StringRun(const char* p, std::size_t n) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // v <= 0x1f (unsigned) exactly when max(v, 0x1f) == 0x1f.
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
    if (const int mask = _mm_movemask_epi8(stops); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  while (i < n && !kStringStop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}
#else
// Whether any of the eight bytes at `p` is a quote, a backslash or a
// control character (the classic has-zero-byte and has-less-than word
// tests).
bool HasStringStop(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t slash = v ^ (kOnes * '\\');
  const std::uint64_t stops =
      ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((v - kOnes * 0x20) & ~v);
  return (stops & kHighs) != 0;
}

std::size_t StringRun(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (n - i >= 8 && !HasStringStop(p + i)) i += 8;
  while (i < n && !kStringStop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}
#endif

// The offending byte as Go's JSON errors show it: 'x', '\n', '\''.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, static_cast<unsigned char>(c));
  const std::string q = Quote(rune);
  std::string out(1, '\'');
  out.append(q, 1, q.size() - 2);
  out.push_back('\'');
  return out;
}

// Output policies of the scanner. Scanning alone writes nothing; Indent
// first counts the re-indented size, then writes into a buffer of exactly
// that size, so the result is allocated once and invalid input allocates
// nothing.
struct NoOutput {
  void Put(char) {}
  void Put(const char*, std::size_t) {}
  void Newline(int) {}
};

struct CountOutput {
  std::size_t n = 0;
  void Put(char) { ++n; }
  void Put(const char*, std::size_t len) { n += len; }
  void Newline(int depth) { n += 1 + 2 * static_cast<std::size_t>(depth); }
};

struct BufferOutput {
  char* p;
  void Put(char c) { *p++ = c; }
  void Put(const char* s, std::size_t len) {
    std::memcpy(p, s, len);
    p += len;
  }
  void Newline(int depth) {
    *p++ = '\n';
    const auto n = 2 * static_cast<std::size_t>(depth);
    std::memset(p, ' ', n);
    p += n;
  }
};

// Writes through a fixed buffer handed to the caller's writer whenever it
// fills, so re-indenting a large body needs no output buffer of its size.
struct ChunkOutput {
  static constexpr std::size_t kSize = 64 * 1024;
  explicit ChunkOutput(const std::function<void(std::string_view)>& w) : write(w) {
    buf.resize(kSize);
  }
  void Put(char c) {
    if (n == kSize) Flush();
    buf[n++] = c;
  }
  void Put(const char* s, std::size_t len) {
    while (len > 0) {
      if (n == kSize) Flush();
      const std::size_t take = std::min(len, kSize - n);
      std::memcpy(buf.data() + n, s, take);
      n += take;
      s += take;
      len -= take;
    }
  }
  void Newline(int depth) {
    Put('\n');
    for (auto left = 2 * static_cast<std::size_t>(depth); left > 0;) {
      if (n == kSize) Flush();
      const std::size_t take = std::min(left, kSize - n);
      std::memset(buf.data() + n, ' ', take);
      n += take;
      left -= take;
    }
  }
  void Flush() {
    if (n > 0) write(std::string_view(buf.data(), n));
    n = 0;
  }
  const std::function<void(std::string_view)>& write;
  std::string buf;
  std::size_t n = 0;
};

// One pass over one JSON value, without recursion (an explicit stack of the
// open containers), handing the re-indented form to `Out`. Strings and
// numbers go out as the exact bytes of the input.
template <class Out>
class Scanner {
 public:
  Scanner(std::string_view text, Out& out)
      : begin_(text.data()), end_(text.data() + text.size()), out_(out) {}

  // Scans the value that starts at `pos` after white space. On success
  // `pos()` is one past the value.
  bool Value(std::size_t pos);
  // After `Value`: the rest must be white space; it is handed on as it is
  // (Go's json.Indent keeps trailing white space too).
  bool OnlySpaceLeft();

  std::size_t pos() const { return static_cast<std::size_t>(p_ - begin_); }
  std::string& error() { return error_; }

 private:
  bool Fail(char c, const char* context) {
    error_ = "invalid character " + QuoteChar(c) + " " + context;
    return false;
  }
  bool End() {
    error_ = kUnexpectedEnd;
    return false;
  }
  void SkipSpace() {
    while (p_ != end_ && IsJSONSpace(*p_)) ++p_;
  }
  bool String();
  bool Number();
  bool Literal(const char* word, const char* context);

  const char* begin_;
  const char* end_;
  const char* p_ = nullptr;
  Out& out_;
  std::string stack_;  // '{' or '[' per open container
  std::string error_;
};

template <class Out>
bool Scanner<Out>::String() {
  const char* start = p_;
  ++p_;  // opening quote
  for (;;) {
    p_ += StringRun(p_, static_cast<std::size_t>(end_ - p_));
    if (p_ == end_) return End();
    const char c = *p_;
    if (c == '"') {
      ++p_;
      out_.Put(start, static_cast<std::size_t>(p_ - start));
      return true;
    }
    if (c != '\\') return Fail(c, "in string literal");
    if (++p_ == end_) return End();
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return End();
          if (!IsHex(*p_)) return Fail(*p_, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return Fail(*p_, "in string escape code");
    }
  }
}

template <class Out>
bool Scanner<Out>::Number() {
  const char* start = p_;
  if (*p_ == '-') {
    if (++p_ == end_) return End();
    if (!IsDigit(*p_)) return Fail(*p_, "in numeric literal");
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    if (++p_ == end_) return End();
    if (!IsDigit(*p_)) return Fail(*p_, "after decimal point in numeric literal");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    if (++p_ == end_) return End();
    if (*p_ == '+' || *p_ == '-') {
      if (++p_ == end_) return End();
    }
    if (!IsDigit(*p_)) return Fail(*p_, "in exponent of numeric literal");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  out_.Put(start, static_cast<std::size_t>(p_ - start));
  return true;
}

template <class Out>
bool Scanner<Out>::Literal(const char* word, const char* context) {
  const char* start = p_;
  ++p_;
  for (const char* w = word + 1; *w != '\0'; ++w, ++p_) {
    if (p_ == end_) return End();
    if (*p_ != *w) {
      std::string ctx = std::string("in literal ") + context + " (expecting " + QuoteChar(*w) + ")";
      return Fail(*p_, ctx.c_str());
    }
  }
  out_.Put(start, static_cast<std::size_t>(p_ - start));
  return true;
}

template <class Out>
bool Scanner<Out>::Value(std::size_t pos) {
  p_ = begin_ + pos;
  stack_.clear();
  int depth = 0;

value:
  SkipSpace();
  if (p_ == end_) return End();
  switch (*p_) {
    case '{':
    case '[': {
      const char open = *p_;
      const char close = open == '{' ? '}' : ']';
      if (depth == kMaxDepth) return Fail(open, "exceeded max depth");
      out_.Put(open);
      ++p_;
      SkipSpace();
      if (p_ == end_) return End();
      if (*p_ == close) {  // {} and [] stay on one line
        out_.Put(close);
        ++p_;
        goto after;
      }
      stack_.push_back(open);
      out_.Newline(++depth);
      if (open == '{') goto key;
      goto value;
    }
    case '"':
      if (!String()) return false;
      goto after;
    case 't':
      if (!Literal("true", "true")) return false;
      goto after;
    case 'f':
      if (!Literal("false", "false")) return false;
      goto after;
    case 'n':
      if (!Literal("null", "null")) return false;
      goto after;
    default:
      if (*p_ == '-' || IsDigit(*p_)) {
        if (!Number()) return false;
        goto after;
      }
      return Fail(*p_, "looking for beginning of value");
  }

key:
  SkipSpace();
  if (p_ == end_) return End();
  if (*p_ != '"') return Fail(*p_, "looking for beginning of object key string");
  if (!String()) return false;
  SkipSpace();
  if (p_ == end_) return End();
  if (*p_ != ':') return Fail(*p_, "after object key");
  ++p_;
  out_.Put(": ", 2);
  goto value;

after:
  if (depth == 0) return true;
  SkipSpace();
  if (p_ == end_) return End();
  if (stack_.back() == '{') {
    if (*p_ == ',') {
      ++p_;
      out_.Put(',');
      out_.Newline(depth);
      goto key;
    }
    if (*p_ != '}') return Fail(*p_, "after object key:value pair");
  } else {
    if (*p_ == ',') {
      ++p_;
      out_.Put(',');
      out_.Newline(depth);
      goto value;
    }
    if (*p_ != ']') return Fail(*p_, "after array element");
  }
  stack_.pop_back();
  out_.Newline(--depth);
  out_.Put(*p_);
  ++p_;
  goto after;
}

template <class Out>
bool Scanner<Out>::OnlySpaceLeft() {
  const char* start = p_;
  SkipSpace();
  if (p_ != end_) return Fail(*p_, "after top-level value");
  out_.Put(start, static_cast<std::size_t>(p_ - start));
  return true;
}

template <class Out>
bool ScanWhole(std::string_view text, Out& out, std::string* error) {
  Scanner<Out> s(text, out);
  if (s.Value(0) && s.OnlySpaceLeft()) return true;
  if (error != nullptr) *error = std::move(s.error());
  return false;
}

}  // namespace

JSONScan ScanValue(std::string_view text, std::size_t pos) {
  JSONScan result;
  if (pos > text.size()) pos = text.size();
  NoOutput none;
  Scanner<NoOutput> s(text, none);
  if (s.Value(pos)) {
    result.ok = true;
    result.end = s.pos();
  } else {
    result.error = std::move(s.error());
  }
  return result;
}

bool IsValidJSON(std::string_view text, std::string* error) {
  NoOutput none;
  return ScanWhole(text, none, error);
}

bool Indent(std::string_view text, std::string& out, std::string* error) {
  CountOutput count;
  if (!ScanWhole(text, count, error)) return false;
  out.clear();
  out.resize(count.n);
  BufferOutput buffer{out.data()};
  ScanWhole(text, buffer, nullptr);
  return true;
}

bool IndentTo(std::string_view text, const std::function<void(std::string_view)>& write,
              std::string* error) {
  NoOutput none;
  if (!ScanWhole(text, none, error)) return false;
  ChunkOutput chunks(write);
  ScanWhole(text, chunks, nullptr);
  chunks.Flush();
  return true;
}

std::string EncodeString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  std::size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s, start, i - start);
      out.push_back('\\');
      switch (b) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out += "u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source; Go escapes them.
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s, start, i - start);
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s, start, i - start);
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------- raw objects

namespace {

std::size_t SkipJSONSpace(std::string_view text, std::size_t p) {
  while (p < text.size() && IsJSONSpace(text[p])) ++p;
  return p;
}

bool SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

bool Unexpected(std::string* error, char c, const char* context) {
  return SetError(error, "invalid character " + QuoteChar(c) + " " + context);
}

// The first value of `text` at `p` is not the container `open`: a syntax
// error when the text is not one valid value, else a type mismatch.
bool WrongKind(std::string_view text, std::size_t p, const char* want, std::string* error) {
  const JSONScan s = ScanValue(text, p);
  if (!s.ok) return SetError(error, s.error);
  const std::size_t rest = SkipJSONSpace(text, s.end);
  if (rest != text.size()) return Unexpected(error, text[rest], "after top-level value");
  return SetError(error, "cannot decode " + std::string(ValueKind(text.substr(p))) + " as " + want);
}

// Walks the items of one container whose opening byte is at `p`, calling
// `item(p)` at the start of each item (after white space); `item` returns
// the position after its item, or npos on failure. Afterwards only white
// space may follow the container.
template <class Item>
bool WalkContainer(std::string_view text, std::size_t p, char close, const char* afterItem,
                   Item item, std::string* error) {
  p = SkipJSONSpace(text, p + 1);
  if (p == text.size()) return SetError(error, kUnexpectedEnd);
  if (text[p] == close) {
    ++p;
  } else {
    for (;;) {
      p = item(SkipJSONSpace(text, p));
      if (p == std::string_view::npos) return false;
      p = SkipJSONSpace(text, p);
      if (p == text.size()) return SetError(error, kUnexpectedEnd);
      if (text[p] == ',') {
        ++p;
        continue;
      }
      if (text[p] != close) return Unexpected(error, text[p], afterItem);
      ++p;
      break;
    }
  }
  p = SkipJSONSpace(text, p);
  if (p != text.size()) return Unexpected(error, text[p], "after top-level value");
  return true;
}

// Scans the value at `p` (white space already skipped); npos on failure.
std::size_t ScanItem(std::string_view text, std::size_t p, std::string* error) {
  if (p == text.size()) {
    SetError(error, kUnexpectedEnd);
    return std::string_view::npos;
  }
  JSONScan s = ScanValue(text, p);
  if (!s.ok) {
    SetError(error, std::move(s.error));
    return std::string_view::npos;
  }
  return s.end;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code point of the four hex digits at `p` (already validated).
char32_t Hex4(std::string_view s, std::size_t p) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < 4; ++i) cp = cp * 16 + static_cast<char32_t>(HexValue(s[p + i]));
  return cp;
}

}  // namespace

bool ScanObject(std::string_view text, std::vector<RawMember>& members, std::string* error) {
  members.clear();
  const std::size_t start = SkipJSONSpace(text, 0);
  if (start == text.size()) return SetError(error, kUnexpectedEnd);
  if (text[start] != '{') return WrongKind(text, start, "an object", error);
  auto member = [&](std::size_t p) -> std::size_t {
    constexpr std::size_t kFailed = std::string_view::npos;
    if (p == text.size()) {
      SetError(error, kUnexpectedEnd);
      return kFailed;
    }
    if (text[p] != '"') {
      Unexpected(error, text[p], "looking for beginning of object key string");
      return kFailed;
    }
    const std::size_t keyEnd = ScanItem(text, p, error);
    if (keyEnd == kFailed) return kFailed;
    RawMember m;
    DecodeString(text.substr(p, keyEnd - p), m.name);
    p = SkipJSONSpace(text, keyEnd);
    if (p == text.size()) {
      SetError(error, kUnexpectedEnd);
      return kFailed;
    }
    if (text[p] != ':') {
      Unexpected(error, text[p], "after object key");
      return kFailed;
    }
    p = SkipJSONSpace(text, p + 1);
    const std::size_t valueEnd = ScanItem(text, p, error);
    if (valueEnd == kFailed) return kFailed;
    m.value = text.substr(p, valueEnd - p);
    members.push_back(std::move(m));
    return valueEnd;
  };
  return WalkContainer(text, start, '}', "after object key:value pair", member, error);
}

bool ScanArray(std::string_view text, std::vector<std::string_view>& elements, std::string* error) {
  elements.clear();
  const std::size_t start = SkipJSONSpace(text, 0);
  if (start == text.size()) return SetError(error, kUnexpectedEnd);
  if (text[start] != '[') return WrongKind(text, start, "an array", error);
  auto element = [&](std::size_t p) -> std::size_t {
    const std::size_t end = ScanItem(text, p, error);
    if (end != std::string_view::npos) elements.push_back(text.substr(p, end - p));
    return end;
  };
  return WalkContainer(text, start, ']', "after array element", element, error);
}

namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

// One past the string literal whose opening quote is at `p`: the next quote
// not escaped by an odd number of backslashes.
std::size_t SkipValidString(std::string_view text, std::size_t p) {
  std::size_t from = p + 1;
  for (;;) {
    const void* q = std::memchr(text.data() + from, '"', text.size() - from);
    if (q == nullptr) return kNotFound;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
    std::size_t slashes = 0;
    while (at - slashes > p + 1 && text[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    from = at + 1;
  }
}

// One past the valid value that starts at `p`.
std::size_t SkipValidValue(std::string_view text, std::size_t p) {
  if (p >= text.size()) return kNotFound;
  const char c = text[p];
  if (c == '"') return SkipValidString(text, p);
  if (c != '{' && c != '[') {
    while (p < text.size() && text[p] != ',' && text[p] != '}' && text[p] != ']' &&
           !IsJSONSpace(text[p])) {
      ++p;
    }
    return p;
  }
  int depth = 0;
  while (p < text.size()) {
    const char d = text[p];
    if (d == '"') {
      p = SkipValidString(text, p);
      if (p == kNotFound) return kNotFound;
      continue;
    }
    if (d == '{' || d == '[') {
      ++depth;
    } else if (d == '}' || d == ']') {
      if (--depth == 0) return p + 1;
    }
    ++p;
  }
  return kNotFound;
}

// Walks the items of the valid container whose opening byte is at `p`.
template <class Item>
bool WalkValidContainer(std::string_view text, std::size_t p, char close, Item item) {
  p = SkipJSONSpace(text, p + 1);
  if (p < text.size() && text[p] == close) return true;
  while (p < text.size()) {
    p = item(p);
    if (p == kNotFound) return false;
    p = SkipJSONSpace(text, p);
    if (p >= text.size()) return false;
    if (text[p] == close) return true;
    if (text[p] != ',') return false;
    p = SkipJSONSpace(text, p + 1);
  }
  return false;
}

}  // namespace

bool ScanValidObject(std::string_view text, std::vector<RawMember>& members) {
  members.clear();
  const std::size_t start = SkipJSONSpace(text, 0);
  if (start == text.size() || text[start] != '{') return false;
  return WalkValidContainer(text, start, '}', [&](std::size_t p) {
    if (text[p] != '"') return kNotFound;
    const std::size_t keyEnd = SkipValidString(text, p);
    if (keyEnd == kNotFound) return kNotFound;
    RawMember m;
    DecodeString(text.substr(p, keyEnd - p), m.name);
    p = SkipJSONSpace(text, keyEnd);
    if (p >= text.size() || text[p] != ':') return kNotFound;
    p = SkipJSONSpace(text, p + 1);
    const std::size_t valueEnd = SkipValidValue(text, p);
    if (valueEnd == kNotFound) return kNotFound;
    m.value = text.substr(p, valueEnd - p);
    members.push_back(std::move(m));
    return valueEnd;
  });
}

bool ScanValidArray(std::string_view text, std::vector<std::string_view>& elements) {
  elements.clear();
  const std::size_t start = SkipJSONSpace(text, 0);
  if (start == text.size() || text[start] != '[') return false;
  return WalkValidContainer(text, start, ']', [&](std::size_t p) {
    const std::size_t end = SkipValidValue(text, p);
    if (end != kNotFound) elements.push_back(text.substr(p, end - p));
    return end;
  });
}

std::string_view ValueKind(std::string_view text) {
  const std::size_t p = SkipJSONSpace(text, 0);
  if (p == text.size()) return "";
  switch (text[p]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return (text[p] == '-' || IsDigit(text[p])) ? "number" : "";
  }
}

bool DecodeString(std::string_view literal, std::string& out) {
  out.clear();
  if (literal.empty() || literal.front() != '"') return false;
  const JSONScan s = ScanValue(literal);
  if (!s.ok || s.end != literal.size()) return false;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c != '\\') {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out.push_back(c);
        ++i;
        continue;
      }
      const Rune r = DecodeRune(body, i);
      if (r.valid) {
        out.append(body, i, r.size);
      } else {
        AppendRune(out, 0xFFFD);
      }
      i += r.size;
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t cp = Hex4(body, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' &&
            body[i + 1] == 'u') {
          const char32_t low = Hex4(body, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        AppendRune(out, cp);  // a lone surrogate becomes U+FFFD
        break;
      }
      default:  // '"', '\\' and '/'
        out.push_back(e);
    }
  }
  return true;
}

std::string Compact(std::string_view validJSON) {
  std::string out;
  out.reserve(validJSON.size());
  std::size_t i = 0;
  while (i < validJSON.size()) {
    const char c = validJSON[i];
    if (IsJSONSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A whole string literal, copied in one piece. Text that is not valid
    // JSON (an unterminated string, a final backslash) is copied as it is,
    // never read past its end.
    std::size_t j = i + 1;
    while (j < validJSON.size() && validJSON[j] != '"') j += validJSON[j] == '\\' ? 2 : 1;
    j = std::min(j, validJSON.size() - 1);
    out.append(validJSON, i, j + 1 - i);
    i = j + 1;
  }
  return out;
}

bool ReplaceInvalidText(std::string_view validJSON, std::string& out) {
  // Outside its strings valid JSON is ASCII without backslashes, so every
  // escape and every byte above 0x7F met here lies inside a string.
  if (validJSON.find("\\u") == std::string_view::npos && IsValidUTF8(validJSON)) return false;
  constexpr std::string_view kReplacementEscape = "\\ufffd";
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string fixed;
  std::size_t copied = 0;
  bool changed = false;
  const auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!changed) fixed.reserve(validJSON.size() + 16);
    changed = true;
    fixed.append(validJSON, copied, from - copied);
    fixed.append(with);
    copied = to;
  };
  const std::size_t n = validJSON.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(validJSON[i]);
    if (b == '\\') {
      if (validJSON[i + 1] != 'u') {
        i += 2;
        continue;
      }
      const char32_t cp = Hex4(validJSON, i + 2);
      if (cp >= 0xD800 && cp < 0xDC00 && i + 12 <= n && validJSON[i + 6] == '\\' &&
          validJSON[i + 7] == 'u') {
        const char32_t low = Hex4(validJSON, i + 8);
        if (low >= 0xDC00 && low < 0xE000) {
          i += 12;  // a whole pair
          continue;
        }
      }
      if (cp >= 0xD800 && cp < 0xE000) replace(i, i + 6, kReplacementEscape);
      i += 6;
      continue;
    }
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(validJSON, i);
    if (!r.valid) replace(i, i + r.size, kReplacement);
    i += r.size;
  }
  if (!changed) return false;
  fixed.append(validJSON, copied);
  out = std::move(fixed);
  return true;
}

bool HasLineBreak(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))) != 0) {
      return true;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '\r') return true;
  }
  return false;
}

}  // namespace zindle::util
