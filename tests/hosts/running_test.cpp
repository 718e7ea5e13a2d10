/*
 * Checks how the Claude desktop app is told apart from other processes, how it is waited for when
 * quitting, and how outside programs are run. Process data goes from a /proc-like folder through
 * listProcesses into ProcessInfo records, which isClaudeDesktop judges by executable and
 * isOwnClaudeDesktop also by user. The quitting test needs no real app or real waiting, because
 * isRunning, sleepFor and the platform clock can be replaced. Those are shared by the whole
 * process, so a test that replaces them must put them back before it ends.
 */
#include "hosts/running.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hosts/command.h"
#include "hosts_testing.h"
#include "platform/buildinfo.h"
#include "platform/clock.h"

namespace zindle::hosts {
namespace {

using testing::ErrorFrom;
using testing::TempDir;
using testing::WriteFile;

TEST(AppMatchTest, TheDesktopAppButNeverClaudeCode) {
  // Here exe is the path of the running binary and argv is what the process says about itself. The
  // rows set one against the other.
  struct Case {
    const char* exe;
    std::vector<std::string> argv;
    bool desktop;
  };
  // The executable decides, and the arguments only count for a shared Electron. With
  // /usr/lib/claude-desktop/app.asar as first argument, /usr/lib/electron/electron is the app,
  // while vim with the same argument is not. The same archive name under a home folder does not
  // count either.
  const Case cases[] = {
      {"/usr/lib/claude-desktop/node_modules/electron/dist/electron",
       {"/usr/lib/claude-desktop/node_modules/electron/dist/electron",
        "/usr/lib/claude-desktop/app.asar"},
       true},
      {"/usr/lib/electron/electron", {"electron", "/usr/lib/claude-desktop/app.asar"}, true},
      {"/usr/bin/claude-desktop", {"claude-desktop"}, true},
      {"/opt/Claude/Claude", {"/opt/Claude/Claude", "--type=renderer"}, true},
      {"/home/ana/Apps/Claude-0.9.2-x86_64.AppImage", {"Claude"}, true},
      // Claude Code: a native binary or node running its script.
      {"/home/ana/.local/share/claude/versions/1.0.0", {"claude"}, false},
      {"/usr/bin/node", {"claude", "--resume"}, false},
      {"/usr/bin/node",
       {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "mcp", "list"},
       false},
      // The command line proves nothing: any program can carry the app's
      // names or folders there.
      {"/usr/bin/python3", {"python3", "/home/ana/src/claude-desktop/devserver.py"}, false},
      {"/usr/bin/python3", {"/home/ana/src/claude-desktop/bin/claude-desktop"}, false},
      {"/usr/bin/bash", {"claude-desktop-bin", "--no-sandbox"}, false},
      {"/usr/bin/vim", {"vim", "notes.txt", "/usr/lib/claude-desktop/app.asar"}, false},
      {"/usr/bin/vim", {"vim", "/usr/lib/claude-desktop/app.asar"}, false},
      // A shared Electron running another app, or an archive outside the
      // app's installation.
      {"/usr/lib/electron/electron", {"electron", "/home/ana/src/claude-desktop/app.asar"}, false},
      {"/usr/lib/electron/electron", {"electron", "/usr/lib/code/app.asar"}, false},
      {"/home/ana/src/claude-desktop/electron", {"electron"}, false},
      // An executable that cannot be read is never taken for the app.
      {"", {"/home/ana/Apps/Claude-0.9.2-x86_64.AppImage"}, false},
      {"", {"/usr/bin/claude-desktop"}, false},
      {"/usr/bin/bash", {"bash"}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    ProcessInfo p;
    p.exe = c.exe;
    p.argv = c.argv;
    // The first argument is only read when there is one, since the last row has an empty list and
    // indexing it would be undefined.
    EXPECT_EQ(isClaudeDesktop(p), c.desktop) << c.exe << " " << (c.argv.empty() ? "" : c.argv[0]);
  }
}

// Builds a small copy of /proc in a temporary folder, so the reader can be tested with fixed
// process numbers, names and users.
TEST(AppMatchTest, ProcessesAreReadFromAProcTree) {
  ZINDLE_SKIP_ON_WINDOWS(testing::kNoSymlinksOnWindows);
  TempDir proc;
  auto add = [&](int pid, const std::string& stat, const std::string& cmdline,
                 const std::string& exe) {
    const std::string dir = proc.file(std::to_string(pid));
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/stat", stat);
    WriteFile(dir + "/cmdline", cmdline);
    // The link's target need not exist: only the path stored in the link is of interest.
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir + "/exe");
  };
  // The length is given because the text holds NUL bytes, at which a plain C string would end: 6 +
  // 1 + 8 + 1 = 16 for this one, and 26 + 1 + 3 + 1 = 31 for the next.
  add(40, "40 (claude) S 1 40 40 0", std::string("claude\0--resume\0", 16),
      "/home/u/.local/share/claude/versions/2.0.1");
  // The name itself contains parentheses. Cutting at the first ")" would leave ") S 40", and the
  // parent would be read from the wrong field; the name ends at the last one.
  add(41, "41 (Claude (main)) S 40 41 41 0", std::string("/opt/Claude/claude-desktop\0--x\0", 31),
      "/opt/Claude/claude-desktop");
  // The Uid line is third here and second in the other file, so it has to be found by its label,
  // not by its position.
  WriteFile(proc.file("40/status"), "Name:\tclaude\nUmask:\t0022\nUid:\t1000\t1000\t1000\t1000\n");
  WriteFile(proc.file("41/status"), "Name:\tClaude\nUid:\t1001\t1001\t1001\t1001\nGid:\t5\n");
  WriteFile(proc.file("self"), "not a process folder");
  std::filesystem::create_directories(proc.file("42"));  // ended mid-scan: no stat

  auto list = listProcesses(proc.path());
  // The order in which a folder's entries are listed is not defined, so the checks by index need a
  // sort first.
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ppid, 1);
  EXPECT_EQ(list[0].argv, (std::vector<std::string>{"claude", "--resume"}));
  EXPECT_EQ(list[0].exe, "/home/u/.local/share/claude/versions/2.0.1");
  EXPECT_FALSE(isClaudeDesktop(list[0]));
  EXPECT_EQ(list[0].uid, 1000);
  EXPECT_EQ(list[1].ppid, 40);  // the name's parentheses do not confuse the fields
  EXPECT_TRUE(isClaudeDesktop(list[1]));
  // The app of another user is never this user's app.
  EXPECT_EQ(list[1].uid, 1001);
  EXPECT_TRUE(isOwnClaudeDesktop(list[1], 1001));
  EXPECT_FALSE(isOwnClaudeDesktop(list[1], 1000));
  list[1].uid = -1;  // no status to read: nobody's
  EXPECT_FALSE(isOwnClaudeDesktop(list[1], 1000));
}

// For a host other than the desktop app, quitting and opening are accepted and do nothing. The two
// bare calls are checks as well, since an exception would fail the test.
TEST(AppControlTest, OtherHostsAreNeverRunningAndNeedNothing) {
  ResetAppControl();
  EXPECT_FALSE(isRunning("cursor"));
  EXPECT_FALSE(insideApp("cursor"));
  quitApp("cursor", std::chrono::milliseconds(0));
  openApp("cursor");
  // This test process does not descend from the desktop app.
  EXPECT_FALSE(insideApp("claude-desktop"));
}

TEST(AppControlTest, OpeningTheDesktopAppIsNotPossibleHere) {
  ResetAppControl();
  const Error err = ErrorFrom([] { openApp("claude-desktop"); });
  EXPECT_EQ(err.message(), std::string("zindle cannot quit or start this app on ") + platform::kOS);
  // The error also carries a type, so callers can recognise this case without comparing the text.
  EXPECT_TRUE(Has<CannotQuitOrStart>(err));
}

TEST(AppControlTest, QuittingWaitsUntilTheAppIsGoneOrTheTimeIsUp) {
  ResetAppControl();
  // A clock under the test's control: it moves only when the replaced sleepFor adds to it, so a
  // limit of 60 seconds costs no real time.
  auto now = platform::Now();
  platform::SetClock([&] { return now; });
  int looks = 0;
  const auto savedSleep = sleepFor;
  sleepFor = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(500));
    now += d;
  };
  // No desktop process runs here, so nothing is signalled; the slot says
  // when it is gone.
  isRunning = [&](const std::string&) { return ++looks < 3; };
  quitApp("claude-desktop", std::chrono::seconds(60));
  EXPECT_EQ(looks, 3);

  // The app now never goes away. Each sleep moves the clock by 500 ms, so the limit of 2 seconds
  // is reached after four of them and the wait ends in an error.
  isRunning = [](const std::string&) { return true; };
  EXPECT_EQ(ErrorFrom([] { quitApp("claude-desktop", std::chrono::seconds(2)); }).message(),
            "it is still running; it may be waiting for you to confirm quitting");
  // The replaced sleep and clock refer to this function's local variables, so they must not
  // outlive it.
  sleepFor = savedSleep;
  platform::ResetClock();
  ResetAppControl();
}

TEST(CommandTest, OutputStatusAndTimeLimit) {
  ZINDLE_SKIP_ON_WINDOWS(
      "printf, sh and sleep are POSIX programs; command()'s Windows form is tested in "
      "tests/windows (WindowsProcess.CommandReportsStatusAndMissingPrograms, "
      "WindowsProcess.TimeLimitEndsTheProgram)");
  // "a b" arrives as one argument, so the space does not split it. The result is what the program
  // printed.
  EXPECT_EQ(command(std::chrono::seconds(10), "printf", {"%s-%s", "a b", "c"}), "a b-c");
  EXPECT_EQ(ErrorFrom([] {
              command(std::chrono::seconds(10), "sh", {"-c", "echo x; exit 3"});
            }).message(),
            "sh exited with status 3");
  EXPECT_EQ(
      ErrorFrom([] { command(std::chrono::seconds(10), "no-such-program-zz", {}); }).message(),
      "start no-such-program-zz: No such file or directory");
  // The limit is far shorter than the 30 seconds asked for, so this returns early and the message
  // names the limit in milliseconds.
  EXPECT_EQ(ErrorFrom([] { command(std::chrono::milliseconds(200), "sleep", {"30"}); }).message(),
            "sleep did not finish within 200 ms");
}

}  // namespace
}  // namespace zindle::hosts
