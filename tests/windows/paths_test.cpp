/*
 * Pins how paths are split and joined on Windows, by comparing strings only; the paths need not
 * exist.
 */
#include <gtest/gtest.h>

#include "platform/fs.h"

namespace zindle::platform {
namespace {

struct PathCase {
  const char* path;
  const char* dir;
  const char* base;
};

// Windows paths: both separators, drive roots and UNC shares.
TEST(WindowsPaths, DirNameAndBaseName) {
  const PathCase cases[] = {
      {R"(C:\Users\Zoë Ørsted\.zindle\credentials-prod)", R"(C:\Users\Zoë Ørsted\.zindle)",
       "credentials-prod"},
      {"C:/Users/a/b.json", "C:/Users/a", "b.json"},
      {R"(C:\file)", R"(C:\)", "file"},
      {R"(C:\)", R"(C:\)", R"(C:\)"},
      {R"(dir\sub\)", R"(dir\sub)", "sub"},
      {"name", ".", "name"},
      {R"(\\server\share\folder\f.txt)", R"(\\server\share\folder)", "f.txt"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

// Separators on either side of the joint collapse into one backslash, while slashes elsewhere stay
// as given. An empty part adds no separator.
TEST(WindowsPaths, JoinPathUsesOneBackslash) {
  EXPECT_EQ(JoinPath(R"(C:\Users\x)", ".zindle"), R"(C:\Users\x\.zindle)");
  EXPECT_EQ(JoinPath(R"(C:\Users\x\)", R"(\.zindle)"), R"(C:\Users\x\.zindle)");
  EXPECT_EQ(JoinPath("C:/Users/x/", "a"), R"(C:/Users/x\a)");
  EXPECT_EQ(JoinPath(R"(C:\)", "a"), R"(C:\a)");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("a", ""), "a");
}

}  // namespace
}  // namespace zindle::platform
