// The order-preserving JSON object used to edit hosts' config files: any
// bytes are either refused or give an object whose layout is valid JSON,
// reads back as the same members in the same order with the same values,
// and survives adding and removing a member.
//
// The same bytes edited as JSON with comments: refused, or edited into
// JSON with comments that reads back to the edit, with every other member
// and every comment outside the edited member as they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits/error.h"
#include "jsonedit/jsonedit.h"
#include "util/rawjson.h"

namespace {

using zindle::jsonedit::Commented;
using zindle::jsonedit::Object;

void Require(bool ok) {
  if (!ok) std::abort();
}

// The members' names and compacted values, in order.
std::vector<std::string> Members(const Object& o) {
  std::vector<std::string> out;
  for (const std::string& name : o.Keys()) {
    out.push_back(name);
    out.push_back(zindle::util::Compact(o.Raw(name)));
  }
  return out;
}

// The comments of JSON with comments, in order, found by a scanner of its
// own (not the editor's).
std::vector<std::string> Comments(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (text.substr(i, 2) == "//") {
      const std::size_t end = std::min(text.find_first_of("\r\n", i), text.size());
      out.emplace_back(text.substr(i, end - i));
      i = end;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      Require(end != std::string_view::npos);
      out.emplace_back(text.substr(i, end + 2 - i));
      i = end + 2;
    } else {
      ++i;
    }
  }
  return out;
}

// Each comment of `want` is found in `got`, in order.
bool Kept(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::size_t j = 0;
  for (const std::string& c : want) {
    while (j < got.size() && got[j] != c) ++j;
    if (j == got.size()) return false;
    ++j;
  }
  return true;
}

// Members of the object other than `except`.
std::vector<std::string> MembersBut(const Object& o, std::string_view except) {
  std::vector<std::string> out;
  for (const std::string& name : o.Keys()) {
    if (name == except) continue;
    out.push_back(name);
    out.push_back(zindle::util::Compact(o.Raw(name)));
  }
  return out;
}

void EditWithComments(std::string_view text) {
  std::optional<Commented> doc;
  try {
    doc.emplace(std::string(text));
  } catch (const zindle::Error&) {
    return;  // not JSON with comments: refused
  }
  const Object root = doc->Plain();
  Object servers;
  try {
    servers = root.Child("mcpServers");
  } catch (const zindle::Error&) {
    return;  // the caller refuses a servers member that is no object
  }
  const bool had = servers.Has("zindle");
  const nlohmann::ordered_json entry = {
      {"command", "zindle"}, {"args", {"--env", "prod", "mcp", "serve"}}, {"env", {}}};
  Commented edited = *doc;
  edited.Set({"mcpServers", "zindle"}, entry);
  // Valid JSON with comments, by this file's own reading: the comments cut
  // out, a trailing comma dropped, it is valid JSON.
  const Commented again(edited.Text());
  Require(zindle::util::IsValidJSON(zindle::jsonedit::Blank(edited.Text())));
  const Object now = again.Plain();
  Require(zindle::util::Compact(now.Child("mcpServers").Raw("zindle")) == entry.dump());
  Require(MembersBut(now, "mcpServers") == MembersBut(root, "mcpServers"));
  Require(MembersBut(now.Child("mcpServers"), "zindle") == MembersBut(servers, "zindle"));
  const std::vector<std::string> comments = Comments(text);
  if (!had) Require(Kept(comments, Comments(edited.Text())));

  // Taken out again: the servers as they were, every comment still there
  // (none was inside the entry this run added).
  edited.Delete({"mcpServers", "zindle"});
  const Commented removed(edited.Text());
  Require(!removed.Plain().Child("mcpServers").Has("zindle"));
  Require(MembersBut(removed.Plain().Child("mcpServers"), "zindle") ==
          MembersBut(servers, "zindle"));
  Require(MembersBut(removed.Plain(), "mcpServers") == MembersBut(root, "mcpServers"));
  if (!had) Require(Kept(comments, Comments(edited.Text())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  EditWithComments(text);
  Object object;
  try {
    object = Object::Parse(text);
  } catch (const zindle::Error&) {
    return 0;  // refused: the caller leaves the file alone
  }
  const std::string laidOut = object.Marshal();
  Require(zindle::util::IsValidJSON(laidOut));
  const Object again = Object::Parse(laidOut);
  Require(Members(again) == Members(object));
  Require(again.Marshal() == laidOut);

  // An entry written in leaves the layout valid; taken out again, every
  // other member is as it was.
  Object edited = again;
  const bool had = edited.Has("mcpServers");
  Object servers;
  try {
    servers = edited.Child("mcpServers");
  } catch (const zindle::Error&) {
    return 0;  // not an object: the editor refuses the file
  }
  servers.Set("zindle", R"({"command":"zindle","args":["--env","prod","mcp","serve"]})");
  edited.SetObject("mcpServers", servers);
  Require(zindle::util::IsValidJSON(edited.Marshal()));
  Require(edited.Keys().size() == again.Keys().size() + (had ? 0 : 1));
  if (!had) {
    edited.Delete("mcpServers");
    Require(edited.Marshal() == laidOut);
  }
  return 0;
}
