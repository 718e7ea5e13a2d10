// Raw JSON text handling that keeps every member, its order and the exact
// text of strings and numbers. A DOM library would re-format numbers (1.50
// becomes 1.5) and may reorder members, so this is a small scanner of our own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zindle::util {

// Thrown-free result of scanning.
struct JSONScan {
  bool ok = false;
  std::size_t end = 0;  // one past the value (when ok)
  std::string error;    // what is wrong (when !ok)
};

// Scans one JSON value starting at `pos` (leading white space allowed).
// Nothing after the value is looked at (a number ends at the first byte
// that cannot continue it). Linear in the text; nothing is allocated per
// token.
JSONScan ScanValue(std::string_view text, std::size_t pos = 0);

// Whether the whole text is exactly one JSON value (white space around it
// allowed).
bool IsValidJSON(std::string_view text, std::string* error = nullptr);

// Re-indents JSON: each nesting level indented by two spaces, ": " after
// names, empty objects and arrays kept as {} and []. Strings and numbers are
// copied byte for byte; white space before the value is dropped and white
// space after it is kept, as Go's json.Indent does. `out` is replaced by the
// result, which is allocated once at its exact size. Returns false (and
// leaves `out` unspecified) when the text is not exactly one valid JSON
// value; `error` then says why in Go's words ("unexpected end of JSON
// input", "invalid character 'x' after top-level value", ...).
//
// Validity follows the JSON grammar: no control characters inside strings,
// only the defined escapes, full number grammar, at most 10000 levels of
// nesting. Invalid UTF-8 inside strings is accepted and copied.
bool Indent(std::string_view text, std::string& out, std::string* error = nullptr);

// Encodes a string as a JSON string literal: ", \ and control characters
// escaped (\n, \r, \t, \uXXXX), U+2028/U+2029 escaped, nothing else (no HTML
// escaping); invalid UTF-8 bytes become U+FFFD.
std::string EncodeString(std::string_view s);

}  // namespace zindle::util
