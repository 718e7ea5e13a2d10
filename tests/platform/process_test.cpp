#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "exits/error.h"
#include "support/testenv.h"

namespace zindle::platform {
namespace {

using zindle::testing::ReadFile;
using zindle::testing::TempDir;

// Waits (bounded) until the file holds a complete line.
std::string WaitForLine(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path)) {
      std::string s = ReadFile(path);
      if (!s.empty() && s.back() == '\n') return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(StartDetachedTest, MissingProgramThrows) {
  try {
    StartDetached({"zindle-no-such-program", "--flag"});
    ADD_FAILURE() << "a missing program started";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "start zindle-no-such-program: No such file or directory");
  }
  EXPECT_THROW(StartDetached({}), Error);
}

TEST(StartDetachedTest, ArgumentsReachTheProgramUnchanged) {
  TempDir tmp;
  // Shell syntax in an argument stays text: no shell is involved.
  const std::string name = "a b;$(touch injected)";
  StartDetached({"touch", tmp.file(name)});
  for (int i = 0; i < 500 && !std::filesystem::exists(tmp.file(name)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.file(name)));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("injected")));
}

TEST(StartDetachedTest, RunsInItsOwnSessionWithQuietStreamsAndLeavesNoChild) {
  TempDir tmp;
  const std::string out = tmp.file("report");
  // The program reports its pid, its session id (field 6 of /proc/<pid>/stat)
  // and where its standard input and error point.
  StartDetached({"sh", "-c",
                 R"sh(echo "$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0))sh"
                 R"sh( $(readlink /proc/$$/fd/2)" > "$1.part" && mv "$1.part" "$1")sh",
                 "sh", out});
  // The intermediate process has been reaped already and the program is not
  // this process's child: nothing is left to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const std::string line = WaitForLine(out);
  ASSERT_FALSE(line.empty());
  std::istringstream in(line);
  std::string pid, sid, stdinPath, stderrPath;
  in >> pid >> sid >> stdinPath >> stderrPath;
  EXPECT_EQ(sid, pid);  // a session leader
  EXPECT_EQ(stdinPath, "/dev/null");
  EXPECT_EQ(stderrPath, "/dev/null");
}

TEST(ExecutablePathTest, IsThisTestProgram) {
  const std::string path = ExecutablePath();
  EXPECT_EQ(std::filesystem::path(path).filename(), "zindle_platform_tests");
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
}

}  // namespace
}  // namespace zindle::platform
