#include "cli/jsontext.h"

#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

// Decimal exponent from which numbers are shown in exponent form.
constexpr int kExponentFrom = 6;

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

json decodeAs(const api::Response& resp, json::value_t want, const char* wantName) {
  json doc = resp.JSON();
  if (doc.is_null()) return want == json::value_t::array ? json::array() : json::object();
  if (doc.type() != want) {
    throw Error(std::string("invalid JSON in the answer: expected ") + wantName + ", got " +
                kindName(doc));
  }
  return doc;
}

}  // namespace

const char* kindOf(const json& value) {
  return kindName(value);
}

std::string textOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "";
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += textOf(value[i]);
      }
      return out + "]";
    }
    case json::value_t::object: {
      // Members come in key order, as the decoded object keeps them.
      std::string out = "map[";
      bool first = true;
      for (const auto& member : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += member.key() + ":" + textOf(member.value());
      }
      return out + "]";
    }
    default:
      // Every number is shown as the double it reads as, so 3 and 3.0 look
      // the same and large integers switch to exponent form like fractions.
      return util::FormatFloatShortest(value.get<double>(), kExponentFrom);
  }
}

std::string str(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : textOf(*it);
}

std::string datePart(std::string_view timestamp) {
  return std::string(timestamp.substr(0, 10));
}

json decodeObject(const api::Response& resp) {
  return decodeAs(resp, json::value_t::object, "an object");
}

json decodeList(const api::Response& resp) {
  return decodeAs(resp, json::value_t::array, "a list");
}

}  // namespace zindle::cli
