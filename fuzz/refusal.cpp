// Residency refusal bodies: any body of any status is recognised or not,
// and a recognised refusal can always be explained.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "residency/residency.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the status, so refusals and look-alikes with
  // other statuses are both reached.
  const int statuses[] = {403, 403, 403, 401, 404, 200};
  const int status = statuses[data[0] % 6];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (const auto refusal = zindle::residency::ParseRefusal(status, body)) {
    (void)zindle::residency::WrongRegionMessage(*refusal, "https://api.zindlehq.net");
  }
  return 0;
}
