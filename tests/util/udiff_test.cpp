/*
 * Checks UnifiedDiff byte for byte on a table of small inputs, then by its landmarks on one input
 * too long to spell out. The table holds only the hunks, and the loop over it puts the two name
 * lines in front before comparing. Failures are reported with the row's name and do not stop the
 * rows after it.
 */
#include "util/udiff.h"

#include <gtest/gtest.h>

namespace zindle::util {
namespace {

struct DiffCase {
  const char* name;
  const char* from;
  const char* to;
  const char* want;  // as `diff -u` prints it, after the two name lines
};

// Each expectation was taken from GNU diff -u on the same two files.
const DiffCase kCases[] = {
    {"equal", "a\nb\n", "a\nb\n", ""},
    {"new file", "", "x\ny\n", "@@ -0,0 +1,2 @@\n+x\n+y\n"},
    {"file removed", "x\n", "", "@@ -1 +0,0 @@\n-x\n"},
    {"one line changed in the middle", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
     "1\n2\n3\n4\nfive\n6\n7\n8\n9\n", "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
    {"two hunks far apart", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n",
     "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n",
     "@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n@@ -9,4 +9,4 @@\n 9\n 10\n 11\n-12\n+twelve\n"},
    {"close changes share a hunk", "1\n2\n3\n4\n5\n6\n7\n8\n", "one\n2\n3\n4\n5\n6\n7\neight\n",
     "@@ -1,8 +1,8 @@\n-1\n+one\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+eight\n"},
    {"last line without a line end", "a\nb", "a\nb\nc\n",
     "@@ -1,2 +1,3 @@\n a\n-b\n\\ No newline at end of file\n+b\n+c\n"},
    {"lines inserted inside an object", "{\n  \"a\": 1\n}\n",
     "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": 2\n  }\n}\n",
     "@@ -1,3 +1,6 @@\n {\n-  \"a\": 1\n+  \"a\": 1,\n+  \"b\": {\n+    \"c\": 2\n+  }\n }\n"},
};

TEST(UnifiedDiff, MatchesDiffU) {
  for (const auto& c : kCases) {
    const std::string got = UnifiedDiff(c.from, c.to, "old", "new");
    // Equal inputs must give no output at all, not even the name lines, so an empty expectation
    // gets no header.
    const std::string want =
        std::string(c.want).empty() ? "" : "--- old\n+++ new\n" + std::string(c.want);
    EXPECT_EQ(got, want) << c.name;
  }
}

// The two inputs share no line, so one hunk must hold all 3000 removals followed by all 3000
// additions.
TEST(UnifiedDiff, AHugeMiddleIsShownRemovedAndAdded) {
  std::string from, to;
  for (int i = 0; i < 3000; ++i) {
    from += "a" + std::to_string(i) + "\n";
    to += "b" + std::to_string(i) + "\n";
  }
  const std::string got = UnifiedDiff(from, to, "x", "y");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(got.rfind("--- x\n+++ y\n@@ -1,3000 +1,3000 @@\n-a0\n", 0), 0u);
  EXPECT_NE(got.find("-a2999\n+b0\n"), std::string::npos);
}

}  // namespace
}  // namespace zindle::util
