// The app control's POSIX form with a real process: signals and /proc.
// Built only where those exist; the Windows form (tasklist, taskkill) is
// tested in tests/windows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "hosts/running.h"
#include "support/testenv.h"

namespace zindle::hosts {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A real process whose script lies in a folder named claude-desktop (a
// developer's checkout) is neither taken for the app nor signalled.
TEST(AppControlTest, AStandInInAClaudeDesktopFolderIsLeftAlone) {
  ResetAppControl();
  TempDir t;
  std::filesystem::create_directories(t.file("src/claude-desktop"));
  const std::string script = t.file("src/claude-desktop/devserver.sh");
  WriteFile(script, "sleep 30\n");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the child runs the script, its command line is this test's.
  for (int i = 0; i < 500; ++i) {
    ProcessInfo p;
    if (readProcess("/proc", child, p) && p.argv.size() >= 2 && p.argv[1] == script) break;
    usleep(10'000);
  }
  EXPECT_FALSE(isRunning("claude-desktop"));
  const auto savedSleep = sleepFor;
  sleepFor = [](std::chrono::milliseconds) {};
  try {
    quitApp("claude-desktop", std::chrono::milliseconds(0));
  } catch (const Error& err) {
    ADD_FAILURE() << err.message();
  }
  sleepFor = savedSleep;
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the stand-in was signalled";
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
}

}  // namespace
}  // namespace zindle::hosts
