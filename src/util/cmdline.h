// The arguments of a Windows command line, split as Windows' own
// CommandLineToArgvW splits them. Written here rather than called: that
// function lives in shell32.dll, whose load (with user32, gdi32 and the
// shell's other DLLs) would cost every run of the program at start, before
// any command needs the shell. Portable, so it is tested on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zindle::util {

// The words of `line` (UTF-8; every character the rules look at is ASCII,
// so UTF-8 splits as UTF-16 does). The first word is the program's name
// and ends at the next quote when it begins with one, else at the first
// white space, with no escapes. The others are separated by spaces and
// tabs outside quotes; 2n backslashes before a quote give n backslashes
// and the quote opens or closes a quoted part, 2n+1 give n backslashes and
// a literal quote; other backslashes are literal; inside a quoted part a
// run of quotes gives one literal quote for each three, as Windows does
// (`"a""b"` is `a"b`). An empty line gives no words.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace zindle::util
