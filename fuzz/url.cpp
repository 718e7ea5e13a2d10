// URLs the program is given (service cells from the environment, the
// environments file and refusal bodies; browser links): any bytes are
// refused or give a URL whose written form parses again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = zindle::http::ParseUrl(text);
  if (!url) return 0;
  (void)url->Redacted();
  const auto again = zindle::http::ParseUrl(url->ToString());
  if (!again || again->ToString() != url->ToString()) std::abort();
  return 0;
}
