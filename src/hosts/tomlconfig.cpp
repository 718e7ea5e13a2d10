/*
 * Adds, replaces, removes and lists server entries under mcp_servers in a TOML config by working
 * on the text itself, so the user's comments and layout outside the entry stay as they were. A
 * small line scanner finds the table headers, the matching tables are cut out, and a write puts a
 * freshly built block at the end. The scanner does not understand every way TOML can spell an
 * entry. Both edits therefore decode the text before and after, and throw unless the two differ
 * only in the named servers. The reading functions use the decoded document and never the scanner.
 */
#include "hosts/tomlconfig.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

// Both macros take effect only when set before toml++ is included. The library's formatters can be
// left out because the TOML written here is assembled as plain text.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "hosts/hosts.h"
#include "platform/fs.h"
#include "util/strings.h"

namespace zindle::hosts {

namespace {

constexpr std::string_view kServersTable = "mcp_servers";

bool bareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Counts '\r', so the empty lines of a file with CRLF line ends are blank too.
bool lineSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return lineSpace(c) || c == '\n'; });
}

// Turns toml++'s parse exception into an empty result, so each caller decides what a failure
// means: an error for the user, a rejected key or an empty list.
std::optional<toml::table> decode(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Deep equality of decoded values: same types, same values, tables by key,
// arrays in order. A NaN equals a NaN, so a file holding `nan` is not
// refused for differing from itself.
bool same(const toml::node& a, const toml::node& b) {
  // Types are compared first, so the integer 1 and the float 1.0 differ, and the casts in the
  // cases below cannot give null.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const auto& ta = *a.as_table();
      const auto& tb = *b.as_table();
      // With equal sizes, finding each key of one table in the other is enough; no second pass the
      // other way is needed.
      if (ta.size() != tb.size()) return false;
      for (const auto& [k, v] : ta) {
        const toml::node* other = tb.get(k.str());
        if (other == nullptr || !same(v, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& aa = *a.as_array();
      const auto& ab = *b.as_array();
      if (aa.size() != ab.size()) return false;
      for (std::size_t i = 0; i < aa.size(); ++i) {
        if (!same(aa[i], ab[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get();
      const double y = b.as_floating_point()->get();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    default:
      return false;
  }
}

// A comparison copy of the document without server `name`; an mcp_servers
// table left empty counts as absent.
toml::table without(const toml::table& doc, std::string_view name) {
  toml::table copy = doc;
  if (toml::table* servers = copy.get_as<toml::table>(kServersTable)) {
    servers->erase(name);
    // The servers pointer is dead after this erase, so it must stay the last step that concerns
    // it.
    if (servers->empty()) copy.erase(kServersTable);
  }
  return copy;
}

}  // namespace

std::string tomlString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const util::Rune r = util::DecodeRune(s, i);
    i += r.size;
    switch (r.cp) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (r.cp < 0x20 || r.cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r.cp));
      out += buf;
      continue;
    }
    util::AppendRune(out, r.valid ? r.cp : U'\uFFFD');
  }
  out += '"';
  return out;
}

std::string tomlKey(std::string_view k) {
  // Needs its own case: all_of is true for an empty range, so an empty key would otherwise be
  // written bare, which TOML does not allow.
  if (k.empty()) return "\"\"";
  if (std::all_of(k.begin(), k.end(), bareKeyChar)) return std::string(k);
  return tomlString(k);
}

// The name z with command c and arguments a and b gives the lines [mcp_servers.z], command = "c"
// and args = ["a", "b"]. With no arguments the list is written as []. The block ends in a newline,
// so it can close a file as it stands.
std::string tomlBlock(const std::string& name, const std::string& command,
                      const std::vector<std::string>& args) {
  std::string list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) list += ", ";
    list += tomlString(args[i]);
  }
  return "[" + std::string(kServersTable) + "." + tomlKey(name) +
         "]\ncommand = " + tomlString(command) + "\nargs = [" + list + "]\n";
}

// Takes the position just after the opening quote and returns the one just after the closing
// quote. An unclosed string stops at the newline without consuming it, so scanValue still sees the
// line end there.
std::size_t skipString(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\\') {
      // A backslash takes the next character with it, so \" does not close the string; the min
      // keeps a backslash at the very end from passing the text's size.
      pos = std::min(pos + 2, text.size());
      continue;
    }
    if (c == '"') return pos + 1;
    if (c == '\n') return pos;
    ++pos;
  }
  return text.size();
}

// The same contract as skipString, but a backslash is an ordinary character in a literal string.
std::size_t skipLiteral(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\'') return pos + 1;
    if (c == '\n') return pos;
    ++pos;
  }
  return text.size();
}

// Starts after the opening delimiter and may run over many lines, so lines inside the string that
// look like headers are never offered to parseHeader. Up to two more quotes after the delimiter
// are taken as well: in """a"""" the last quote would otherwise open a new string and hide a
// bracket that follows it on the line.
std::size_t skipMultiline(std::string_view text, std::size_t pos, std::string_view delimiter,
                          bool escapes) {
  while (pos < text.size()) {
    if (escapes && text[pos] == '\\') {
      pos = std::min(pos + 2, text.size());
      continue;
    }
    if (text.substr(pos, delimiter.size()) == delimiter) {
      pos += delimiter.size();
      // Quotes that touch the closing delimiter belong to the string.
      for (int extra = 0; extra < 2 && pos < text.size() && text[pos] == delimiter[0]; ++extra) {
        ++pos;
      }
      return pos;
    }
    ++pos;
  }
  return text.size();
}

// Moves from pos past the end of the line, or further when a multi-line string spans lines, and
// returns the start of the next line to look at. The depth of open brackets belongs to the caller
// and carries over from call to call: for an array opened on one line, filled on the next and
// closed on a third, it is 1, 1 and 0 after the three calls.
std::size_t scanValue(std::string_view text, std::size_t pos, int& depth) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\n') return pos + 1;
    // A comment ends the line's content; brackets and quotes inside it must not change the depth
    // or open a string.
    if (c == '#') {
      const std::size_t nl = text.find('\n', pos);
      return nl == std::string_view::npos ? text.size() : nl + 1;
    }
    const std::string_view three = text.substr(pos, 3);
    // Checked before the single quotes, because """ would otherwise read as an empty string
    // followed by an opening quote. Only the double-quoted form has escapes.
    if (three == "\"\"\"" || three == "'''") {
      pos = skipMultiline(text, pos + 3, three, c == '"');
      continue;
    }
    ++pos;
    if (c == '"') {
      pos = skipString(text, pos);
    } else if (c == '\'') {
      pos = skipLiteral(text, pos);
    } else if (c == '[' || c == '{') {
      // Reached only outside strings and comments, so a bracket inside a quoted argument does not
      // count.
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth never goes below zero, since tableHeaders accepts a header only at exactly zero.
      --depth;
    }
  }
  return text.size();
}

// Reads one key, quoted, literal or bare, at the very start of the text. On success consumed is
// its length in the source, quotes included, which can differ from the length of the decoded key.
// On failure accepted is not set and the caller must not use the rest.
parsedKey parseKey(std::string_view text) {
  parsedKey k;
  if (text.empty()) return k;
  if (text.front() == '"') {
    const std::size_t end = skipString(text, 1);
    // A lone quote gives end == 1 and would pass for its own closing quote. An unclosed key ending
    // in an escaped quote gets past this test, and the decoder then rejects it.
    if (end <= 1 || text[end - 1] != '"') return k;
    // The decoder resolves the escapes, so a quoted key means what TOML says.
    const auto doc = decode("k = " + std::string(text.substr(0, end)));
    if (!doc) return k;
    const auto* value = doc->get_as<std::string>("k");
    if (value == nullptr) return k;
    k.key = value->get();
    k.consumed = end;
    k.accepted = true;
    return k;
  }
  if (text.front() == '\'') {
    const std::size_t close = text.find('\'', 1);
    if (close == std::string_view::npos) return k;
    k.key = std::string(text.substr(1, close - 1));
    k.consumed = close + 1;
    k.accepted = true;
    return k;
  }
  std::size_t n = 0;
  while (n < text.size() && bareKeyChar(text[n])) ++n;
  if (n == 0) return k;
  k.key = std::string(text.substr(0, n));
  k.consumed = n;
  k.accepted = true;
  return k;
}

// Expects a line that starts with '[' after its indentation. The header [mcp_servers."a.b"] # note
// gives the two parts mcp_servers and a.b, because the dot inside quotes is no separator. The path
// may hold some parts even when the result is false, so it counts only on true.
bool parseHeader(std::string_view line, std::vector<std::string>& path) {
  const bool array = util::StartsWith(line, "[[");
  const std::string_view closer = array ? "]]" : "]";
  std::size_t pos = array ? 2 : 1;
  path.clear();
  auto skipBlanks = [&] {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  };
  for (;;) {
    skipBlanks();
    const parsedKey k = parseKey(line.substr(pos));
    if (!k.accepted) return false;
    path.push_back(k.key);
    pos += k.consumed;
    skipBlanks();
    if (pos < line.size() && line[pos] == '.') {
      ++pos;
      continue;
    }
    break;
  }
  if (line.substr(pos, closer.size()) != closer) return false;
  const std::string_view rest = util::TrimSpace(line.substr(pos + closer.size()));
  // Only a comment may follow the closing bracket; with anything else the line is not taken as a
  // header.
  return rest.empty() || rest.front() == '#';
}

// Lists the headers in file order, for [table] and [[array]] forms alike. Each start is the
// beginning of the line, indentation included, and each end is the position of its newline, or the
// text's size on a last line without one.
std::vector<tableHeader> tableHeaders(std::string_view text) {
  std::vector<tableHeader> headers;
  std::size_t pos = 0;
  int depth = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    tableHeader h;
    // At a depth above zero the line continues a value, so a nested array such as ["a"] on a line
    // of its own is not mistaken for a table.
    if (depth == 0 && !line.empty() && line.front() == '[' && parseHeader(line, h.path)) {
      h.start = pos;
      h.end = end;
      headers.push_back(std::move(h));
      pos = end < text.size() ? end + 1 : end;
      continue;
    }
    pos = scanValue(text, pos, depth);
  }
  return headers;
}

// Matches the entry's own table and those below it, so [mcp_servers.z.env] goes together with
// [mcp_servers.z]. A longer name such as zz does not match z, since whole parts are compared.
bool isEntryTable(const std::vector<std::string>& path, std::string_view name) {
  return path.size() >= 2 && path[0] == kServersTable && path[1] == name;
}

// Walks back from high over comment and blank lines and returns where that run begins, so that
// comments above the next table stay with it when the table before is cut. It stops at the first
// line with other content and never goes back into the header line that ends at low.
std::size_t keepLeadingComments(std::string_view text, std::size_t low, std::size_t high) {
  while (high > low) {
    // The line that ends just before `high`.
    std::size_t start = 0;
    if (high >= 2) {
      // The character at high - 1 is normally the newline that ends this very line, so the search
      // for the previous one begins before it.
      const std::size_t nl = text.rfind('\n', high - 2);
      start = nl == std::string_view::npos ? 0 : nl + 1;
    }
    if (start <= low) break;
    const std::string_view line = util::TrimSpace(text.substr(start, high - start));
    if (!line.empty() && line.front() != '#') break;
    high = start;
  }
  return high;
}

// Only whole blank lines before to are skipped; a last line without a newline is left in place.
std::size_t skipBlankLines(std::string_view text, std::size_t from, std::size_t to) {
  while (from < to) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos || nl >= to) break;
    if (!blank(text.substr(from, nl - from))) break;
    from = nl + 1;
  }
  return from;
}

// Copies everything except the tables of the entry, which need not be adjacent. An entry written
// as an inline table or with dotted keys has no header of its own and stays in the text; the
// callers notice that when they compare the decoded documents.
std::string cutTables(std::string_view text, std::string_view name) {
  const std::vector<tableHeader> headers = tableHeaders(text);
  std::string result;
  std::size_t copy = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const tableHeader& h = headers[i];
    if (!isEntryTable(h.path, name)) continue;
    // A table runs to the next header of whatever name, or to the end of the text.
    const std::size_t next = i + 1 < headers.size() ? headers[i + 1].start : text.size();
    const std::size_t stop = keepLeadingComments(text, h.end, next);
    if (copy < h.start) result.append(text.substr(copy, h.start - copy));
    copy = stop;
    // Keeps the gap around a cut from doubling. If the text before the entry ends in a blank line
    // and another blank line follows the entry, only the first stays; at the start of the file,
    // none stays.
    if (result.empty() || util::EndsWith(result, "\n\n")) copy = skipBlankLines(text, stop, next);
  }
  if (copy < text.size()) result.append(text.substr(copy));
  return result;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The file's text after a UTF-8 byte-order mark, which the scanner would
// otherwise take for part of the first line; the mark is written back
// in front of the new text.
std::string_view body(const FileSnapshot& file, std::string& mark) {
  std::string_view text = file.text;
  mark.clear();
  if (util::StartsWith(text, kByteOrderMark)) {
    mark = kByteOrderMark;
    text.remove_prefix(kByteOrderMark.size());
  }
  return text;
}

// Also guards the scanner, which tracks quotes and brackets but does not check syntax, so the
// edits decode the file before they cut it.
toml::table decodeFile(const FileSnapshot& file, std::string_view text) {
  auto doc = decode(text);
  if (!doc) throw invalid(file.path, "is not valid TOML");
  return std::move(*doc);
}

// Whether the file is reached through a symbolic link: then it is never
// deleted, since the link is what the host reads and the file it names is
// the user's managed copy.
bool linked(const FileSnapshot& file) {
  return file.target != file.path;
}

}  // namespace

// Replaces the entry as a whole: keys other than command and args, and tables below it such as
// env, do not survive. The new block goes to the end of the file, wherever the old one stood. With
// a preview, the full new text is stored there and the callback returns no text.
void writeTOMLEntry(const std::string& path, const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, std::string* preview) {
  const std::string block = tomlBlock(name, command, args);
  const std::string byHand = "Set the " + name + " entry by hand to:\n\n" + block;
  toml::table expected;
  expected.insert("command", command);
  toml::array list;
  for (const auto& a : args) list.push_back(a);
  expected.insert("args", std::move(list));

  editConfigText(path, [&](const FileSnapshot& file) -> std::optional<std::string> {
    std::string mark;
    const std::string_view text = body(file, mark);
    const toml::table before = decodeFile(file, text);
    std::string rest = cutTables(text, name);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    if (blank(rest)) {
      rest.clear();
    } else {
      // The trailing newlines were just removed, so these two leave exactly one blank line before
      // the block.
      rest += "\n\n";
    }
    std::string next = rest + block;
    const auto after = decode(next);
    // Fails when the server is still defined in another form, say as an inline table under
    // mcp_servers: the appended block then defines it a second time, which TOML forbids.
    if (!after) {
      throw invalid(path, "defines " + std::string(kServersTable) +
                              " in a form zindle cannot edit. " + byHand);
    }
    const toml::table* servers = after->get_as<toml::table>(kServersTable);
    const toml::node* entry = servers != nullptr ? servers->get(name) : nullptr;
    // Two things must hold: the entry decodes to exactly the command and arguments asked for, and
    // everything else is equal to what it was before.
    if (entry == nullptr || !same(*entry, expected) ||
        !same(without(before, name), without(*after, name))) {
      throw invalid(path, "could not be edited safely. " + byHand);
    }
    if (preview != nullptr) {
      *preview = mark + next;
      return std::nullopt;
    }
    return mark + next;
  });
}

// Removes all the names in one edit, and a name that is not there is no error. Deletion is not
// done here: when nothing but blank space would remain, deletePath tells the caller, and seen
// holds the snapshot that the decision was based on.
RemoveOutcome removeTOMLEntries(const std::string& path, const std::vector<std::string>& names,
                                std::string* preview) {
  RemoveOutcome outcome;
  editConfigText(path, [&](const FileSnapshot& file) -> std::optional<std::string> {
    if (!file.exists) throw Error("stat " + path + ": " + std::strerror(ENOENT));
    std::string mark;
    const std::string_view text = body(file, mark);
    const toml::table before = decodeFile(file, text);
    std::string cut(text);
    // Each cut scans the result of the one before, since the offsets of the earlier text no longer
    // apply.
    for (const auto& n : names) cut = cutTables(cut, n);
    const auto after = decode(cut);
    if (!after) throw invalid(path, "could not be edited safely");
    toml::table want = before;
    for (const auto& n : names) want = without(want, n);
    // An entry the scanner could not cut is still in after but not in want, so the edit is
    // refused. A bare [mcp_servers] header left without entries makes no difference, because
    // without drops the empty table.
    if (!same(want, without(*after, ""))) {
      throw invalid(path,
                    "defines a zindle server in a form zindle cannot remove. Remove it by hand");
    }
    outcome.seen = file;
    // A file that still holds a comment is not blank and is kept. A linked file with nothing left
    // is emptied instead of deleted.
    if (blank(cut) && !linked(file)) {
      outcome.deletePath = path;
      if (preview != nullptr) preview->clear();
      return std::nullopt;
    }
    // Cleared on this path so that no value from an earlier run of the callback could remain.
    outcome.deletePath.clear();
    if (preview != nullptr) {
      *preview = mark + cut;
      return std::nullopt;
    }
    return mark + cut;
  });
  return outcome;
}

// Returns the names sorted. A missing file or an mcp_servers that is not a table gives an empty
// list, while a file that does not decode is an error; tomlServerNames below is the form that
// gives an empty list there too.
std::vector<std::string> readTOMLServerNames(const std::string& path) {
  const auto text = platform::ReadFileIfExists(path);
  if (!text) return {};
  std::string_view bodyText = *text;
  if (util::StartsWith(bodyText, kByteOrderMark)) bodyText.remove_prefix(kByteOrderMark.size());
  const auto doc = decode(bodyText);
  if (!doc) throw invalid(path, "is not valid TOML");
  const toml::table* servers = doc->get_as<toml::table>(kServersTable);
  if (servers == nullptr) return {};
  std::vector<std::string> names;
  for (const auto& [k, v] : *servers) names.emplace_back(k.str());
  std::sort(names.begin(), names.end());
  return names;
}

// A lenient reading: an entry is listed only if its command is a string and its args, when
// present, are an array of strings. Other entries are passed over without an error, and a file
// that cannot be read or decoded gives an empty list.
std::vector<tomlServer> tomlServerCommands(const std::string& path) {
  std::vector<tomlServer> out;
  try {
    const auto text = platform::ReadFileIfExists(path);
    if (!text) return out;
    std::string_view bodyText = *text;
    if (util::StartsWith(bodyText, kByteOrderMark)) bodyText.remove_prefix(kByteOrderMark.size());
    const auto doc = decode(bodyText);
    if (!doc) return out;
    const toml::table* servers = doc->get_as<toml::table>(kServersTable);
    if (servers == nullptr) return out;
    for (const auto& [k, v] : *servers) {
      const toml::table* t = v.as_table();
      if (t == nullptr) continue;
      const auto* command = t->get_as<std::string>("command");
      if (command == nullptr) continue;
      tomlServer s{std::string(k.str()), command->get(), {}};
      bool plain = true;
      // Missing args are fine and leave the list empty; args of another type drop the entry.
      if (const toml::node* args = t->get("args")) {
        const toml::array* list = args->as_array();
        if (list == nullptr) continue;
        for (const auto& a : *list) {
          const auto* str = a.as_string();
          if (str == nullptr) {
            // One argument that is not a string drops the whole entry, so a command is never
            // reported with part of its arguments.
            plain = false;
            break;
          }
          s.args.push_back(str->get());
        }
      }
      if (plain) out.push_back(std::move(s));
    }
  } catch (const Error&) {
    return {};
  }
  std::sort(out.begin(), out.end(),
            [](const tomlServer& a, const tomlServer& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> tomlServerNames(const std::string& path) {
  try {
    return readTOMLServerNames(path);
  } catch (const Error&) {
    return {};
  }
}

}  // namespace zindle::hosts
