// The environments file decoder: any text gives a map of environments (an
// empty one for text that is not an object), never a failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto environments = zindle::config::decodeEnvironments(bytes);
  for (const auto& [name, e] : environments) {
    (void)name.size();
    (void)e.ZindleURL.size();
  }
  return 0;
}
