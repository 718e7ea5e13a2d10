// Reading generically decoded service answers: members as display text,
// the date part of a timestamp, and the top-level shape check that record
// and list answers share.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api.h"

namespace zindle::cli {

// A decoded value as display text: null gives "", a string itself, true and
// false "true" and "false", a number its shortest round-trip decimal form
// (exponent form below 1e-4 and from 1e+06 on: 1e+06, 1.5e-05). A list
// gives "[a b]" and an object "map[k:v]", elements in the same form.
std::string textOf(const nlohmann::json& value);

// The kind of a decoded value in words, for decoding errors: "an object",
// "a list", "a string", "a boolean", "null" or "a number".
const char* kindOf(const nlohmann::json& value);

// The member `key` of `obj` as `textOf` gives it; "" when `obj` is not an
// object or has no such member.
std::string str(const nlohmann::json& obj, std::string_view key);

// The first 10 bytes of a timestamp (its YYYY-MM-DD part), or the whole
// text when it is shorter.
std::string datePart(std::string_view timestamp);

// A body decoded leniently, as a generic value: invalid UTF-8 and lone
// surrogate escapes in its strings read as U+FFFD. Throws the decoding
// error (exit 1) for a body that is not exactly one JSON value, naming the
// cause and, for a value no number can hold (1e999), the member:
// "invalid JSON in the answer: \"rows[2].age_days\" is a number out of
// range (1e999)".
nlohmann::json decodeJSON(std::string_view body);

// The body of `resp` decoded as a record: an object, or null (which reads
// as a record with every member absent). Throws the decoding error (exit 1)
// for a body that is not JSON or holds another kind of value.
nlohmann::json decodeObject(const api::Response& resp);

// The body decoded as a list: an array, or null (an empty list). Throws the
// decoding error (exit 1) otherwise.
nlohmann::json decodeList(const api::Response& resp);

}  // namespace zindle::cli
