/*
 * Starts real programs and checks what comes back: their output, exit status and errors. Many
 * tests start this test program again as a helper through HelperEnv and collect its output with
 * LinesOf; others run a batch file or cmd. The rest check how programs and paths are found.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "hosts/command.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "support/testenv.h"
#include "windows/helper.h"

namespace zindle::platform {
namespace {

using zindle::testing::ErrorFrom;
using zindle::testing::HelperEnv;
using zindle::testing::SelfPath;
using zindle::testing::TempDir;

// One deadline of 20 s covers all the lines together, not each of them. Reading stops at the first
// result that is not a whole line, and text left without a line end is kept as a last entry.
std::vector<std::string> LinesOf(Child& child) {
  std::vector<std::string> lines;
  const auto deadline = Child::Clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string line;
    const auto got = child.ReadLine(line, deadline);
    if (got != Child::ReadStatus::kLine) {
      if (!line.empty()) lines.push_back(line);
      return lines;
    }
    lines.push_back(line);
  }
}

// CreateProcessW's command line is one string: every argument must come
// back as it was given, spaces, quotes, backslashes and all.
TEST(WindowsProcess, ArgumentsSurviveQuoting) {
  // Each of these breaks under naive quoting: a trailing backslash would escape the closing quote,
  // and an empty argument would vanish.
  const std::vector<std::string> args = {"plain",      "two words",       "quote\"inside",
                                         "trailing\\", "back\\\\\"slash", "",
                                         "Zoë Ørsted", "tab\there"};
  // The first entry is the program's own name, which echo-args does not print.
  std::vector<std::string> argv = {"zindle_windows_tests"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(SelfPath(), argv, HelperEnv("echo-args"));
  EXPECT_EQ(LinesOf(child), args);
  EXPECT_EQ(child.Wait(Child::Clock::now() + std::chrono::seconds(10)), 0);
}

// Standard output is binary: "\n" stays "\n", no "\r" is added.
TEST(WindowsProcess, OutputHasNoCarriageReturns) {
  Child child(SelfPath(), {"zindle_windows_tests"}, HelperEnv("lines"));
  EXPECT_EQ(LinesOf(child), (std::vector<std::string>{"a", "b"}));
  child.Wait(Child::Clock::now() + std::chrono::seconds(10));
}

// A bare name gets the extensions of PATHEXT, so tool finds tool.cmd. tool.txt exists too but is
// not found, as .TXT is not in the list.
TEST(WindowsProcess, LookPathUsesPathext) {
  TempDir tmp;
  zindle::testing::WriteFile(JoinPath(tmp.path(), "tool.cmd"), "@echo off\r\n");
  zindle::testing::WriteFile(JoinPath(tmp.path(), "tool.txt"), "");
  zindle::testing::ScopedEnv env;
  env.Set("PATH", tmp.path());
  env.Set("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  EXPECT_EQ(LookPath("tool"), JoinPath(tmp.path(), "tool.cmd"));
  EXPECT_EQ(LookPath("tool.cmd"), JoinPath(tmp.path(), "tool.cmd"));
  EXPECT_EQ(LookPath("tool.txt"), "");
  EXPECT_EQ(LookPath("missing"), "");
  EXPECT_EQ(LookPath("C:\\tool"), "");
}

// A batch file (npx is one) runs through cmd.exe; its arguments arrive
// whole, and one that cmd.exe would expand is refused.
TEST(WindowsProcess, BatchFilesRunThroughCmd) {
  TempDir tmp;
  const std::string script = JoinPath(tmp.path(), "echo args.cmd");
  zindle::testing::WriteFile(script, "@echo off\r\necho [%1]\r\necho [%2]\r\n");
  {
    Child child(script, {"echo args", "a b", "x&y|z"});
    // %1 keeps the quotes an argument was passed in; without them cmd.exe would take & and | as
    // operators. The "\r" of echo stays because lines are split at "\n" alone.
    EXPECT_EQ(LinesOf(child), (std::vector<std::string>{"[\"a b\"]\r", "[\"x&y|z\"]\r"}));
    EXPECT_EQ(child.Wait(Child::Clock::now() + std::chrono::seconds(10)), 0);
  }
  // Quotes do not stop cmd.exe from expanding %PATH%, so the argument is refused with an error.
  const Error err = ErrorFrom([&] { Child child(script, {"echo args", "%PATH%"}); });
  EXPECT_NE(err.message().find("cannot be passed safely to a batch file"), std::string::npos)
      << err.message();
}

TEST(WindowsProcess, TimeLimitEndsTheProgram) {
  zindle::testing::ScopedEnv env;
  // hosts::command is given no environment here, so the helper's name is set in this process for
  // the child to inherit.
  env.Set("ZINDLE_TEST_HELPER", "sleep");
  const std::string self = SelfPath();
  env.Set("PATH", DirName(self) + ";" + Getenv("PATH"));
  const auto start = std::chrono::steady_clock::now();
  const Error err =
      ErrorFrom([&] { hosts::command(std::chrono::milliseconds(300), BaseName(self), {"x"}); });
  EXPECT_EQ(err.message(), BaseName(self) + " did not finish within 300 ms");
  // The helper sleeps for 60 s, so ending within 20 s shows that it was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(WindowsProcess, CommandReportsStatusAndMissingPrograms) {
  EXPECT_EQ(hosts::command(std::chrono::seconds(10), "cmd", {"/c", "echo hi"}), "hi\r\n");
  const Error failed = ErrorFrom([&] {
    hosts::command(std::chrono::seconds(10), "cmd", {"/c", "exit 3"});
  });
  EXPECT_EQ(failed.message(), "cmd exited with status 3");
  const Error missing =
      ErrorFrom([&] { hosts::command(std::chrono::seconds(10), "zindle-no-such-program", {}); });
  // Only the start of the message is compared, since the reason after it is not fixed here.
  EXPECT_EQ(missing.message().rfind("start zindle-no-such-program: ", 0), 0u) << missing.message();
}

TEST(WindowsProcess, PathsResolve) {
  TempDir tmp;
  const std::string file = JoinPath(tmp.path(), "f");
  zindle::testing::WriteFile(file, "x");
  ASSERT_TRUE(RealPath(file).has_value());
  // The resolved path may be spelled differently from the one given, so the two are compared as
  // files and not as strings.
  EXPECT_TRUE(SameFile(file, *RealPath(file)));
  EXPECT_FALSE(SameFile(file, tmp.path()));
  EXPECT_FALSE(RealPath(JoinPath(tmp.path(), "none")).has_value());
}

}  // namespace
}  // namespace zindle::platform
