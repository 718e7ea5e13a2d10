// TOML host configs (Codex, Grok): one table per server under the top-level
// table `mcp_servers`. The file is never re-serialised, so its comments and
// layout survive: a line scanner finds the table headers, the server's own
// tables are cut out of the text and its new table is appended at the end.
// Every edit is then proved by decoding the old and the new text (toml++)
// and comparing: if anything but the server's own entry would change, the
// file is left alone and the user is told what to write by hand.
//
// Why a scanner of our own: toml++ can decode and re-serialise, but its
// output drops comments and reorders the user's file; only its decoding is
// used. The scanner works on raw bytes (a fuzzer can drive `tableHeaders`
// and `cutTables` with any text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/jsonconfig.h"

namespace zindle::hosts {

// One table header found in the text.
struct tableHeader {
  std::size_t start = 0;          // start of the header's line (before indentation)
  std::size_t end = 0;            // the line's newline, or the text's length
  std::vector<std::string> path;  // the key path, each key unquoted
};

// A TOML basic string: tab, newline, carriage return, quote and backslash
// escaped by their short forms, other controls and DEL as \uXXXX (upper-case
// hex); invalid UTF-8 bytes become U+FFFD.
std::string tomlString(std::string_view s);
// A key: `""` when empty, bare when only ASCII letters, digits, _ and -,
// otherwise a basic string.
std::string tomlKey(std::string_view k);
// The server's table: "[mcp_servers.<key>]", "command = …", "args = […]",
// each line ending in a newline.
std::string tomlBlock(const std::string& name, const std::string& command,
                      const std::vector<std::string>& args);

// The scanner. Lines end at "\n"; a "\r" before it is part of the line and
// counts as white space. Lines inside multi-line strings, arrays and inline
// tables are never taken for headers.
std::vector<tableHeader> tableHeaders(std::string_view text);
// The header's key path, or false when the line is not a header.
bool parseHeader(std::string_view line, std::vector<std::string>& path);
struct parsedKey {
  std::string key;
  std::size_t consumed = 0;
  bool accepted = false;
};
parsedKey parseKey(std::string_view text);
std::size_t scanValue(std::string_view text, std::size_t pos, int& depth);
std::size_t skipMultiline(std::string_view text, std::size_t pos, std::string_view delimiter,
                          bool escapes);
std::size_t skipString(std::string_view text, std::size_t pos);
std::size_t skipLiteral(std::string_view text, std::size_t pos);
std::size_t keepLeadingComments(std::string_view text, std::size_t low, std::size_t high);
std::size_t skipBlankLines(std::string_view text, std::size_t from, std::size_t to);
bool isEntryTable(const std::vector<std::string>& path, std::string_view name);
// The text without the tables of server `name`, each cut from its header
// through its last line that is neither blank nor a comment.
std::string cutTables(std::string_view text, std::string_view name);

// Writes or replaces server `name` at the end of the file. Throws `invalid`
// for a file that is not valid TOML, for one that defines the server or
// mcp_servers in a form the scanner cannot cut (with the table to paste),
// and for an edit that would change anything else.
// With `preview`, nothing is written: it receives the new text.
void writeTOMLEntry(const std::string& path, const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, std::string* preview = nullptr);
// Removes the servers `names`; throws the lookup error of a missing file and
// `invalid` when the removal cannot be proved safe.
// With `preview`, nothing is written: it receives the new text (empty when
// the file would be deleted).
RemoveOutcome removeTOMLEntries(const std::string& path, const std::vector<std::string>& names,
                                std::string* preview = nullptr);
// The names under mcp_servers, sorted by bytes; empty when the file is
// missing or does not decode.
std::vector<std::string> tomlServerNames(const std::string& path);
// Each server under mcp_servers with its command and string arguments
// (servers without a text command, or with an argument that is not a
// text, are left out), sorted by name; empty when the file is missing or
// does not decode.
struct tomlServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
};
std::vector<tomlServer> tomlServerCommands(const std::string& path);
// The same, but a file that does not decode is refused (`invalid` "is not
// valid TOML") instead of listing nothing.
std::vector<std::string> readTOMLServerNames(const std::string& path);

}  // namespace zindle::hosts
