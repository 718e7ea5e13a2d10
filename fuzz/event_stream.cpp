// The event-stream reader of the bridge's upstream answers: the payload of
// the last data line, then decoded as a JSON-RPC message, as `call` does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/message.h"
#include "bridge/session.h"
#include "util/strings.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string payload = zindle::bridge::lastSSEData(body);
  // A payload is part of one line, already trimmed.
  Require(payload.find('\n') == std::string::npos);
  Require(zindle::util::TrimUnicodeSpace(payload) == payload);
  Require(payload.size() <= body.size());
  if (!zindle::util::IsValidUTF8(payload)) return 0;
  zindle::bridge::message m;
  std::string why;
  std::string_view result;
  zindle::bridge::decodeMessage(payload, m, &why, &result);
  return 0;
}
