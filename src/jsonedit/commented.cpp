// JSON with comments, edited as text (see jsonedit.h).
#include <algorithm>
#include <utility>

#include "exits/error.h"
#include "jsonedit/jsonedit.h"
#include "util/quote.h"
#include "util/rawjson.h"

namespace zindle::jsonedit {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isLineEnd(char c) {
  return c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view text, std::size_t p) {
  while (p < text.size() && isSpace(text[p])) ++p;
  return p;
}

// One past the string literal opening at `p` (or the text's end when it
// has none).
std::size_t skipString(std::string_view text, std::size_t p) {
  ++p;
  while (p < text.size()) {
    if (text[p] == '\\') {
      p += 2;
      continue;
    }
    if (text[p++] == '"') return p;
  }
  return text.size();
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `Blank` with, per byte, what was blanked: 'c' comment, 't' trailing
// comma, 'b' byte-order mark, ' ' nothing.
std::string blankWithMask(std::string_view text, std::string& mask, Extensions& found) {
  std::string out(text);
  mask.assign(text.size(), ' ');
  std::size_t i = 0;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    for (; i < kByteOrderMark.size(); ++i) {
      out[i] = ' ';
      mask[i] = 'b';
    }
    found.byteOrderMark = true;
  }
  // Comments, outside strings.
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      found.comments = true;
      for (; i < text.size() && !isLineEnd(text[i]); ++i) {
        out[i] = ' ';
        mask[i] = 'c';
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      found.comments = true;
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) throw Error("unterminated comment");
      for (; i < end + 2; ++i) {
        if (!isLineEnd(text[i])) out[i] = ' ';
        mask[i] = 'c';
      }
      continue;
    }
    ++i;
  }
  // Commas after a value that only a closing bracket follows.
  char last = 0;  // the last byte outside strings that is not white space
  for (i = 0; i < out.size();) {
    const char c = out[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      i = skipString(out, i);
      last = '"';
      continue;
    }
    if (c == ',' && last != 0 && last != '{' && last != '[' && last != ',') {
      const std::size_t next = skipSpace(out, i + 1);
      if (next < out.size() && (out[next] == '}' || out[next] == ']')) {
        out[i] = ' ';
        mask[i] = 't';
        found.trailingCommas = true;
      }
    }
    last = c;
    ++i;
  }
  return out;
}

// The value a path of members below the changed one holds: {a: {b: value}}.
nlohmann::ordered_json nest(const std::vector<std::string>& path, std::size_t from,
                            const nlohmann::ordered_json& value) {
  nlohmann::ordered_json out = value;
  for (std::size_t k = path.size(); k > from; --k) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::object();
    outer[path[k - 1]] = std::move(out);
    out = std::move(outer);
  }
  return out;
}

struct Edit {
  std::size_t start = 0, end = 0;
  std::string text;
};

// Applies edits that do not overlap, from the last to the first; texts
// inserted at the same place come out in the order of `edits`.
void apply(std::string& text, std::vector<Edit> edits) {
  std::vector<std::size_t> order(edits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (edits[a].start != edits[b].start) return edits[a].start > edits[b].start;
    return a > b;
  });
  for (const std::size_t i : order) {
    const Edit& e = edits[i];
    text.replace(e.start, e.end - e.start, e.text);
  }
}

}  // namespace

std::string Blank(std::string_view text, Extensions* found) {
  std::string mask;
  Extensions f;
  std::string out = blankWithMask(text, mask, f);
  if (found != nullptr) *found = f;
  return out;
}

Commented::Commented(std::string text) : text_(std::move(text)) {
  reparse();
}

void Commented::reparse() {
  found_ = Extensions{};
  blank_ = blankWithMask(text_, mask_, found_);
  plain_ = Object::Parse(blank_);
  const std::size_t start = skipSpace(blank_, 0);
  root_ = start < blank_.size() ? start : std::string::npos;
  const std::size_t nl = text_.find('\n');
  newline_ = nl != std::string::npos && nl > 0 && text_[nl - 1] == '\r' ? "\r\n" : "\n";
  unit_ = "  ";
  if (root_ == std::string::npos) return;
  const Span root = scanObject(root_);
  if (root.members.empty() || !startsLine(root.members.front().nameStart)) return;
  const std::string outer = lineIndent(root_);
  const std::string inner = lineIndent(root.members.front().nameStart);
  if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0) {
    unit_ = inner.substr(outer.size());
  }
}

Commented::Span Commented::scanObject(std::size_t open) const {
  // The text is valid (it parsed), so every step below finds what it looks
  // for.
  Span obj;
  obj.open = open;
  std::size_t p = open + 1;
  for (;;) {
    p = skipSpace(blank_, p);
    if (p >= blank_.size() || blank_[p] == '}') break;
    if (blank_[p] == ',') {
      ++p;
      continue;
    }
    Member m;
    m.nameStart = p;
    const std::size_t nameEnd = util::ScanValue(blank_, p).end;
    util::DecodeString(std::string_view(blank_).substr(p, nameEnd - p), m.name);
    p = skipSpace(blank_, nameEnd) + 1;  // past the colon
    m.valueStart = skipSpace(blank_, p);
    m.valueEnd = util::ScanValue(blank_, m.valueStart).end;
    p = m.valueEnd;
    obj.members.push_back(std::move(m));
  }
  obj.close = std::min(p, blank_.size());
  return obj;
}

std::size_t Commented::trailingComma(const Span& obj) const {
  if (obj.members.empty()) return std::string::npos;
  for (std::size_t p = obj.members.back().valueEnd; p < obj.close; ++p) {
    if (mask_[p] == 't') return p;
  }
  return std::string::npos;
}

std::size_t Commented::separatorAfter(const Span& obj, std::size_t i) const {
  const std::size_t to = i + 1 < obj.members.size() ? obj.members[i + 1].nameStart : obj.close;
  for (std::size_t p = obj.members[i].valueEnd; p < to; ++p) {
    if (blank_[p] == ',') return p;
  }
  return std::string::npos;
}

std::size_t Commented::lineStart(std::size_t pos) const {
  while (pos > 0 && !isLineEnd(text_[pos - 1])) --pos;
  return pos;
}

std::string Commented::lineIndent(std::size_t pos) const {
  std::size_t p = lineStart(pos);
  // A byte-order mark is not indentation.
  while (p < text_.size() && mask_[p] == 'b') ++p;
  const std::size_t at = p;
  while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
  return text_.substr(at, p - at);
}

bool Commented::startsLine(std::size_t pos) const {
  for (std::size_t p = lineStart(pos); p < pos; ++p) {
    if (text_[p] != ' ' && text_[p] != '\t' && mask_[p] != 'b') return false;
  }
  return true;
}

bool Commented::oneLine(const Span& obj) const {
  for (std::size_t p = obj.open; p < obj.close; ++p) {
    if (isLineEnd(text_[p])) return false;
  }
  return !obj.members.empty();
}

std::string Commented::format(const nlohmann::ordered_json& value, const std::string& base,
                              bool compact) const {
  if (compact) return marshal(value);
  const bool tabs = unit_.find_first_not_of('\t') == std::string::npos;
  const std::string laid = value.dump(static_cast<int>(unit_.size()), tabs ? '\t' : ' ', false,
                                      nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(laid.size());
  for (const char c : laid) {
    if (c == '\n') {
      out += newline_;
      out += base;
    } else {
      out += c;
    }
  }
  return out;
}

void Commented::Set(const std::vector<std::string>& path, const nlohmann::ordered_json& value) {
  if (path.empty()) throw Error("no member to set");
  if (root_ == std::string::npos) {
    // Nothing but white space, comments or a byte-order mark: the object
    // goes after them.
    Object fresh;
    const nlohmann::ordered_json whole = nest(path, 0, value);
    for (const auto& [name, v] : whole.items()) fresh.SetValue(name, v);
    std::string laid = fresh.Marshal();
    std::string out;
    const bool blankOnly =
        blank_.find_first_not_of(" \t\r\n") == std::string::npos && !found_.comments;
    if (blankOnly) {
      // Keep only the mark, if there is one.
      out = found_.byteOrderMark ? std::string(kByteOrderMark) : std::string();
    } else {
      out = text_;
      if (!out.empty() && !isLineEnd(out.back())) out += newline_;
    }
    for (const char c : laid) {
      if (c == '\n') {
        out += newline_;
      } else {
        out += c;
      }
    }
    out += newline_;
    text_ = std::move(out);
    reparse();
    return;
  }
  setIn(root_, path, 0, value);
  reparse();
}

void Commented::setIn(std::size_t open, const std::vector<std::string>& path, std::size_t depth,
                      const nlohmann::ordered_json& value) {
  const Span obj = scanObject(open);
  const Member* found = nullptr;
  for (const Member& m : obj.members) {
    if (m.name == path[depth]) found = &m;
  }
  if (found == nullptr) {
    insert(obj, path[depth], nest(path, depth + 1, value));
    return;
  }
  const std::string base = lineIndent(found->nameStart);
  const bool last = depth + 1 == path.size();
  if (!last && blank_[found->valueStart] == '{') {
    setIn(found->valueStart, path, depth + 1, value);
    return;
  }
  if (!last &&
      blank_.compare(found->valueStart, found->valueEnd - found->valueStart, "null") != 0) {
    throw Error(util::Quote(path[depth]) + " is not a JSON object");
  }
  apply(text_, {Edit{found->valueStart, found->valueEnd,
                     format(nest(path, depth + 1, value), base, oneLine(obj))}});
}

void Commented::insert(const Span& obj, const std::string& name,
                       const nlohmann::ordered_json& value) {
  const std::string outer = lineIndent(obj.open);
  if (obj.members.empty()) {
    const std::string indent = outer + unit_;
    const std::string member = util::EncodeString(name) + ": " + format(value, indent, false);
    if (startsLine(obj.close) && lineStart(obj.close) > obj.open) {
      // The closing brace has a line of its own: the member goes on the
      // line above it, after anything else inside.
      apply(text_, {Edit{lineStart(obj.close), lineStart(obj.close), indent + member + newline_}});
    } else {
      apply(text_,
            {Edit{obj.open + 1, obj.open + 1, newline_ + indent + member + newline_ + outer}});
    }
    return;
  }
  const Member& first = obj.members.front();
  const Member& lastMember = obj.members.back();
  if (oneLine(obj)) {
    apply(text_, {Edit{lastMember.valueEnd, lastMember.valueEnd,
                       ", " + util::EncodeString(name) + ": " + format(value, "", true)}});
    return;
  }
  const std::string indent =
      startsLine(first.nameStart) ? lineIndent(first.nameStart) : outer + unit_;
  const std::size_t trailing = trailingComma(obj);
  std::string member = util::EncodeString(name) + ": " + format(value, indent, false);
  std::vector<Edit> edits;
  std::size_t q = lastMember.valueEnd;
  if (trailing != std::string::npos) {
    member += ',';  // the object keeps its comma after the last member
    q = trailing + 1;
  } else {
    edits.push_back(Edit{q, q, ","});
  }
  // The member goes at the end of the last member's line, after a comment
  // on that line; before a comment that runs over several lines.
  const std::size_t from = q;
  for (;;) {
    while (q < obj.close && (text_[q] == ' ' || text_[q] == '\t')) ++q;
    if (q < obj.close && mask_[q] == 'c') {
      std::size_t end = q;
      bool lines = false;
      while (end < obj.close && mask_[end] == 'c') {
        if (isLineEnd(text_[end])) lines = true;
        ++end;
      }
      if (lines) break;
      q = end;
      continue;
    }
    break;
  }
  if (q < obj.close && isLineEnd(text_[q])) {
    edits.push_back(Edit{q, q, newline_ + indent + member});
  } else if (q == obj.close) {
    edits.push_back(Edit{q, q, newline_ + indent + member + newline_ + outer});
  } else {
    edits.push_back(Edit{from, from, newline_ + indent + member});
  }
  apply(text_, std::move(edits));
}

void Commented::Delete(const std::vector<std::string>& path) {
  if (path.empty() || root_ == std::string::npos) return;
  // Each pass removes one member of that name; a name given many times
  // needs as many passes, and there are never more than the text's bytes.
  for (std::size_t guard = 0; guard <= text_.size(); ++guard) {
    if (!deleteFirst(path)) return;
    reparse();
  }
}

bool Commented::deleteFirst(const std::vector<std::string>& path) {
  std::size_t open = root_;
  for (std::size_t depth = 0; depth + 1 < path.size(); ++depth) {
    const Span obj = scanObject(open);
    const Member* found = nullptr;
    for (const Member& m : obj.members) {
      if (m.name == path[depth]) found = &m;
    }
    if (found == nullptr || blank_[found->valueStart] != '{') return false;
    open = found->valueStart;
  }
  const Span obj = scanObject(open);
  std::size_t i = 0;
  while (i < obj.members.size() && obj.members[i].name != path.back()) ++i;
  if (i == obj.members.size()) return false;
  const Member& m = obj.members[i];
  const bool lastOne = i + 1 == obj.members.size();

  std::vector<Edit> edits;
  std::size_t start = m.nameStart;
  std::size_t end = m.valueEnd;
  // The comma after the member goes with it: the separator before the next
  // member, or the object's comma after its last member (the one before
  // then takes that place).
  const std::size_t after = lastOne ? trailingComma(obj) : separatorAfter(obj, i);
  if (after != std::string::npos) {
    std::size_t p = end;
    while (p < after && (text_[p] == ' ' || text_[p] == '\t')) ++p;
    if (p == after) {
      end = after + 1;
    } else {
      edits.push_back(Edit{after, after + 1, ""});
    }
  } else if (lastOne && i > 0) {
    // The last member without a comma after it: the comma before it would
    // be left dangling. With only blanks between them, it goes in one cut
    // with the blanks.
    const std::size_t before = separatorAfter(obj, i - 1);
    if (before != std::string::npos) {
      std::size_t p = before + 1;
      while (p < start && (text_[p] == ' ' || text_[p] == '\t')) ++p;
      if (p == start) {
        start = before;
      } else {
        edits.push_back(Edit{before, before + 1, ""});
      }
    }
  }
  std::size_t rest = end;
  while (rest < text_.size() && (text_[rest] == ' ' || text_[rest] == '\t')) ++rest;
  if (startsLine(start) && (rest == text_.size() || isLineEnd(text_[rest]))) {
    // Alone on its lines: the lines go.
    start = lineStart(start);
    while (start < m.nameStart && mask_[start] == 'b') ++start;
    end = rest;
    if (end < text_.size() && text_[end] == '\r') ++end;
    if (end < text_.size() && text_[end] == '\n') ++end;
  } else if (end != m.valueEnd && rest < obj.close) {
    // Cut with its comma: the blanks after it go too.
    end = rest;
  }
  edits.push_back(Edit{start, end, ""});
  // An object left with only white space inside becomes {}.
  if (obj.members.size() == 1) {
    bool empty = true;
    for (std::size_t p = obj.open + 1; p < obj.close; ++p) {
      const bool removed = (p >= start && p < end) ||
                           std::any_of(edits.begin(), edits.end(),
                                       [p](const Edit& e) { return p >= e.start && p < e.end; });
      if (!removed && !isSpace(text_[p])) empty = false;
    }
    if (empty) edits = {Edit{obj.open + 1, obj.close, ""}};
  }
  apply(text_, std::move(edits));
  return true;
}

}  // namespace zindle::jsonedit
