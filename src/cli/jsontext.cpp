#include "cli/jsontext.h"

#include <vector>

#include "exits/error.h"
#include "util/quote.h"
#include "util/rawjson.h"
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

// Builds the decoded value from nlohmann's parse events, keeping the path
// of the value being read, so that a value the decoder refuses is named in
// the error.
class Builder : public nlohmann::json_sax<json> {
 public:
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }  // never in JSON text
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    // Only a number beyond the range of a double gets here: the text was
    // checked whole before, and its invalid text replaced.
    const std::string where = path();
    if (ex.id == 406) {
      throw Error("invalid JSON in the answer: " +
                  (where.empty() ? std::string("the answer") : util::Quote(where)) +
                  " is a number out of range (" + token + ")");
    }
    std::string cause = ex.what();
    if (const auto at = cause.find("] "); at != std::string::npos) cause.erase(0, at + 2);
    throw Error("invalid JSON in the answer: " +
                (where.empty() ? cause : util::Quote(where) + ": " + cause));
  }

  json take() { return std::move(root_); }

 private:
  struct Frame {
    json* value;
    std::string key;  // an object's member being read
  };

  // Adds a value where the reading stands; returns where it was put.
  json* insert(json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = open_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    json& slot = (*f.value)[f.key];  // a repeated name: the last one counts
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    insert(std::move(v));
    return true;
  }
  bool open(json container) {
    open_.push_back({insert(std::move(container)), ""});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // Where the reading stands: "rows[2].age_days", "" at the top.
  std::string path() const {
    std::string out;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      const Frame& f = open_[i];
      if (f.value->is_array()) {
        // Inside its last element when a deeper container is open, else
        // at the element after it.
        const std::size_t at = f.value->size() - (i + 1 < open_.size() ? 1 : 0);
        out += "[" + std::to_string(at) + "]";
      } else {
        if (!out.empty()) out += ".";
        out += f.key;
      }
    }
    return out;
  }

  json root_;
  std::vector<Frame> open_;
};

json decodeAs(const api::Response& resp, json::value_t want, const char* wantName) {
  json doc = decodeJSON(resp.Body);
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

json decodeJSON(std::string_view body) {
  // The whole body is one value: text after it (a second object, a cut-off
  // retry) means the answer is not what the service meant to send.
  std::string why;
  if (!util::IsValidJSON(body, &why)) throw Error("invalid JSON in the answer: " + why);
  std::string repaired;
  if (util::ReplaceInvalidText(body, repaired)) body = repaired;
  Builder builder;
  json::sax_parse(body, &builder);
  return builder.take();
}

json decodeObject(const api::Response& resp) {
  return decodeAs(resp, json::value_t::object, "an object");
}

json decodeList(const api::Response& resp) {
  return decodeAs(resp, json::value_t::array, "a list");
}

}  // namespace zindle::cli
