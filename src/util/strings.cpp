/*
 * Stateless helpers for ASCII and UTF-8 text and for printing doubles. Code point work rests on
 * `DecodeRune`: the counting, validating, trimming and escaping loops advance by the size it
 * reports, which is at least one byte while the position is inside the text. The trimming
 * functions that return a view point into the caller's buffer, which must outlive the result. The
 * float formatters settle NaN and infinities first and then arrange the digits that
 * `std::to_chars` produces.
 */
#include "util/strings.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zindle::util {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  // The second loop stops at `b`, so blank text gives an empty view and `e - b` cannot wrap.
  return s.substr(b, e - b);
}

std::string TrimRight(std::string_view s, char c) {
  std::size_t e = s.size();
  while (e > 0 && s[e - 1] == c) --e;
  return std::string(s.substr(0, e));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // What follows the last separator is added even when empty: "a,,b," gives "a", "", "b" and
      // "". `start` may equal the size here, which `find` and `substr` both accept.
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

Rune DecodeRune(std::string_view s, std::size_t pos) {
  // One byte is consumed for a bad sequence, so the caller tries again at the very next byte and a
  // valid character after the damage is still found.
  constexpr Rune kInvalid{0xFFFD, 1, false};
  // Size 0 does not advance a loop, so callers test their position before decoding.
  if (pos >= s.size()) return Rune{0xFFFD, 0, false};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return Rune{b0, 1, true};

  // Lead byte: number of continuation bytes, the payload bits, and the
  // accepted range of the first continuation byte (which rules out overlong
  // forms, surrogates and code points above U+10FFFF, as Go's decoder does).
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
  // them is accepted as a lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF, the
    // last before the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    // F0 90 80 80 is U+10000, the first that needs four bytes; F4 8F BF BF is U+10FFFF, the last
    // code point there is.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // The sequence takes `need + 1` bytes, so exactly `need` bytes left is already too short. `pos`
  // is below the size here, so the subtraction cannot wrap.
  if (s.size() - pos <= need) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char first = i == 1 ? lo : 0x80;
    const unsigned char last = i == 1 ? hi : 0xBF;
    if (b < first || b > last) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return Rune{cp, need + 1, true};
}

void AppendRune(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so a bad value is written as the three bytes EF BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 0x3 go into the lead, the low six bits 0x29 into the
    // continuation byte.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s, i).size;
    }
  }
  return n;
}

bool IsValidUTF8(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Whole runs of ASCII sixteen bytes a step: a byte with its high bit
    // set shows in the mask.
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const int mask = _mm_movemask_epi8(v);
      if (mask != 0) {
        // Bit k of the mask stands for byte k, so the count of trailing zeros is the distance to
        // the first non-ASCII byte. The mask must not be zero, for which the builtin is undefined.
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    // The block loop can end exactly at the end of the text, where reading `p[i]` would be out of
    // bounds.
    if (i >= n) break;
    // Handles the last bytes that do not fill a block, and all ASCII when SSE2 is absent.
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80) {
      if (!IsAsciiSpace(text.front())) break;
      text.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(text, 0);
    if (!r.valid || !IsUnicodeSpace(r.cp)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) {
      if (!IsAsciiSpace(text.back())) break;
      text.remove_suffix(1);
      continue;
    }
    // The start of the last code point: at most four bytes back.
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to a possible lead byte, stopping at the start of the
    // text or after four bytes.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Rune r = DecodeRune(text, start);
    // The decoded character must end exactly at the end of the text. With C2 A0 80 the walk lands
    // on C2, which decodes to a two-byte space and leaves 80 over, so nothing is trimmed.
    if (!r.valid || start + r.size != text.size() || !IsUnicodeSpace(r.cp)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Both ends belong to the range.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points that are never shown as they are: controls, spaces other than
// the ASCII one, line and paragraph separators, invisible format characters,
// surrogates, private use and noncharacters. This approximates Go's
// strconv.IsPrint without carrying the full Unicode tables; unassigned code
// points outside these ranges count as printable.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},
    {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
    {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return true;
  if (cp > 0x10FFFF) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF in every plane
  // The table must stay in ascending order without overlaps: a code point below the next `lo` lies
  // in a gap and is printable at once. U+00E9 is past the range ending at 0x00A0 and below 0x00AD,
  // so it returns true there.
  for (const Range& r : kNotPrintable) {
    if (cp < r.lo) return true;
    if (cp <= r.hi) return false;
  }
  return true;
}

namespace {

// Go spells the special values this way in every float format.
bool NonFinite(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
  } else if (std::isinf(v)) {
    out = v > 0 ? "+Inf" : "-Inf";
  } else {
    // A finite value leaves `out` untouched, so the caller can go on to build its text in the same
    // string.
    return false;
  }
  return true;
}

}  // namespace

std::string FormatFloatPlain(double v) {
  std::string out;
  if (NonFinite(v, out)) return out;
  // Shortest round-trip digits need at most 17 significant digits, but the
  // plain form of 1e308 or 5e-324 spells out every zero.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  // `to_chars` writes no terminating zero, so the string is built from the two pointers.
  return std::string(buf, end);
}

std::string FormatFloatShortest(double v, int expThreshold) {
  std::string out;
  if (NonFinite(v, out)) return out;
  // The scientific form gives the shortest digits and the decimal exponent
  // ("-d.ddde+XX"); the plain form is rebuilt from them when the exponent is
  // in range.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  // `stoi` takes the sign and leading zeros, so "+06" gives 6 and "-05" gives -5.
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  if (exp < -4 || exp >= expThreshold) return std::string(sci);

  std::string_view mant = sci.substr(0, e);
  // The sign is written first so that `digits` holds digits alone; negative zero therefore comes
  // out as "-0".
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  // 1.5e-03 has digits "15" and `dp` -2, so two zeros follow the point: 0.0015.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // 1.2e+03 has two digits and `dp` 4, so two zeros are added: 1200.
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    // 1.2345e+02 has `dp` 3, so the point goes after the third digit: 123.45.
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

// Works on code points, since a C1 control takes two bytes in UTF-8. A backslash in the input is
// not doubled, so the result is for display and cannot be decoded back.
std::string VisibleControls(std::string_view s, LineBreaks lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    const auto byte = static_cast<unsigned char>(s[i]);
    if (!r.valid) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      i += 1;
      continue;
    }
    const char32_t cp = r.cp;
    // A carriage return stays only directly before a line feed; alone it would send the cursor
    // back over text already shown.
    const bool keep =
        lines == LineBreaks::kKeep &&
        (cp == '\n' || cp == '\t' || (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n'));
    if (keep || (cp >= 0x20 && cp < 0x7F) || cp > 0x9F) {
      out.append(s.substr(i, r.size));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80) {
      // Just C0 controls and DEL get here, so two hex digits are enough.
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    }
    i += r.size;
  }
  return out;
}

}  // namespace zindle::util
