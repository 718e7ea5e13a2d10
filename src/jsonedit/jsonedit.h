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

}  // namespace zindle::jsonedit
