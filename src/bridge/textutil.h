// Small text helpers of the bridge.
#pragma once

#include <string_view>

namespace zindle::bridge {

// The text without Unicode white space at either end (ASCII and, for
// example, U+00A0 and U+2028), as Go's strings.TrimSpace.
std::string_view trimSpace(std::string_view text);

}  // namespace zindle::bridge
