/*
 * Parses a JSON object into members that point into the source text, lets callers replace or drop
 * them, and writes the object back in a fixed layout. Parse records an offset and length per
 * member, while Set stores new text in the member itself; value() picks between the two. index_
 * maps names to positions in members_, so a change that shifts positions must rebuild it. The
 * public Marshal and MarshalTo forms all end in one template, where text given to Set is first
 * checked.
 */
#include "jsonedit/jsonedit.h"

#include <cstring>
#include <utility>

#include "exits/error.h"
#include "util/quote.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace zindle::jsonedit {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view text, std::size_t p) {
  while (p < text.size() && isSpace(text[p])) ++p;
  return p;
}

// Where the layout goes: a string, or a sink fed in large pieces.
class Output {
 public:
  explicit Output(std::string& out) : out_(out) {}
  explicit Output(std::string& buffer, const std::function<void(std::string_view)>& sink)
      : out_(buffer), sink_(&sink) {}
  std::string& text() { return out_; }
  // Hands a full buffer to the sink; nothing to do for a plain string.
  void Flush(bool all) {
    if (sink_ == nullptr || out_.empty() || (!all && out_.size() < kPiece)) return;
    (*sink_)(out_);
    // The view given to the sink points into this buffer, so the sink must be done with the bytes
    // before it returns.
    out_.clear();
  }
  // 1,048,576 bytes, a threshold rather than a cap: the flush comes before a piece is appended, so
  // the buffer can grow past it.
  static constexpr std::size_t kPiece = 1u << 20;

 private:
  std::string& out_;
  const std::function<void(std::string_view)>* sink_ = nullptr;
};

// Appends the re-indented value, every line after the first starting with
// `indent`. The re-indenter writes line ends only between tokens (a string
// cannot hold a raw one), so each of them is followed by the indent.
template <class Out>
bool appendIndented(Out& o, std::string_view value, std::string_view indent, std::string* error) {
  std::string& out = o.text();
  return util::IndentTo(
      value,
      [&](std::string_view piece) {
        o.Flush(false);
        for (;;) {
          const void* nl = std::memchr(piece.data(), '\n', piece.size());
          if (nl == nullptr) {
            out.append(piece);
            return;
          }
          // Counts the line end itself, so it goes out before the indent. With a two-space indent,
          // "{\n}" gives n = 2: "{\n" is appended, then two spaces, then "}".
          const std::size_t n =
              static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data()) + 1;
          out.append(piece.substr(0, n));
          out.append(indent);
          piece.remove_prefix(n);
        }
      },
      error);
}

}  // namespace

Object Object::Parse(std::string_view data) {
  auto copy = std::make_shared<const std::string>(data);
  // Taken before the move below, which empties `copy`. The string itself stays where it is on the
  // heap, so the view remains valid.
  const std::string_view text = *copy;
  return Parse(std::move(copy), text);
}

Object Object::Parse(std::shared_ptr<const void> owner, std::string_view text) {
  Object obj;
  const std::size_t start = skipSpace(text, 0);
  if (start == text.size()) return obj;
  // An array is refused before the scan, so it gets this message even when its syntax is broken.
  // Other non-objects are scanned first, so for them a syntax error wins.
  if (text[start] == '[') throw Error("not a JSON object");
  const util::JSONScan scan = util::ScanValue(text, start);
  if (!scan.ok) throw Error(scan.error);
  if (text[start] != '{') throw Error("not a JSON object");
  if (skipSpace(text, scan.end) != text.size()) throw Error("trailing data after the JSON object");

  std::vector<util::RawMember> members;
  util::ScanValidObject(text.substr(start, scan.end - start), members);
  obj.owner_ = std::move(owner);
  obj.source_ = text;
  obj.members_.reserve(members.size());
  for (auto& m : members) {
    // Measured from the start of the whole text, not from the brace: in ` {"a":1}` the value lies
    // at offset 6 with length 1.
    const std::size_t offset = static_cast<std::size_t>(m.value.data() - text.data());
    // The current size is the position a new member is about to take. For {"a":1,"b":2,"a":3} the
    // second "a" finds position 0 and only moves that member's offset and length to the 3.
    auto [it, added] = obj.index_.try_emplace(m.name, obj.members_.size());
    if (!added) {
      Member& old = obj.members_[it->second];
      old.offset = offset;
      old.length = m.value.size();
      continue;
    }
    Member member;
    member.name = std::move(m.name);
    member.offset = offset;
    member.length = m.value.size();
    member.fromSource = true;
    obj.members_.push_back(std::move(member));
  }
  return obj;
}

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const auto& m : members_) keys.push_back(m.name);
  return keys;
}

bool Object::Has(std::string_view name) const {
  return find(name) != nullptr;
}

// The view points into the source text or the member's own string, so a later Set or Delete can
// leave it dangling. A member set to empty text also reads as empty here; Has tells the two apart.
std::string_view Object::Raw(std::string_view name) const {
  const Member* m = find(name);
  return m != nullptr ? value(*m) : std::string_view();
}

void Object::Set(std::string_view name, std::string raw) {
  Member* m = find(name);
  if (m == nullptr) {
    index_.emplace(std::string(name), members_.size());
    members_.push_back(Member{std::string(name), {}, 0, 0, false});
    m = &members_.back();
  }
  m->owned = std::move(raw);
  // From here value() returns `owned`; a parsed member's old offset and length stay behind but are
  // ignored.
  m->fromSource = false;
}

void Object::SetValue(std::string_view name, const nlohmann::ordered_json& v) {
  Set(name, marshal(v));
}

Object Object::Child(std::string_view name) const {
  const Member* m = find(name);
  if (m == nullptr) return {};
  const std::string_view raw = util::TrimSpace(value(*m));
  if (raw == "null") return {};
  try {
    // This overload copies the text, so the child does not depend on the parent's lifetime.
    return Parse(raw);
  } catch (const Error& err) {
    throw err.WrapAs(util::Quote(name) + " is not a JSON object: " + err.message());
  }
}

void Object::SetObject(std::string_view name, const Object& child) {
  // No prefix is needed, because marshalling the parent indents the stored text again to its own
  // depth.
  Set(name, child.Marshal(""));
}

void Object::Delete(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing moves each later member down by one, so their indexed positions are stale until
  // rebuilt.
  reindex();
}

std::string Object::Marshal(std::string_view prefix) const {
  std::string out;
  MarshalTo(out, prefix);
  return out;
}

// When a value is invalid this throws partway, leaving the text written so far in `out`.
void Object::MarshalTo(std::string& out, std::string_view prefix) const {
  Output o(out);
  marshalTo(o, prefix);
}

// The sink may already have received pieces when a later value turns out invalid and this throws,
// so output counts as complete only after a normal return.
void Object::MarshalTo(const std::function<void(std::string_view)>& sink,
                       std::string_view prefix) const {
  std::string buffer;
  // The extra 64 KiB leaves room for a piece that takes the buffer past the flush threshold, which
  // usually avoids a reallocation.
  buffer.reserve(Output::kPiece + 64 * 1024);
  Output o(buffer, sink);
  marshalTo(o, prefix);
  o.Flush(true);
}

template <class Out>
void Object::marshalTo(Out& o, std::string_view prefix) const {
  // Flush clears this same string in place, so the reference stays usable while values are being
  // written.
  std::string& out = o.text();
  if (members_.empty()) {
    out += "{}";
    return;
  }
  std::string indent(prefix);
  indent += "  ";
  out += "{\n";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    out += indent;
    out += util::EncodeString(m.name);
    out += ": ";
    std::string error;
    if (!appendIndented(o, value(m), indent, &error)) {
      throw Error("value of " + util::Quote(m.name) + ": " + error);
    }
    if (i + 1 < members_.size()) out += ',';
    out += '\n';
  }
  out += prefix;
  out += '}';
}

std::string_view Object::value(const Member& m) const {
  if (!m.fromSource) return m.owned;
  return source_.substr(m.offset, m.length);
}

// The pointer is good only until members_ next grows or shrinks. The index is keyed by
// std::string, hence the temporary for the lookup.
Object::Member* Object::find(std::string_view name) {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &members_[it->second];
}

const Object::Member* Object::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &members_[it->second];
}

void Object::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].name, i);
}

std::string marshal(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zindle::jsonedit
