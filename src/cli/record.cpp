/*
 * Wraps a decoded JSON object and reads its members with strict types. The typed readers look a
 * member up through one helper that treats absent and null alike, then return an empty value or
 * throw when the type is wrong. Each record carries its own path, which nested records extend, so
 * an error names the exact spot in the answer.
 */
#include "cli/record.h"

#include <limits>

#include "cli/jsontext.h"
#include "exits/error.h"
#include "util/quote.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

// As `kindOf` says it, with a fraction told apart from a whole number.
const char* kindName(const json& v) {
  return v.is_number_float() ? "a fraction" : kindOf(v);
}

// Joins the path used in errors: "rows[2]" and "id" give "rows[2].id", while an empty `where`
// gives just "id".
std::string memberName(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

}  // namespace

record::record(const json& value, std::string where) : where_(std::move(where)) {
  // Null becomes an empty object, so later lookups find nothing and give their empty values
  // instead of failing on a non-object.
  if (value.is_null()) {
    value_ = json::object();
    return;
  }
  if (!value.is_object()) {
    throw Error("invalid JSON in the answer: " +
                (where_.empty() ? std::string("the answer") : util::Quote(where_)) + " is " +
                kindName(value) + ", expected an object");
  }
  value_ = value;
}

const json* record::member(std::string_view key) const {
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void record::wrongType(std::string_view key, const json& v, const char* want) const {
  throw Error("invalid JSON in the answer: " + util::Quote(memberName(where_, key)) + " is " +
              kindName(v) + ", expected " + want);
}

std::string record::text(std::string_view key) const {
  const json* v = member(key);
  if (v == nullptr) return "";
  if (!v->is_string()) wrongType(key, *v, "a string");
  return v->get<std::string>();
}

std::int64_t record::whole(std::string_view key) const {
  const json* v = member(key);
  if (v == nullptr) return 0;
  // The parser stores non-negative whole numbers as unsigned, so they need their own range test.
  // 9223372036854775807 passes; 9223372036854775808 throws, where a bare cast would turn it
  // negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw Error("invalid JSON in the answer: " + util::Quote(memberName(where_, key)) +
                  " is out of range");
    }
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) wrongType(key, *v, "a whole number");
  return v->get<std::int64_t>();
}

bool record::flag(std::string_view key) const {
  return maybeFlag(key).value_or(false);
}

std::optional<bool> record::maybeFlag(std::string_view key) const {
  const json* v = member(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) wrongType(key, *v, "a boolean");
  return v->get<bool>();
}

std::optional<json> record::number(std::string_view key) const {
  const json* v = member(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) wrongType(key, *v, "a number");
  return *v;
}

std::vector<std::string> record::texts(std::string_view key) const {
  const json* v = member(key);
  if (v == nullptr) return {};
  if (!v->is_array()) wrongType(key, *v, "a list");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (e.is_null()) {
      // A null element keeps its place as an empty string, so positions in the result match those
      // in the JSON list.
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      // The index goes into the key, so a bad second element of "tags" is reported as "tags[1]".
      wrongType(std::string(key) + "[" + std::to_string(i) + "]", e, "a string");
    }
  }
  return out;
}

std::vector<record> record::records(std::string_view key) const {
  const json* v = member(key);
  if (v == nullptr) return {};
  if (!v->is_array()) wrongType(key, *v, "a list");
  std::vector<record> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    // The constructor checks the element and throws if it is neither an object nor null, with the
    // indexed path already in its message.
    out.emplace_back((*v)[i], memberName(where_, key) + "[" + std::to_string(i) + "]");
  }
  return out;
}

std::vector<record> listRecords(const json& list) {
  std::vector<record> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    out.emplace_back(list[i], "[" + std::to_string(i) + "]");
  }
  return out;
}

}  // namespace zindle::cli
