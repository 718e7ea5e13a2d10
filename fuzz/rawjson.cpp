// The raw JSON scanner, re-indenter and string codec: they agree with one
// another on what is valid, and re-indenting or compacting keeps every
// value's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/rawjson.h"
#include "util/strings.h"

namespace {

using namespace zindle::util;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool valid = IsValidJSON(text);
  std::string indented;
  Require(Indent(text, indented) == valid);
  std::string pieces;
  Require(IndentTo(text, [&](std::string_view p) { pieces.append(p); }) == valid);
  const JSONScan scan = ScanValue(text);
  if (valid) {
    Require(scan.ok);
    Require(pieces == indented);
    // Compacting the re-indented text gives the compacted input.
    const std::string compact = Compact(text);
    Require(IsValidJSON(compact));
    Require(!HasLineBreak(compact));
    Require(Compact(indented) == compact);

    std::vector<RawMember> members;
    std::vector<RawMember> fast;
    const bool object = ScanObject(text, members);
    Require(object == (ValueKind(text) == "object"));
    if (object) {
      Require(ScanValidObject(text, fast));
      Require(fast.size() == members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        Require(fast[i].name == members[i].name && fast[i].value == members[i].value);
      }
    }
    std::vector<std::string_view> elements;
    std::vector<std::string_view> fastElements;
    if (ScanArray(text, elements)) {
      Require(ScanValidArray(text, fastElements));
      Require(elements == fastElements);
    }
  } else if (scan.ok) {
    // Valid up to its end, so only what follows can be wrong.
    Require(scan.end <= text.size());
  }

  // Any text survives a trip through a JSON string literal; invalid UTF-8
  // comes back as U+FFFD, so only valid text comes back unchanged.
  std::string decoded;
  const std::string literal = EncodeString(text);
  Require(IsValidJSON(literal));
  Require(DecodeString(literal, decoded));
  Require(IsValidUTF8(decoded));
  if (IsValidUTF8(text)) Require(decoded == text);
  return 0;
}
