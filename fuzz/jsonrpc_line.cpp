// The bridge's input side: the host's byte stream cut into lines, each line
// checked and decoded as a JSON-RPC message, as `Serve` does. Whatever the
// host sends, what the bridge would write back must be one line of valid
// JSON in UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/linereader.h"
#include "bridge/message.h"
#include "exits/error.h"
#include "platform/stream.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace {

using namespace zindle;

void Require(bool ok) {
  if (!ok) std::abort();
}

// An answer line must be exactly one JSON value, one line, valid UTF-8.
void RequireLine(const std::string& line) {
  Require(!line.empty() && line.back() == '\n');
  const std::string_view body(line.data(), line.size() - 1);
  Require(!util::HasLineBreak(body));
  Require(util::IsValidJSON(body));
  Require(util::IsValidUTF8(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  // A small buffer and limit, so growing, shrinking and the too-long line
  // are all reached with small inputs.
  bridge::LineReader reader(in, 16, 4096);
  std::string_view line;
  try {
    while (reader.Next(line)) {
      line = util::TrimUnicodeSpace(line);
      if (line.empty() || !util::IsValidUTF8(line)) continue;
      bridge::message m;
      if (!bridge::decodeMessage(line, m)) continue;
      if (m.id.empty() || !m.hasMethod) continue;
      // The answers the bridge builds around the request's id.
      RequireLine(bridge::encodeResult(m.id, "{}"));
      bridge::message error;
      error.jsonrpc = "2.0";
      error.id = m.id;
      error.error = bridge::rpcError{-32601, "Method not found: " + m.method, ""};
      RequireLine(bridge::encodeMessage(error));
      std::string head;
      std::string tail;
      if (bridge::encodeResultAround(m.id, m.params.empty() ? "{}" : m.params, head, tail)) {
        RequireLine(head + (m.params.empty() ? "{}" : m.params) + tail);
      } else if (!m.params.empty()) {
        RequireLine(bridge::encodeResult(m.id, m.params));
      }
    }
  } catch (const Error&) {
    // A line over the limit ends the reading, as it ends a bridge run.
  }
  return 0;
}
