#include "util/cmdline.h"

#include <gtest/gtest.h>

namespace zindle::util {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandLineTest, WindowsRules) {
  struct Case {
    std::string line;
    Words words;
  } cases[] = {
      {"", {}},
      {"zindle.exe", {"zindle.exe"}},
      {"zindle.exe   ", {"zindle.exe"}},
      {"zindle.exe a\tb  c ", {"zindle.exe", "a", "b", "c"}},
      // The program's name: up to the next quote, backslashes as they are.
      {R"("C:\Program Files\z\zindle.exe" --version)",
       {R"(C:\Program Files\z\zindle.exe)", "--version"}},
      {R"(C:\z\zindle.exe" x)", {R"(C:\z\zindle.exe")", "x"}},
      {R"("C:\a b\"zindle.exe x)", {R"(C:\a b\)", "zindle.exe", "x"}},
      // Quotes group and vanish; empty quotes are an empty word.
      {R"(z "a b" "" c"d e"f)", {"z", "a b", "", "cd ef"}},
      {R"(z "unterminated  two)", {"z", "unterminated  two"}},
      // Backslashes: literal unless before a quote.
      {R"(z C:\dir\ a\\b)", {"z", R"(C:\dir\)", R"(a\\b)"}},
      {R"(z a\"b a\\"b c" a\\\"b)", {"z", R"(a"b)", R"(a\b c)", R"(a\"b)"}},
      {R"(z "C:\dir\\" next)", {"z", R"(C:\dir\)", "next"}},
      // Runs of quotes: one literal quote for each three.
      {R"(z "a""b")", {"z", R"(a"b)"}},
      {R"(z a""b)", {"z", "ab"}},
      {R"(z """a b""")", {"z", R"("a)", R"(b")"}},
      {R"(z """")", {"z", R"(")"}},
      // UTF-8 passes through.
      {"z \"Zoë Ørsted\" 東京", {"z", "Zoë Ørsted", "東京"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
  }
}

}  // namespace
}  // namespace zindle::util
