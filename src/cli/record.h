// Reading a decoded answer the way a typed record is decoded: an absent or
// null member leaves its field empty, and a member of another JSON type is
// a decoding error (exit 1) rather than a silent zero. Commands whose Part
// says "a 200 body with a member of the wrong type fails" read through this
// instead of the lenient api::get… readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zindle::cli {

class record {
 public:
  // `value` is an object, or null (a record with every member absent). Any
  // other value is a decoding error. `where` names the record in errors
  // ("rows[2]"); empty for the answer itself.
  explicit record(const nlohmann::json& value, std::string where = "");

  // A string member; "" when absent or null.
  std::string text(std::string_view key) const;
  // A whole number that fits 64 bits; 0 when absent or null. A fraction or
  // an exponent form (3.5, 3.0, 1e3) is the wrong type, as in a typed
  // decode.
  std::int64_t whole(std::string_view key) const;
  // A boolean; false when absent or null.
  bool flag(std::string_view key) const;
  // A boolean that may be missing: nothing when absent or null.
  std::optional<bool> maybeFlag(std::string_view key) const;
  // Any number, as the decoded JSON value (so its display text can be
  // taken); nothing when absent or null.
  std::optional<nlohmann::json> number(std::string_view key) const;
  // A list of strings (a null element reads as ""); empty when absent or
  // null.
  std::vector<std::string> texts(std::string_view key) const;
  // A list of records (a null element reads as an empty record); empty when
  // absent or null.
  std::vector<record> records(std::string_view key) const;

 private:
  // The member, or null when absent or null.
  const nlohmann::json* member(std::string_view key) const;
  [[noreturn]] void wrongType(std::string_view key, const nlohmann::json& v,
                              const char* want) const;

  // A copy: records are small, and a list element outlives the loop that
  // made it.
  nlohmann::json value_;
  std::string where_;
};

// The elements of a decoded list answer as records (named "[2]" in errors).
std::vector<record> listRecords(const nlohmann::json& list);

}  // namespace zindle::cli
