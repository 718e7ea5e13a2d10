/*
 * Checks the Windows side of the platform, auth and hosts code against the real system: command
 * lines, random bytes, time zones, file attributes, processes and windows. The early tests call
 * one function and compare its answer with a known value or with what Windows itself returns. The
 * later ones redirect the environment or work in temporary folders, so that host files are
 * resolved and written there. The last two start a copy of this test program under the name
 * Claude.exe and let the hosts code find it or close it through the system's own tools. They skip
 * themselves where those tools or a display are lacking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "auth/browser.h"
#include "auth/pkce.h"
#include "hosts/command.h"
#include "hosts/configfile.h"
#include "hosts/hosts.h"
#include "hosts/running.h"
#include "platform/buildinfo.h"
#include "platform/console.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/win32.h"
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "support/testenv.h"
#include "util/cmdline.h"
#include "windows/helper.h"

namespace zindle {
namespace {

using zindle::testing::ErrorFrom;
using zindle::testing::RunningUnderWine;

TEST(WindowsSystem, BuildWords) {
  EXPECT_STREQ(platform::kOS, "windows");
  EXPECT_STREQ(platform::kArch, "amd64");
}

TEST(WindowsSystem, ExecutablePathIsThisProgram) {
  const std::string self = platform::ExecutablePath();
  EXPECT_EQ(platform::BaseName(self), "zindle_windows_tests.exe");
  EXPECT_TRUE(platform::SameFile(self, *platform::RealPath(self)));
}

// The program splits its own command line (shell32 stays unloaded at
// start): word for word as the system's CommandLineToArgvW.
TEST(WindowsSystem, CommandLineSplitsAsTheSystemSplitsIt) {
  // The first word follows a rule of its own: a backslash there does not escape a quote. In later
  // words, backslashes count in pairs before a quote, and an odd one makes the quote literal:
  // a\\\"b becomes a\"b, while a\\"b c" becomes a\b c.
  const char* lines[] = {
      "zindle.exe",
      "zindle.exe   ",
      "zindle.exe a\tb  c ",
      R"("C:\Program Files\z\zindle.exe" --version)",
      R"(C:\z\zindle.exe" x)",
      R"("C:\a b\"zindle.exe x)",
      R"(z "a b" "" c"d e"f)",
      R"(z "unterminated  two)",
      R"(z C:\dir\ a\\b)",
      R"(z a\"b a\\"b c" a\\\"b)",
      R"(z "C:\dir\\" next)",
      R"(z "a""b")",
      R"(z a""b)",
      R"(z """a b""")",
      R"(z """")",
      R"(z """""" "x""""y" \\\\"q)",
      "z \"Zoë Ørsted\" 東京",
  };
  for (const char* line : lines) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(platform::win32::Widen(line).c_str(), &n);
    ASSERT_NE(wide, nullptr) << line;
    std::vector<std::string> system;
    // The words are copied out as UTF-8 before LocalFree, which releases the pointer array and the
    // strings together as one block.
    for (int i = 0; i < n; ++i) system.push_back(platform::win32::Narrow(wide[i]));
    LocalFree(wide);
    EXPECT_EQ(util::SplitCommandLine(line), system) << line;
  }
}

TEST(WindowsSystem, PipesAndFilesAreNotConsoles) {
  // -1 is no open descriptor; both calls must still answer, with "no terminal" and a width of 0.
  EXPECT_FALSE(platform::IsTerminal(-1));
  EXPECT_EQ(platform::TerminalWidth(-1), 0);
}

TEST(WindowsSystem, RandomAndSha256FromTheSystem) {
  EXPECT_EQ(platform::SecureRandomBytes(1000).size(), 1000u);
  // Two equal draws of 32 bytes would be a chance of 1 in 2^256, so equality means the source
  // repeats itself.
  EXPECT_NE(platform::SecureRandomBytes(32), platform::SecureRandomBytes(32));
  // RFC 7636, appendix B.
  EXPECT_EQ(auth::S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auth::PKCE pair = auth::PKCEPair();
  // 43 characters are what 32 bytes take in base64url without padding: 256 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(pair.verifier.size(), 43u);
  EXPECT_EQ(pair.challenge, auth::S256Challenge(pair.verifier));
}

TEST(WindowsSystem, LocalTimeFollowsTZ) {
  zindle::testing::ScopedEnv env;
  env.Set("TZ", "UTC0");
  // 90000 seconds after the epoch is 01:00 on 2 January 1970 in UTC. EST5 lies five hours west, so
  // the same moment is 20:00 on 1 January. Changing TZ between the calls also shows that the zone
  // is not kept from the first one.
  const platform::CivilTime utc = platform::LocalTime(86400 + 3600);
  EXPECT_EQ(utc.day, 2);
  EXPECT_EQ(utc.hour, 1);
  env.Set("TZ", "EST5");
  const platform::CivilTime est = platform::LocalTime(86400 + 3600);
  EXPECT_EQ(est.day, 1);
  EXPECT_EQ(est.hour, 20);
}

TEST(WindowsSystem, BrowserIsOpenedThroughUrlDll) {
  std::vector<std::string> started;
  // The starter records the arguments in place of launching a browser. It is taken out again
  // before the check, since it refers to a local variable.
  auth::SetBrowserStarter([&](const std::vector<std::string>& argv) { started = argv; });
  auth::openBrowser("HTTPS://auth.example.com/device?code=AB-CD");
  auth::SetBrowserStarter(nullptr);
  // The scheme comes out in lower case, while the rest of the address, with the code AB-CD, keeps
  // its case.
  EXPECT_EQ(started, (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler",
                                               "https://auth.example.com/device?code=AB-CD"}));
}

TEST(WindowsSystem, ClaudeDesktopCannotBeStarted) {
  hosts::ResetAppControl();
  const Error err = ErrorFrom([] { hosts::openApp("claude-desktop"); });
  EXPECT_EQ(err.message(), "zindle cannot quit or start this app on windows");
  EXPECT_TRUE(Has<hosts::CannotQuitOrStart>(err));
  EXPECT_FALSE(hosts::insideApp("claude-desktop"));
  EXPECT_FALSE(hosts::isRunning("cursor"));
}

// Where Claude Desktop's entry goes on Windows, under a home folder whose
// name is not ASCII: the installer's %APPDATA% file (never a macOS-style
// Library folder under the home folder), or, once a Microsoft Store package
// folder exists, the file inside it, even beside an existing installer's
// file, which doctor then reports as one the app does not read.
TEST(WindowsSystem, ClaudeDesktopConfigFollowsTheStorePackage) {
  zindle::testing::IsolatedEnv iso;
  const std::string home = platform::JoinPath(iso.home(), "Zoë Ørsted");
  iso.env().Set("USERPROFILE", home);
  iso.env().Set("HOME", home);
  const std::string roaming = platform::JoinPath(home, R"(AppData\Roaming)");
  iso.env().Set("APPDATA", roaming);
  const std::string installer = platform::JoinPath(roaming, R"(Claude\claude_desktop_config.json)");
  // Neither the file nor its folder exists yet: the path is worked out from the environment alone.
  EXPECT_EQ(hosts::ResolveConfig("claude-desktop"), installer);

  platform::MakeDirs(platform::DirName(installer), 0700);
  zindle::testing::WriteFile(installer, "{}");
  const std::string package =
      platform::JoinPath(home, R"(AppData\Local\Packages\Claude_pzs8sxrjxfjjc)");
  // Just the package folder is made, not the file inside it; the folder by itself must move the
  // answer to the store path.
  platform::MakeDirs(package, 0700);
  const std::string store =
      platform::JoinPath(package, R"(LocalCache\Roaming\Claude\claude_desktop_config.json)");
  EXPECT_EQ(hosts::ResolveConfig("claude-desktop"), store);
  const std::vector<std::string> other = hosts::OtherSystemPaths("claude-desktop");
  EXPECT_NE(std::find(other.begin(), other.end(), installer), other.end());
  EXPECT_EQ(std::find(other.begin(), other.end(), store), other.end());
}

// A host's file whose read-only attribute is set is refused as the user's
// way of saying "leave it", before anything is written.
TEST(WindowsSystem, ReadOnlyHostFileIsRefused) {
  zindle::testing::TempDir tmp;
  const std::string file = platform::JoinPath(tmp.path(), "claude_desktop_config.json");
  platform::WriteFileAtomic(file, "{}");
  // The file is written first and then made read-only, so the refusal below can come from the
  // attribute and not from a missing file.
  ASSERT_TRUE(platform::Chmod(file, 0444));
  const Error err = ErrorFrom([&] { hosts::writeFile(file, "{\"mcpServers\":{}}"); });
  EXPECT_TRUE(Has<hosts::Refusal>(err)) << err.message();
  EXPECT_NE(err.message().find("read-only"), std::string::npos) << err.message();
  EXPECT_EQ(platform::ReadFileIfExists(file).value_or(""), "{}");
  // Clearing the attribute lets the same call succeed, which shows that nothing else about the
  // file caused the refusal.
  ASSERT_TRUE(platform::Chmod(file, 0644));
  hosts::writeFile(file, "{}\n");
  EXPECT_EQ(platform::ReadFileIfExists(file).value_or(""), "{}\n");
}

// A copy of this program named Claude.exe plays the app: a window that
// ends the program when it is asked to close, as taskkill without /F asks.
class StandInClaude {
 public:
  // The program is copied because tasklist and taskkill know a process by its image name. The
  // helper environment tells the copy which part to play, and the trace variable tells it where to
  // report.
  StandInClaude() {
    app_ = platform::JoinPath(tmp_.path(), "Claude.exe");
    if (!CopyFileW(platform::win32::WidePath(zindle::testing::SelfPath()).c_str(),
                   platform::win32::WidePath(app_).c_str(), FALSE)) {
      throw Error("cannot copy the test program");
    }
    trace_ = platform::JoinPath(tmp_.path(), "trace.txt");
    auto env = zindle::testing::HelperEnv("window");
    env.emplace_back("ZINDLE_TEST_TRACE", trace_);
    child_.emplace(app_, std::vector<std::string>{"Claude.exe"}, env);
  }
  platform::Child& child() { return *child_; }
  // Whether the stand-in's window exists within `limit`.
  bool WaitForWindow(std::chrono::seconds limit) {
    // Polls the trace file every 50 ms; a file that does not exist yet reads as empty. The file is
    // looked at before the deadline, so a window that came up during the last pause still counts.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (platform::ReadFileIfExists(trace_).value_or("").rfind("start", 0) != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  // Members are destroyed in reverse order, so child_ goes before the folder that holds its
  // executable; Windows does not delete the file of a running program.
  zindle::testing::TempDir tmp_;
  std::string app_;
  std::string trace_;
  std::optional<platform::Child> child_;
};

// A working tasklist, asked without a filter, lists at least its own process. A command that fails
// counts as one that lists nothing.
bool TasklistListsProcesses() {
  try {
    return hosts::command(std::chrono::seconds(10), "tasklist", {}).find("tasklist") !=
           std::string::npos;
  } catch (const Error&) {
    return false;
  }
}

TEST(WindowsSystem, ClaudeDesktopIsFoundByTasklist) {
  hosts::ResetAppControl();
  if (!TasklistListsProcesses()) {
    GTEST_SKIP() << "tasklist lists no processes here (Wine 8.0's is a stub: it prints nothing "
                    "and logs \"fixme:tasklist:wmain stub\"); blackbox.sh finds the app through "
                    "a stand-in tasklist instead";
  }
  ASSERT_FALSE(hosts::isRunning("claude-desktop")) << "a Claude.exe is running already";
  StandInClaude app;
  bool seen = false;
  // Up to 50 tries with pauses of 100 ms, about 5 seconds plus the time tasklist itself takes,
  // because a new process may not be listed at once.
  for (int i = 0; i < 50 && !seen; ++i) {
    seen = hosts::isRunning("claude-desktop");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen);
}

TEST(WindowsSystem, ClaudeDesktopIsQuitByTaskkill) {
  hosts::ResetAppControl();
  if (platform::LookPath("taskkill").empty()) GTEST_SKIP() << "taskkill is not on PATH here";
  if (RunningUnderWine() && platform::Getenv("DISPLAY").empty()) {
    GTEST_SKIP() << "Wine without a display: no window receives taskkill's close request "
                    "(blackbox.sh proves it on Xvfb)";
  }
  StandInClaude app;
  // Without this wait the close request could come before there is a window to receive it.
  ASSERT_TRUE(app.WaitForWindow(std::chrono::seconds(20)));
  hosts::quitApp("claude-desktop", std::chrono::seconds(10));
  // 0 is what RunStandInApp returns after a close request; its one-minute timer would give 1.
  EXPECT_EQ(app.child().Wait(platform::Child::Clock::now() + std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace zindle
