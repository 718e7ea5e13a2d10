#include "zindled/guard/input.h"

namespace zindle::zindled::guard {

bool NestingWithin(std::string_view json, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

// The UTF-8 sequence at `i`: its length when its code point is shown as
// itself, minus its length when it is a control or bidi character, 0 when
// the byte there starts no valid sequence.
int shownSequence(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  char32_t cp;
  std::size_t len;
  if (b < 0x80) {
    cp = b;
    len = 1;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    len = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    len = 3;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cont & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  int n = static_cast<int>(len);
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return -n;
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2066 && cp <= 0x2069)) {
    return -n;
  }
  return n;
}

}  // namespace

bool HasControlOrBidi(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int len = shownSequence(s, i);
    if (len <= 0) return true;
    i += static_cast<std::size_t>(len);
  }
  return false;
}

std::string Shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int len = shownSequence(s, i);
    if (len <= 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for the character or the invalid byte
      i += len < 0 ? static_cast<std::size_t>(-len) : 1;
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    }
  }
  return out;
}

}  // namespace zindle::zindled::guard
