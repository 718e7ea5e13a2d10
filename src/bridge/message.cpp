/*
 * Turns one line of JSON text into a message record and builds response lines from records or raw
 * results. Decoding scans the top-level object once, checks and decodes the few members it reads,
 * and keeps ids, params, results and error data as raw text. Encoding runs the other way, escaping
 * strings and passing raw values through one helper that keeps each message on a single line.
 * Large results can skip copying in both directions: decoding can hand back a view, and encoding
 * can produce just the text around the result. The functions share no state.
 */
#include "bridge/message.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "util/rawjson.h"

namespace zindle::bridge {

namespace {

// The result is false in every case, so a caller can report and fail in one return statement. For
// a method given as a number, the text ends with: into member "method" of type string.
bool TypeError(std::string* error, std::string_view member, std::string_view raw,
               const char* want) {
  if (error != nullptr) {
    *error = "cannot decode " + std::string(util::ValueKind(raw)) + " into member \"" +
             std::string(member) + "\" of type " + want;
  }
  return false;
}

// A string member: JSON null leaves the target unchanged, as Go does.
bool StringMember(std::string_view name, std::string_view raw, std::string& target,
                  std::string* error) {
  if (raw == "null") return true;
  // front() needs a non-empty value, so callers must pass the raw text of a member that was
  // present.
  if (raw.front() != '"') return TypeError(error, name, raw, "string");
  util::DecodeString(raw, target);
  return true;
}

// An integer member: a JSON number without fraction or exponent that fits
// 64 bits.
bool IntegerMember(std::string_view name, std::string_view raw, std::int64_t& target,
                   std::string* error) {
  if (raw == "null") return true;
  std::int64_t value = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  // Parsing stops at the first character that cannot continue an integer, so 1.5 and 1e3 leave ptr
  // short of end and are refused; 9223372036854775808 sets ec because it overflows. The target is
  // assigned only after both checks.
  if (ec != std::errc() || ptr != end) return TypeError(error, name, raw, "integer");
  target = value;
  return true;
}

bool decodeError(std::string_view raw, rpcError& out, std::string* error) {
  std::vector<util::RawMember> members;
  if (!util::ScanObject(raw, members, error)) return TypeError(error, "error", raw, "object");
  for (const auto& m : members) {
    if (m.name == "code") {
      if (!IntegerMember("code", m.value, out.code, error)) return false;
    } else if (m.name == "message") {
      if (!StringMember("message", m.value, out.message, error)) return false;
    } else if (m.name == "data") {
      // Unlike code and message, a null here is stored as the text "null" and so counts as
      // present.
      out.data.assign(m.value);
    }
  }
  return true;
}

void AppendRaw(std::string& out, std::string_view raw) {
  if (util::HasLineBreak(raw)) {
    out += util::Compact(raw);
  } else {
    out.append(raw);
  }
}

}  // namespace

std::string rpcError::Text() const {
  return std::to_string(code) + ": " + message;
}

Error AsError(rpcError e) {
  // The text is built before e is moved into the detail, since the move may empty its message.
  std::string text = e.Text();
  return Error(std::move(text), std::make_shared<RPCErrorDetail>(std::move(e)));
}

bool decodeMessage(std::string_view text, message& out, std::string* error,
                   std::string_view* resultInText) {
  // Callers may reuse one record for many lines, and absent or null members leave fields alone, so
  // without this reset values from the previous message would remain. After a failure the record
  // may be partly filled.
  out = message{};
  if (resultInText != nullptr) *resultInText = {};
  std::vector<util::RawMember> members;
  if (!util::ScanObject(text, members, error)) return false;
  // A repeated member: the last one wins, as in Go's decoder.
  for (const auto& m : members) {
    if (m.name == "jsonrpc") {
      if (!StringMember(m.name, m.value, out.jsonrpc, error)) return false;
    } else if (m.name == "id") {
      out.id.assign(m.value);
    } else if (m.name == "method") {
      if (!StringMember(m.name, m.value, out.method, error)) return false;
      out.hasMethod = true;
    } else if (m.name == "params") {
      out.params.assign(m.value);
    } else if (m.name == "result") {
      if (resultInText != nullptr) {
        *resultInText = m.value;
      } else {
        out.result.assign(m.value);
      }
    } else if (m.name == "error") {
      if (m.value == "null") {
        // Clears an error set by an earlier duplicate, so an error object followed by a null error
        // decodes as no error.
        out.error.reset();
        continue;
      }
      // A fresh object makes a repeated error replace the earlier one whole instead of merging
      // their fields.
      rpcError e;
      if (!decodeError(m.value, e, error)) return false;
      out.error = std::move(e);
    }
  }
  return true;
}

std::string encodeMessage(const message& m) {
  std::size_t size =
      64 + m.jsonrpc.size() + m.id.size() + m.method.size() + m.params.size() + m.result.size();
  if (m.error) size += 64 + m.error->message.size() + m.error->data.size();
  std::string out;
  out.reserve(size);
  out += "{\"jsonrpc\":";
  out += jsonString(m.jsonrpc);
  if (!m.id.empty()) {
    out += ",\"id\":";
    AppendRaw(out, m.id);
  }
  if (!m.method.empty()) {
    out += ",\"method\":";
    out += jsonString(m.method);
  }
  if (!m.params.empty()) {
    out += ",\"params\":";
    AppendRaw(out, m.params);
  }
  if (!m.result.empty()) {
    out += ",\"result\":";
    AppendRaw(out, m.result);
  }
  if (m.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(m.error->code);
    out += ",\"message\":";
    out += jsonString(m.error->message);
    if (!m.error->data.empty()) {
      out += ",\"data\":";
      AppendRaw(out, m.error->data);
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

std::string encodeResult(std::string_view id, std::string_view result) {
  std::string out;
  // The fixed text takes 34 bytes with both members present, so 40 avoids a regrowth while copying
  // a large result.
  out.reserve(40 + id.size() + result.size());
  out += "{\"jsonrpc\":\"2.0\"";
  if (!id.empty()) {
    out += ",\"id\":";
    AppendRaw(out, id);
  }
  if (!result.empty()) {
    out += ",\"result\":";
    AppendRaw(out, result);
  }
  out += "}\n";
  return out;
}

bool encodeResultAround(std::string_view id, std::string_view result, std::string& head,
                        std::string& tail) {
  // An empty result is refused too, because encodeResult omits that member while the head built
  // here always names it.
  if (result.empty() || util::HasLineBreak(result) || util::HasLineBreak(id)) return false;
  head.clear();
  head += "{\"jsonrpc\":\"2.0\"";
  if (!id.empty()) {
    head += ",\"id\":";
    head += id;
  }
  head += ",\"result\":";
  tail = "}\n";
  return true;
}

std::string sortedObject(std::vector<std::pair<std::string, std::string_view>> members) {
  std::string out;
  appendSortedObject(out, std::move(members));
  return out;
}

void appendSortedObject(std::string& out,
                        std::vector<std::pair<std::string, std::string_view>> members) {
  // Stability keeps members with equal names in the order given; both are written.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t size = out.size() + 2;
  // Quotes, colon and comma take four of the eight bytes, leaving four for escapes; longer names
  // merely cause a regrowth.
  for (const auto& [name, value] : members) size += name.size() + value.size() + 8;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    out += jsonString(name);
    out += ':';
    AppendRaw(out, value);
  }
  out += '}';
}

std::string jsonString(std::string_view text) {
  return util::EncodeString(text);
}

}  // namespace zindle::bridge
