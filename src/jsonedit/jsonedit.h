// A JSON object that keeps its members' order and the exact text of every
// value, for editing other programs' configuration files: only the members
// that are changed are encoded anew, everything else keeps its bytes, and
// the whole object is written back in one fixed two-space layout.
//
// Why not a DOM library: nlohmann::json (and its ordered variant) reads
// numbers into doubles and integers, so 1.50 comes back as 1.5 and 1e3 as
// 1000.0, and string escapes are re-encoded; a host's file must survive a
// read and write unchanged apart from white space. The raw scanner of
// util/rawjson.h does the validation and the re-indenting.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace zindle::jsonedit {

// Members: names in first-seen order, each once, and each value's complete
// JSON text without surrounding white space. Values read by `Parse` are
// views into the parsed text, which the object (and every copy of it)
// keeps alive, so a large file is held once. A child object taken with
// `Object` is separate: changing it changes the parent only when it is
// stored back with `SetObject`.
class Object {
 public:
  Object() = default;  // an empty object

  // Builds an object from a JSON document. Empty or all-white-space text
  // gives an empty object. Throws zindle::Error: the syntax error in the
  // raw scanner's words, "not a JSON object" for any other kind of value,
  // "trailing data after the JSON object" for anything after it. A name
  // given twice keeps its first position and its last value.
  static Object Parse(std::string_view data);
  // The same over text that `owner` keeps alive, so the values can point
  // into it without a copy (a large file is then held once).
  static Object Parse(std::shared_ptr<const void> owner, std::string_view data);

  std::vector<std::string> Keys() const;
  std::size_t Len() const { return members_.size(); }
  bool Has(std::string_view name) const;
  // The raw text of a member; empty when absent.
  std::string_view Raw(std::string_view name) const;

  // Stores raw JSON text (not checked here; `Marshal` refuses invalid text).
  // A new name goes last; an existing one keeps its position.
  void Set(std::string_view name, std::string raw);
  // Stores `marshal(value)`. nlohmann::ordered_json keeps the members in
  // the order they were added.
  void SetValue(std::string_view name, const nlohmann::ordered_json& value);
  // The member as an object (the `Object(name)` of the format's
  // description; C++ keeps that name for the type): absent or `null` gives
  // a new empty object (not stored). Throws "%q is not a JSON object: %w"
  // for anything else.
  Object Child(std::string_view name) const;
  // Stores the child's `Marshal("")`. Throws (and stores nothing) when the
  // child holds a value that is not valid JSON.
  void SetObject(std::string_view name, const Object& child);
  // Removes the member; an absent name does nothing.
  void Delete(std::string_view name);

  // The fixed layout: `{}` for no members; otherwise "{", a line per
  // member ("  " + name + ": " + value re-indented two spaces a level, a
  // comma but after the last), and "}", with `prefix` before every line
  // but the first. No final line end. Throws "value of %q: %w" when a
  // value is not valid JSON.
  std::string Marshal(std::string_view prefix = "") const;
  // The same appended to `out`, which a caller may have reserved.
  void MarshalTo(std::string& out, std::string_view prefix = "") const;
  // The same handed to `sink` in pieces of about a megabyte, so a large
  // file is written out without a second copy of it in memory.
  void MarshalTo(const std::function<void(std::string_view)>& sink,
                 std::string_view prefix = "") const;

 private:
  struct Member {
    std::string name;
    std::string owned;       // the value's text when set by the program
    std::size_t offset = 0;  // else where it lies in `source_`
    std::size_t length = 0;
    bool fromSource = false;
  };
  std::string_view value(const Member& m) const;
  Member* find(std::string_view name);
  const Member* find(std::string_view name) const;
  void reindex();
  template <class Out>
  void marshalTo(Out& out, std::string_view prefix) const;

  std::shared_ptr<const void> owner_;  // keeps `source_` alive
  std::string_view source_;
  std::vector<Member> members_;
  std::unordered_map<std::string, std::size_t> index_;  // name → position
};

// Compact JSON of a value: no white space between tokens, strings without
// HTML escaping, invalid UTF-8 as U+FFFD, no final line end.
std::string marshal(const nlohmann::ordered_json& value);

// ------------------------------------------------------- JSON with comments
//
// Some hosts (VS Code) read their files as JSON with comments: `//` and
// `/* */` comments, a comma after the last member or element, and a
// byte-order mark at the start. Such a file is edited as text: only the
// bytes of the member that changes are replaced, and every other byte
// (comments, commas, indentation, line ends) stays as it was.
//
// Written here rather than taken from a library: no C++ JSON library in
// Debian keeps comments through an edit (nlohmann's reader can skip
// comments, but drops them and refuses trailing commas). The strict
// scanner of util/rawjson.h does all validating, on a copy of the text
// whose comments, trailing commas and byte-order mark are blanked out.

// What a text holds beyond plain JSON.
struct Extensions {
  bool comments = false;
  bool trailingCommas = false;
  bool byteOrderMark = false;
  bool any() const { return comments || trailingCommas || byteOrderMark; }
};

// The text with every comment byte (line ends inside block comments
// excepted), every comma after a last member or element, and a leading
// byte-order mark turned into spaces. For valid JSON with comments this is
// strict JSON of the same length, so every offset in it is an offset in
// the text. Throws "unterminated comment" for a block comment without its
// end; anything else wrong is left for the strict scanner to find.
std::string Blank(std::string_view text, Extensions* found = nullptr);

// A JSON object with comments, edited in place.
class Commented {
 public:
  // Reads the text as one JSON object with comments. Text that holds
  // nothing but white space, comments and a byte-order mark is an empty
  // object. Throws as `Object::Parse` does (the same words), or
  // "unterminated comment".
  explicit Commented(std::string text);

  const std::string& Text() const { return text_; }
  // The object as plain JSON (its comments blanked out), for reading.
  const Object& Plain() const { return plain_; }
  // What the text holds beyond plain JSON.
  Extensions Found() const { return found_; }

  // Sets the member at `path` (member names from the root down) to
  // `value`. An existing member (the last of that name) gets the new value
  // in place of its old one, comments inside the old value included; a new
  // one goes after the object's last member, in the file's indentation and
  // line ends, taking a trailing comma when the object had one. Members on
  // the way that are absent or null become objects; one that is anything
  // else throws "%q is not a JSON object". Nothing outside the changed
  // member changes.
  void Set(const std::vector<std::string>& path, const nlohmann::ordered_json& value);
  // Removes every member named `path.back()` from the object at the rest
  // of the path, with the comments inside it, its line when nothing else
  // is on it, and the comma that separated it: a comma after the last
  // member is left only where the object had one. Nothing when it is
  // absent.
  void Delete(const std::vector<std::string>& path);

 private:
  struct Member {
    std::string name;
    std::size_t nameStart = 0, valueStart = 0, valueEnd = 0;
  };
  struct Span {
    std::size_t open = 0, close = 0;
    std::vector<Member> members;
  };
  void reparse();
  Span scanObject(std::size_t open) const;
  std::size_t trailingComma(const Span& obj) const;
  std::size_t separatorAfter(const Span& obj, std::size_t i) const;
  void setIn(std::size_t open, const std::vector<std::string>& path, std::size_t depth,
             const nlohmann::ordered_json& value);
  void insert(const Span& obj, const std::string& name, const nlohmann::ordered_json& value);
  bool deleteFirst(const std::vector<std::string>& path);
  std::size_t lineStart(std::size_t pos) const;
  std::string lineIndent(std::size_t pos) const;
  bool startsLine(std::size_t pos) const;
  bool oneLine(const Span& obj) const;
  std::string format(const nlohmann::ordered_json& value, const std::string& base,
                     bool compact) const;

  std::string text_;
  std::string blank_;  // `Blank(text_)`
  std::string mask_;   // per byte: 'c' comment, 't' trailing comma, 'b' mark, else ' '
  Extensions found_;
  Object plain_;
  std::size_t root_ = std::string::npos;  // where the root object opens
  std::string unit_ = "  ";               // one level of indentation
  std::string newline_ = "\n";
};

}  // namespace zindle::jsonedit
