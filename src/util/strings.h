// Small text operations that know nothing of zindle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::util {

// ASCII white space: space, \t, \n, \v, \f, \r.
bool IsAsciiSpace(char c);
// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string TrimRight(std::string_view s, char c);  // removes every trailing `c`
std::string ToLower(std::string_view s);             // ASCII folding
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// UTF-8 decoding. Decodes the code point at `s[pos]`; an invalid or
// truncated sequence decodes as one byte with `valid` false.
struct Rune {
  char32_t cp;
  std::size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s, std::size_t pos);
void AppendRune(std::string& out, char32_t cp);
// Number of code points (an invalid byte counts as one).
std::size_t RuneCount(std::string_view s);
// Unicode white space as Go's unicode.IsSpace defines it.
bool IsUnicodeSpace(char32_t cp);
bool IsPrintable(char32_t cp);

// Shortest decimal text that reads back as the same double, in plain
// (non-exponent) notation: 1700000000.5, 3, 0.000001.
std::string FormatFloatPlain(double v);
// Shortest round-trip text in Go's %v form: exponent form (1e+06, 1.5e-05)
// when the decimal exponent is below -4 or at least 21 is Go's rule for
// JSON; this one uses the threshold given (e.g. 6 for text display).
std::string FormatFloatShortest(double v, int expThreshold);

}  // namespace zindle::util
