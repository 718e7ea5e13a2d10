// Go-style %q quoting: the text in double quotes, with backslash escapes for
// double quotes, backslashes and control characters; printable Unicode is
// kept as it is, invalid UTF-8 bytes are written as \x escapes.
#pragma once

#include <string>
#include <string_view>

namespace zindle::util {

std::string Quote(std::string_view s);

}  // namespace zindle::util
