// A unified diff of two texts, as `diff -u` prints it, for showing a change
// before it is made.
//
// Written here because no library packaged by Debian makes a unified diff
// in-process from C++ (GNU diffutils is a program, libxdiff is not
// packaged); the edits it shows are small (an entry added, moved or taken
// out), so a plain line diff is enough: the lines both texts share at their
// start and end are set aside, and the rest is compared by longest common
// subsequence. When that rest is too large to compare cheaply, it is shown
// as removed and added as a whole (still a correct diff, only longer).
#pragma once

#include <string>
#include <string_view>

namespace zindle::util {

// "--- <fromName>\n+++ <toName>\n" and the hunks ("@@ -a,b +c,d @@"), each
// with up to `context` unchanged lines around the changes. An empty text
// has no lines (a file that does not exist yet). A last line without a line
// end is followed by "\ No newline at end of file". Empty when the texts
// are equal.
std::string UnifiedDiff(std::string_view from, std::string_view to, const std::string& fromName,
                        const std::string& toName, int context = 3);

}  // namespace zindle::util
