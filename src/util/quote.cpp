/*
 * Decodes the input one rune at a time and appends each either unchanged or as an escape, between
 * double quotes. The index advances by the decoded size, or by one byte where decoding fails.
 */
#include "util/quote.h"

#include "util/strings.h"

namespace zindle::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  // Highest digit first, zero-padded: 0x1B with two digits gives "1b". Bits above the requested
  // digits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Moving one byte gives every undecodable byte its own two-digit escape.
      ++i;
      continue;
    }
    const char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            out += "\\x";
            AppendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            AppendHex(out, cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, cp, 8);
          }
      }
    }
    i += r.size;
  }
  // QuoteChar in rawjson.cpp strips one byte from each end, relying on both quotes.
  out.push_back('"');
  return out;
}

}  // namespace zindle::util
