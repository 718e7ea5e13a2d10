// `zindle upgrade` in-process, against a stand-in release list, with the
// running executable's path under test control.
#include "cli/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_testing.h"
#include "exits/error.h"
#include "hosts/hosts.h"
#include "render/render.h"
#include "support/release_standin.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

using testing::RunZindle;

// Replaces the hook that reports the executable's path and the published release list, then checks
// what the command prints and how it exits. The command compares the running version, 0.7.4 under
// RunZindle, with the newest release, and if that is newer gives the upgrade command for the
// install channel told from the path and environment. Most tests go through RunZindle, while
// channel detection and an odd build version are tested by calling detectChannel and runUpgrade
// directly. The path hook is global, so the fixture saves it and puts it back around each test.
constexpr const char* kPlainDownload = "/opt/tools/zindle";

class UpgradeTest : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so savedExecutable_ already holds the original
  // hook when RunFrom overwrites it.
  UpgradeTest() { RunFrom(kPlainDownload); }
  ~UpgradeTest() override { hosts::executablePath = savedExecutable_; }

  static void RunFrom(const std::string& path) {
    // The path is captured by value because the hook is called after RunFrom has returned, when a
    // temporary string argument would be gone.
    hosts::executablePath = [path] { return path; };
  }

  const std::function<std::string()> savedExecutable_ = hosts::executablePath;
  testing::IsolatedEnv iso_;
  testing::ReleaseListStandIn releases_;
};

TEST_F(UpgradeTest, OnTheNewestVersionSaysSoAndNothingElse) {
  // One release equal to the running 0.7.4 and one older: neither is newer, so both give the same
  // closing line, while the Latest line still shows what was published.
  for (const char* latest : {"0.7.4", "0.7.3"}) {
    releases_.Publish({latest});
    for (const auto& args :
         {std::vector<std::string>{"upgrade"}, std::vector<std::string>{"upgrade", "--check"}}) {
      SCOPED_TRACE(std::string(latest) + " " + args.back());
      const auto r = RunZindle(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, std::string("Current : 0.7.4\nLatest  : ") + latest +
                           "\n\nAlready on the latest CLI version (0.7.4).\n");
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(UpgradeTest, ANewerReleaseGetsTheChannelsCommandOrTheDownloadLine) {
  const struct {
    const char* exe;
    const char* launcher;
    std::string advice;
  } cases[] = {
      {"/opt/homebrew/Cellar/zindle/0.7.4/bin/zindle", "",
       "Installed with Homebrew. Upgrade with:\n\n    brew upgrade zindle\n"},
      {"/home/me/.local/share/uv/tools/zindle/bin/zindle", "",
       "Installed with uv. Upgrade with:\n\n    uv tool upgrade zindle\n"},
      {kPlainDownload, "npx",
       "Installed with npx. Upgrade with:\n\n    npx always runs the newest release; nothing to "
       "upgrade (pin a version with `npx zindle@<version>`).\n"},
      {kPlainDownload, "",
       "Download 0.10.0 for " + testing::OsArch() +
           " from "
           "https://github.com/TarnwickLabs/homebrew-vyr/releases/tag/cli-v0.10.0\n"},
  };
  // The order is mixed on purpose for the comparison: 0.10.0 must win over 0.9.0 by number, where
  // comparing as text would pick 0.9.0, and it is neither first nor last in the list.
  releases_.Publish({"0.9.0", "0.10.0", "0.7.4"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    RunFrom(c.exe);
    // Set on every pass, even to an empty string, so that `npx` from the third case does not carry
    // over into the fourth.
    iso_.env().Set("ZINDLE_LAUNCHER", c.launcher);
    const auto r = RunZindle({"upgrade"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Current : 0.7.4\nLatest  : 0.10.0\n\n" + c.advice);
    EXPECT_EQ(r.err, "");

    // With --check the closing text is the same for every channel; the command itself is left to a
    // plain `upgrade`.
    const auto check = RunZindle({"upgrade", "--check"});
    EXPECT_EQ(check.out,
              "Current : 0.7.4\nLatest  : 0.10.0\n\n"
              "A newer version is available. Run `zindle upgrade` to see how to install it.\n");
  }
}

// The cases also fix which sign wins. An `npx` launcher decides even when the path cannot be read,
// a Homebrew prefix beats the site-packages further along the same path, and the uv cache path
// means uvx only when UV is set. Matching is case-sensitive, so `cellar` and `NPX` both end as
// manual.
TEST_F(UpgradeTest, DetectsTheInstallChannelFromTheExecutablesPath) {
  const struct {
    const char* exe;  // empty: the system cannot tell
    const char* uv;
    const char* launcher;
    // `unknown` means the path could not be read, `manual` that it was read but matched no
    // channel; both come with an empty command.
    const char* channel;
    const char* command;
  } cases[] = {
      {"/any/where/zindle", "", "npx", "npx",
       "npx always runs the newest release; nothing to upgrade (pin a version with "
       "`npx zindle@<version>`)."},
      {"", "", "", "unknown", ""},
      {"", "", "npx", "npx",
       "npx always runs the newest release; nothing to upgrade (pin a version with "
       "`npx zindle@<version>`)."},
      {"/home/me/.cache/uv/archive-v0/abc/bin/zindle", "/usr/bin/uv", "", "uvx",
       "uvx zindle@latest"},
      {"/home/me/.cache/uv/archive-v0/abc/bin/zindle", "", "", "manual", ""},
      {"/usr/local/Cellar/zindle/0.7.4/bin/zindle", "", "", "Homebrew", "brew upgrade zindle"},
      {"/home/linuxbrew/.linuxbrew/bin/zindle", "", "", "Homebrew", "brew upgrade zindle"},
      {"/opt/homebrew/bin/zindle", "", "", "Homebrew", "brew upgrade zindle"},
      {"/usr/local/cellar/zindle/0.7.4/bin/zindle", "", "", "manual", ""},
      {"/home/me/.local/share/uv/tools/zindle/bin/zindle", "", "", "uv", "uv tool upgrade zindle"},
      {"/home/me/.local/pipx/venvs/zindle/bin/zindle", "", "", "pipx", "pipx upgrade zindle"},
      {"/usr/lib/node_modules/zindle/bin/zindle", "", "", "npm", "npm install -g zindle@latest"},
      {R"(C:\Users\me\AppData\Roaming\npm\node_modules\zindle\bin\zindle.exe)", "", "", "npm",
       "npm install -g zindle@latest"},
      {"/usr/lib/python3/site-packages/zindle/bin/zindle", "", "", "pip",
       "pip install --upgrade zindle"},
      {"/home/me/venv/bin/python3.11/zindle", "", "", "pip", "pip install --upgrade zindle"},
      {"/opt/homebrew/lib/python3.12/site-packages/zindle", "", "", "Homebrew",
       "brew upgrade zindle"},
      {"/usr/local/bin/zindle", "", "NPX", "manual", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " UV=" + c.uv + " ZINDLE_LAUNCHER=" + c.launcher);
    if (*c.exe == '\0') {
      // detectChannel has to absorb this error and still return a channel, since an escaping
      // exception would fail the test.
      hosts::executablePath = []() -> std::string { throw Error("readlink /proc/self/exe: gone"); };
    } else {
      RunFrom(c.exe);
    }
    iso_.env().Set("UV", c.uv);
    iso_.env().Set("ZINDLE_LAUNCHER", c.launcher);
    const installChannel got = detectChannel();
    EXPECT_EQ(got.name, c.channel);
    EXPECT_EQ(got.command, c.command);
  }
}

TEST_F(UpgradeTest, LinksAreResolvedBeforeTheChannelIsTold) {
  ZINDLE_SKIP_ON_WINDOWS(testing::kNoSymlinksOnWindows);
  testing::TempDir dir;
  // Only the link's target holds the Cellar directory that marks Homebrew; the link sits directly
  // in the temporary directory.
  const std::string real = dir.path() + "/Cellar/zindle/0.7.4/bin/zindle";
  std::filesystem::create_directories(std::filesystem::path(real).parent_path());
  testing::WriteFile(real, "");
  std::filesystem::create_symlink(real, dir.file("zindle"));
  RunFrom(dir.file("zindle"));
  EXPECT_EQ(detectChannel().name, "Homebrew");
}

TEST_F(UpgradeTest, AVersionThatCannotBeComparedWarnsAndStillAdvises) {
  releases_.Publish({"0.8.0"});
  RunFrom("/usr/local/Cellar/zindle/dev/bin/zindle");
  for (bool check : {false, true}) {
    testing::CapturedOutput output;
    // Called directly because the version is a parameter here, whereas runs through RunZindle
    // report 0.7.4.
    runUpgrade("dev-build", check);
    const std::string advice =
        check ? "Could not tell whether 0.8.0 is newer than this build. Run `zindle upgrade` to "
                "see how to install it.\n"
              : "Installed with Homebrew. Upgrade with:\n\n    brew upgrade zindle\n";
    // The warning goes to standard error, so standard output holds just the versions, two blank
    // lines and the advice.
    EXPECT_EQ(output.out(), "Current : dev-build\nLatest  : 0.8.0\n\n\n" + advice);
    EXPECT_EQ(output.err(), "note: could not compare \"dev-build\" with \"0.8.0\".\n");
  }
}

// Exit 4 covers a list that could not be fetched or decoded, exit 6 a list that was read but
// offers no release. The last body does hold an entry and still ends with 6.
TEST_F(UpgradeTest, FailuresEndWithTheirStatus) {
  const struct {
    int status;
    std::string body;
    int exit;
    const char* err;
  } cases[] = {
      {503, "{}", 4, "Error: could not check for releases: GitHub returned HTTP 503\n"},
      {200, "{}", 4,
       "Error: could not check for releases: decoding the release list: expected an array, got "
       "object\n"},
      {200, "[]", 6, "Error: no CLI release is published yet.\n"},
      {200, testing::ReleaseList({testing::ReleaseJSON("cli-v9.0.0", true)}), 6,
       "Error: no CLI release is published yet.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    releases_.Answer(c.status, c.body);
    const auto r = RunZindle({"upgrade"});
    EXPECT_EQ(r.status, c.exit);
    // Empty even of the Current line, so nothing is printed until the release list has been read.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(UpgradeTest, ReleaseListUnreachableIsExitFour) {
  releases::SetReleasesURL("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/r");
  const auto r = RunZindle({"upgrade"});
  EXPECT_EQ(r.status, 4);
  // rfind with position 0 is a starts-with test; the rest of the message holds a port that varies.
  EXPECT_EQ(r.err.rfind("Error: could not check for releases: Get \"http://127.0.0.1:", 0), 0u)
      << r.err;
}

TEST_F(UpgradeTest, YesIsAcceptedButNotShown) {
  releases_.Publish({"0.9.0"});
  const auto plain = RunZindle({"upgrade"});
  for (const char* flag : {"--yes", "-y"}) {
    const auto r = RunZindle({"upgrade", flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, plain.out) << flag;
  }
  const auto help = RunZindle({"upgrade", "--help"});
  // Also proves that the help text was printed, without which the two absence checks below would
  // pass on empty output.
  EXPECT_NE(help.out.find("--check"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("--yes"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("-y,"), std::string::npos) << help.out;
}

TEST_F(UpgradeTest, InJSONModeEveryLineGoesToStandardErrorAndQuietDropsOnlySuccess) {
  releases_.Publish({"0.7.4"});
  const auto json = RunZindle({"upgrade", "--output", "json"});
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err,
            "Current : 0.7.4\nLatest  : 0.7.4\n\nAlready on the latest CLI version (0.7.4).\n");
  const auto quiet = RunZindle({"upgrade", "-q"});
  // Quiet removes the closing success sentence but keeps both version lines and the blank line
  // after them.
  EXPECT_EQ(quiet.out, "Current : 0.7.4\nLatest  : 0.7.4\n\n");
}

}  // namespace
}  // namespace zindle::cli
