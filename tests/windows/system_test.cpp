#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/browser.h"
#include "auth/pkce.h"
#include "hosts/running.h"
#include "platform/buildinfo.h"
#include "platform/console.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/win32.h"
#include "support/testenv.h"
#include "windows/helper.h"

namespace zindle {
namespace {

using zindle::testing::ErrorFrom;

TEST(WindowsSystem, BuildWords) {
  EXPECT_STREQ(platform::kOS, "windows");
  EXPECT_STREQ(platform::kArch, "amd64");
}

TEST(WindowsSystem, ExecutablePathIsThisProgram) {
  const std::string self = platform::ExecutablePath();
  EXPECT_EQ(platform::BaseName(self), "zindle_windows_tests.exe");
  EXPECT_TRUE(platform::SameFile(self, *platform::RealPath(self)));
}

TEST(WindowsSystem, PipesAndFilesAreNotConsoles) {
  EXPECT_FALSE(platform::IsTerminal(-1));
  EXPECT_EQ(platform::TerminalWidth(-1), 0);
}

TEST(WindowsSystem, RandomAndSha256FromTheSystem) {
  EXPECT_EQ(platform::SecureRandomBytes(1000).size(), 1000u);
  EXPECT_NE(platform::SecureRandomBytes(32), platform::SecureRandomBytes(32));
  // RFC 7636, appendix B.
  EXPECT_EQ(auth::S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auth::PKCE pair = auth::PKCEPair();
  EXPECT_EQ(pair.verifier.size(), 43u);
  EXPECT_EQ(pair.challenge, auth::S256Challenge(pair.verifier));
}

TEST(WindowsSystem, LocalTimeFollowsTZ) {
  zindle::testing::ScopedEnv env;
  env.Set("TZ", "UTC0");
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
  auth::SetBrowserStarter([&](const std::vector<std::string>& argv) { started = argv; });
  auth::openBrowser("HTTPS://auth.example.com/device?code=AB-CD");
  auth::SetBrowserStarter(nullptr);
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

// tasklist finds a running Claude.exe and taskkill asks it to close: a copy
// of this program named Claude.exe plays the app, with a window that ends
// it when closed.
TEST(WindowsSystem, ClaudeDesktopIsFoundAndQuit) {
  hosts::ResetAppControl();
  if (platform::LookPath("tasklist").empty() || platform::LookPath("taskkill").empty()) {
    GTEST_SKIP() << "tasklist and taskkill are not on PATH here";
  }
  ASSERT_FALSE(hosts::isRunning("claude-desktop")) << "a Claude.exe is running already";
  zindle::testing::TempDir tmp;
  const std::string app = platform::JoinPath(tmp.path(), "Claude.exe");
  ASSERT_TRUE(CopyFileW(platform::win32::WidePath(zindle::testing::SelfPath()).c_str(),
                        platform::win32::WidePath(app).c_str(), FALSE));
  platform::Child standIn(app, {"Claude.exe"}, zindle::testing::HelperEnv("window"));
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    seen = hosts::isRunning("claude-desktop");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(seen);
  hosts::quitApp("claude-desktop", std::chrono::seconds(10));
  EXPECT_FALSE(hosts::isRunning("claude-desktop"));
  EXPECT_EQ(standIn.Wait(platform::Child::Clock::now() + std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace zindle
