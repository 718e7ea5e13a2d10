// zindled's sign-in forms (application/x-www-form-urlencoded), the user
// codes people type and the Cookie header: any bytes are read without
// failing, and a code that is accepted is always in the stored form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zindled/guard/owner.h"
#include "zindled/idp/idp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto form = zindle::zindled::idp::ParseForm(text);
  for (const auto& [key, value] : form) {
    std::string code = zindle::zindled::idp::NormalizeUserCode(value);
    if (!code.empty() && (code.size() != 9 || code[4] != '-')) std::abort();
  }
  (void)zindle::zindled::guard::CookieValue(text, "zindled_session");
  return 0;
}
