// The credentials file decoder: whatever the file holds, decoding either
// fails with an error or gives a record that saves and loads back the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/credentials.h"
#include "exits/error.h"

namespace {

using namespace zindle;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  config::Credentials c;
  try {
    c = config::decodeCredentials(bytes);
  } catch (const Error&) {
    return 0;
  }
  Require(std::isfinite(c.ExpiresAt));
  const config::Credentials back = config::decodeCredentials(config::encodeCredentials(c));
  // Strings pass through the JSON codec, which turns invalid UTF-8 into
  // U+FFFD: compare what a second trip keeps.
  const std::string once = config::encodeCredentials(back);
  Require(config::encodeCredentials(config::decodeCredentials(once)) == once);
  Require(back.ExpiresAt == c.ExpiresAt && back.Version == c.Version);
  return 0;
}
