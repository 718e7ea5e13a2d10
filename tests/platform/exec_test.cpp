/*
 * Checks program lookup on PATH, path comparison and the running of a child process over pipes.
 * The child tests write small shell scripts into a fresh folder, start them through Child and then
 * talk to them with writes, line reads and a final Wait. Reads and waits are given an absolute
 * deadline, so a hanging script fails a test instead of blocking the run.
 */
#include "platform/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "exits/error.h"
#include "support/testenv.h"

namespace zindle::platform {
namespace {

using namespace std::chrono_literals;
using zindle::testing::ScopedEnv;
using zindle::testing::TempDir;
using zindle::testing::WriteFile;

// A shell script at `path`, executable.
void Script(const std::string& path, const std::string& body) {
  // The mode is set with chmod after the write, so the execute permission does not depend on the
  // process's umask.
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Turns a duration into a deadline counted from now, so each call in a test starts its own time
// allowance.
Child::Clock::time_point In(std::chrono::milliseconds d) {
  return Child::Clock::now() + d;
}

TEST(LookPathTest, FindsTheFirstExecutableFileInPathOrder) {
  TempDir a;
  TempDir b;
  TempDir c;
  Script(b.file("tool"), "exit 0\n");
  Script(c.file("tool"), "exit 0\n");
  WriteFile(a.file("tool"), "not executable\n");  // skipped: no execute permission
  // A folder normally carries execute bits too, so a check of permissions alone would accept this
  // one.
  std::filesystem::create_directory(a.file("dir-tool"));
  ScopedEnv env;

  // The first entry has a file of the right name that cannot be run; the search has to go on to
  // the second and stop before the third.
  env.Set("PATH", a.path() + ":" + b.path() + ":" + c.path());
  EXPECT_EQ(LookPath("tool"), b.file("tool"));
  env.Set("PATH", c.path() + ":" + b.path());
  EXPECT_EQ(LookPath("tool"), c.file("tool"));
  env.Set("PATH", a.path());
  EXPECT_EQ(LookPath("tool"), "");
  EXPECT_EQ(LookPath("dir-tool"), "") << "a folder is not a program";
  env.Set("PATH", "");
  EXPECT_EQ(LookPath("tool"), "");
  env.Set("PATH", b.path());
  EXPECT_EQ(LookPath(b.file("tool")), "") << "a path is not a name to look up";
}

TEST(LookPathTest, AnEmptyEntryIsTheCurrentFolder) {
  TempDir dir;
  Script(dir.file("tool"), "exit 0\n");
  const auto before = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  std::filesystem::current_path(dir.path());
  ScopedEnv env;
  // Splits into three entries, the middle one empty; the outer two do not exist, so only the empty
  // one can give the match.
  env.Set("PATH", "/nonexistent::/also-missing");
  EXPECT_EQ(LookPath("tool"), "./tool");
  std::filesystem::current_path(before);
}

TEST(RealPathTest, ResolvesLinksAndComparesFiles) {
  TempDir dir;
  WriteFile(dir.file("target"), "x");
  // Same bytes as the target, so SameFile must tell files apart by identity and not by content.
  WriteFile(dir.file("other"), "x");
  std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
  const std::string real = std::filesystem::canonical(dir.file("target")).string();
  EXPECT_EQ(RealPath(dir.file("link")), real);
  EXPECT_EQ(RealPath(dir.file("missing")), std::nullopt);
  EXPECT_TRUE(SameFile(dir.file("link"), dir.file("target")));
  EXPECT_FALSE(SameFile(dir.file("other"), dir.file("target")));
  EXPECT_FALSE(SameFile(dir.file("missing"), dir.file("target")));
}

TEST(ChildTest, TalksLineByLineAndCollectsStandardError) {
  TempDir dir;
  // The loop ends only at end of input, so "bye" and status 3 cannot appear before CloseInput.
  Script(dir.file("echo"),
         "echo \"started $GREETING\" >&2\n"
         "while read -r line; do echo \"got $line\"; done\n"
         "echo bye >&2\nexit 3\n");
  Child child(dir.file("echo"), {"echo"}, {{"GREETING", "hello"}});
  std::string line;
  // Both lines go out in one write, yet each ReadLine must return just one, without its newline.
  ASSERT_TRUE(child.Write("one\ntwo\n"));
  ASSERT_EQ(child.ReadLine(line, In(10s)), Child::ReadStatus::kLine);
  EXPECT_EQ(line, "got one");
  ASSERT_EQ(child.ReadLine(line, In(10s)), Child::ReadStatus::kLine);
  EXPECT_EQ(line, "got two");
  child.CloseInput();
  EXPECT_EQ(child.ReadLine(line, In(10s)), Child::ReadStatus::kEnded);
  EXPECT_EQ(line, "");
  EXPECT_EQ(child.Wait(In(10s)), 3);
  EXPECT_EQ(child.ErrorOutput(), "started hello\nbye\n");
}

TEST(ChildTest, ASilentProgramTimesOutAndIsKilled) {
  TempDir dir;
  // With exec, sleep takes over the shell's process, so the kill reaches the sleep itself and not
  // just a shell waiting for it.
  Script(dir.file("silent"), "exec sleep 30\n");
  Child child(dir.file("silent"), {"silent"});
  std::string line;
  const auto start = Child::Clock::now();
  EXPECT_EQ(child.ReadLine(line, In(200ms)), Child::ReadStatus::kTimeout);
  EXPECT_EQ(child.Wait(In(100ms)), std::nullopt) << "killed, so no exit status";
  // The two deadlines add up to 300ms; 20s leaves room for a slow machine but is still short of
  // the 30s sleep.
  EXPECT_LT(Child::Clock::now() - start, 20s);
}

TEST(ChildTest, WritingToAProgramThatEndedFailsWithoutASignal) {
  TempDir dir;
  Script(dir.file("quits"), "exit 0\n");
  Child child(dir.file("quits"), {"quits"});
  EXPECT_EQ(child.Wait(In(10s)), 0);
  // After Wait the reader is gone, so the write meets a broken pipe. By default that raises
  // SIGPIPE, which would end the whole test program; Write must return false instead.
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(child.Write(big));
}

TEST(ChildTest, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  const Error err = zindle::testing::ErrorFrom([&] { Child child(dir.file("none"), {"none"}); });
  EXPECT_EQ(err.message(), "start " + dir.file("none") + ": No such file or directory");
}

}  // namespace
}  // namespace zindle::platform
