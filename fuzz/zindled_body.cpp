// zindled's request bodies: the nesting check that runs before the JSON
// parser, and the Host and name checks. A body the check lets through is
// parsed without exhausting the stack; every check reads any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zindled/guard/hosts.h"
#include "zindled/guard/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zindle::zindled::guard;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (NestingWithin(text)) (void)nlohmann::json::parse(text, nullptr, false);
  (void)HasControlOrBidi(text);
  std::size_t cut = text.find('\n');
  std::string host(text.substr(0, cut));
  std::optional<std::string> origin;
  if (cut != std::string_view::npos) origin = std::string(text.substr(cut + 1));
  (void)CheckRequest(HostPolicy{{"zindle.example"}}, host, origin);
  return 0;
}
