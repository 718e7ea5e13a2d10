// Checks of untrusted input made before it is used: names that a terminal
// or a page would show differently from what they hold, and JSON nested
// deeper than any answer of this service needs (a parser that recurses
// would run out of stack on it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zindle::zindled::guard {

// The deepest nesting of arrays and objects a request body may have.
inline constexpr int kMaxJSONDepth = 64;

// Whether the JSON text nests arrays and objects at most `maxDepth` deep.
// Brackets inside strings do not count; the text need not be valid JSON
// (the parser judges that afterwards), and the scan never recurses.
bool NestingWithin(std::string_view json, int maxDepth = kMaxJSONDepth);

// Whether a name holds something that changes how it is shown rather than
// what it says: an invalid UTF-8 sequence, a C0 or C1 control character
// (ESC among them) or DEL, or a bidirectional formatting character (the
// embeddings, overrides and isolates U+202A–U+202E, U+2066–U+2069, the
// marks U+200E, U+200F and U+061C).
bool HasControlOrBidi(std::string_view utf8);
// The text with each such character (and each invalid byte) replaced by
// U+FFFD, for refusals that quote what a caller sent: a client prints
// them on a terminal.
std::string Shown(std::string_view utf8);

}  // namespace zindle::zindled::guard
