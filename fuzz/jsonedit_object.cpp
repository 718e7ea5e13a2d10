// The order-preserving JSON object used to edit hosts' config files: any
// bytes are either refused or give an object whose layout is valid JSON,
// reads back as the same members in the same order with the same values,
// and survives adding and removing a member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exits/error.h"
#include "jsonedit/jsonedit.h"
#include "util/rawjson.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
