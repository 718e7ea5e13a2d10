// The bridge's rewrites of JSON it relays between a host and the service:
// "_meta" stripping and "arguments" normalisation of a host's params, a
// note put before a service result's content, and the envelope of an
// upstream call. Any bytes give a result without a crash; an object in
// gives JSON out, and JSON that is not an object passes through unchanged.
// JSON is judged by the grammar (util::IsValidJSON), which also admits
// numbers no double holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/methods.h"
#include "bridge/session.h"
#include "util/rawjson.h"

namespace {

bool IsJSON(std::string_view text) {
  return zindle::util::IsValidJSON(text);
}

// Whether the valid JSON text is an object.
bool IsObject(std::string_view json) {
  const std::size_t first = json.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && json[first] == '{';
}

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace bridge = zindle::bridge;
  const bool json = IsJSON(text);
  const bool object = json && IsObject(text);

  const std::string stripped = bridge::stripMeta(text);
  const std::string normalized = bridge::normalizeArguments(text);
  const std::string noted = bridge::prependText(text, "note: \"quoted\"\n");
  if (object) {
    Require(IsJSON(stripped));
    Require(IsJSON(normalized));
    Require(IsJSON(noted));
  } else if (json) {
    Require(stripped == text);
    Require(normalized == text);
    Require(noted == text);
  }
  const std::string envelope = bridge::envelopeOf("tools/call", text);
  if (json) Require(IsJSON(envelope));
  Require(envelope.rfind(bridge::envelopeHead("tools/call").substr(0, 1), 0) == 0);
  return 0;
}
