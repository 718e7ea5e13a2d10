// Raw JSON text handling that keeps every member, its order and the exact
// text of strings and numbers. A DOM library would re-format numbers (1.50
// becomes 1.5) and may reorder members, so this is a small scanner of our own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The same re-indented text handed to `write` in pieces of at most 64 KiB,
// so a large body is re-indented without an output buffer of its size. The
// text is checked whole first: invalid input writes nothing and returns
// false with `error` set.
bool IndentTo(std::string_view text, const std::function<void(std::string_view)>& write,
              std::string* error = nullptr);

// Encodes a string as a JSON string literal: ", \ and control characters
// escaped (\n, \r, \t, \uXXXX), U+2028/U+2029 escaped, nothing else (no HTML
// escaping); invalid UTF-8 bytes become U+FFFD.
std::string EncodeString(std::string_view s);

// ---------------------------------------------------------------- raw objects
//
// Reading the top level of a JSON document without a DOM, for code that
// passes values on as the exact bytes it received (the MCP bridge relays
// ids, params and results unchanged).

// One member of a JSON object: its decoded name and the exact text of its
// value (a view into the scanned text).
struct RawMember {
  std::string name;
  std::string_view value;
};

// Scans the text as exactly one JSON object (white space around it allowed)
// and lists its members in input order, duplicates included. Every value is
// validated once; nothing is re-encoded. Returns false (with `error` in Go's
// words where one applies, or "cannot decode <kind> as an object") when the
// text is not exactly one valid object; `members` is then unspecified.
bool ScanObject(std::string_view text, std::vector<RawMember>& members,
                std::string* error = nullptr);

// The same for an array: the exact text of each element, in order.
bool ScanArray(std::string_view text, std::vector<std::string_view>& elements,
               std::string* error = nullptr);

// The same for text already known to be valid JSON (it was scanned before):
// nothing is validated again and values are skipped with byte searches,
// several times faster for long strings. False when the text is not an
// object (an array). Text that is not valid JSON gives unspecified members,
// but nothing outside it is ever read.
bool ScanValidObject(std::string_view text, std::vector<RawMember>& members);
bool ScanValidArray(std::string_view text, std::vector<std::string_view>& elements);

// The kind of the JSON value whose text starts at the first non-space byte:
// "object", "array", "string", "number", "bool", "null"; "" for anything else.
std::string_view ValueKind(std::string_view text);

// Decodes one JSON string literal, quotes included, into its text: escapes
// resolved, \u surrogate pairs joined; a lone surrogate and invalid UTF-8
// bytes become U+FFFD, as Go's decoder does. False when `literal` is not
// exactly one valid JSON string.
bool DecodeString(std::string_view literal, std::string& out);

// The text of valid JSON without its insignificant white space; strings and
// numbers are copied byte for byte. Text that is not valid JSON gives an
// unspecified result, but nothing outside it is ever read.
std::string Compact(std::string_view validJSON);

// Valid JSON as a lenient decoder reads it: inside strings and names,
// every byte that is not part of valid UTF-8 becomes U+FFFD, and every \u
// escape of a lone surrogate becomes \ufffd, as `DecodeString` and Go's
// decoder read them; all else is kept byte for byte. A decoder that refuses
// such text (nlohmann's) then reads the same values. Returns false, leaving
// `out` as it was, when there is nothing to replace: the text can be used
// as it is. The input must be valid JSON.
bool ReplaceInvalidText(std::string_view validJSON, std::string& out);

// Whether the text holds a line feed or a carriage return. In valid JSON
// these can only be white space between tokens, so a value without them is
// already one line. One pass, sixteen bytes a step where the processor
// allows.
bool HasLineBreak(std::string_view text);

}  // namespace zindle::util
