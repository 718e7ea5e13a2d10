// Date-times read from answers and requests: the client's RFC 3339 parser
// (connector use dates) and the local service's ISO-8601 reader. Any bytes
// are refused or read without a crash or undefined behaviour (an
// overflowing year or offset included).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hosts/coverage.h"
#include "zindled/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zindle::hosts::parseRFC3339(text);
  (void)zindle::zindled::store::ParseIsoTime(text);
  return 0;
}
