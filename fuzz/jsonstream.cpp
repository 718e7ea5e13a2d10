// The streamed array reader agrees with reading the whole text at once
// (ScanArray): the same elements, the same verdict, whatever the read size;
// an error's offset lies within the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/jsonstream.h"
#include "util/rawjson.h"

namespace {

using namespace zindle::util;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the read size.
  const std::size_t step = 1 + data[0] % 31;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string_view> whole;
  const bool valid = ScanArray(text, whole);

  std::size_t pos = 0;
  ArrayStream s(
      [&](char* buf, std::size_t n) {
        const std::size_t k = std::min({n, step, text.size() - pos});
        std::memcpy(buf, text.data() + pos, k);
        pos += k;
        return k;
      },
      16);
  std::vector<std::string> streamed;
  std::string_view e;
  ArrayStream::Step last;
  while ((last = s.Next(e)) == ArrayStream::Step::kElement) streamed.emplace_back(e);
  Require((last == ArrayStream::Step::kEnd) == valid);
  if (valid) {
    Require(streamed.size() == whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) Require(streamed[i] == whole[i]);
  } else {
    Require(s.errorOffset() <= text.size());
    Require(!s.error().empty());
  }
  return 0;
}
