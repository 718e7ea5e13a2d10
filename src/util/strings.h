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
std::string ToLower(std::string_view s);            // ASCII folding
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Splits at every `sep`; n separators give n + 1 parts (so "" gives one
// empty part), as Go's strings.Split does.
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// UTF-8 decoding. Decodes the code point at `s[pos]`; an invalid or
// truncated sequence (overlong forms and surrogates included) decodes as
// U+FFFD of one byte with `valid` false; at or past the end: size 0.
struct Rune {
  char32_t cp;
  std::size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s, std::size_t pos);
// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above
// U+10FFFF).
void AppendRune(std::string& out, char32_t cp);
// Number of code points (an invalid byte counts as one).
std::size_t RuneCount(std::string_view s);
// Whether the whole text is valid UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF), as Go's utf8.Valid. Sixteen bytes a step
// through ASCII where the processor allows, so checking a large message
// costs little beside reading it.
bool IsValidUTF8(std::string_view s);
// Unicode white space as Go's unicode.IsSpace defines it.
bool IsUnicodeSpace(char32_t cp);
// Trims Unicode white space (IsUnicodeSpace: ASCII white space, U+0085,
// U+00A0, U+2028, U+3000 ...) at both ends, as Go's strings.TrimSpace.
// Invalid UTF-8 is never trimmed.
std::string_view TrimUnicodeSpace(std::string_view s);
// Whether %q shows the code point as it is: letters, marks, numbers,
// punctuation, symbols and the ASCII space; not controls, other spaces,
// invisible format characters, surrogates, private use or noncharacters.
bool IsPrintable(char32_t cp);

// How `VisibleControls` treats the line structure of a text.
enum class LineBreaks {
  kEscape,  // one-line fields (names, ids, titles): every control is shown
  kKeep,    // multi-line content: line feeds, tabs and CR LF pairs stay
};

// Text from outside the program (the service's answers, error bodies) made
// safe to write to a terminal: every control character (C0, DEL, C1) is
// shown as a visible escape instead of being sent raw, so an answer cannot
// move the cursor, clear the screen, set the window title or plant a
// hyperlink. ESC becomes "\x1b", CR "\r", C1 controls "\u009b"; a byte that
// is not valid UTF-8 becomes "\xNN". Everything else, including every
// printable non-ASCII character, is kept as it is.
std::string VisibleControls(std::string_view s, LineBreaks lines);

// Shortest decimal text that reads back as the same double, in plain
// (non-exponent) notation: 1700000000.5, 3, 0.000001.
std::string FormatFloatPlain(double v);
// Shortest round-trip text, Go's strconv 'g' form with the shortest digits:
// plain notation (3, 2.5, 123456) unless the decimal exponent is below -4 or
// at least `expThreshold`, then exponent form with at least two exponent
// digits (1e+06, 1.5e-05). Text display uses 6 (Go's %v); 21 moves the
// upper switch to where Go's JSON encoder makes it. NaN and infinities are
// "NaN", "+Inf" and "-Inf", as in Go.
std::string FormatFloatShortest(double v, int expThreshold);

}  // namespace zindle::util
