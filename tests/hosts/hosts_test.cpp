#include "hosts/hosts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hosts_testing.h"

namespace zindle::hosts {
namespace {

using testing::HostsEnv;
using Paths = std::vector<std::string>;

TEST(RegistryTest, NamesInTableOrder) {
  EXPECT_EQ(Names(), (Paths{"claude-code",  "claude-desktop",
                            "codex",        "cursor",
                            "vscode",       "gemini-cli",
                            "antigravity",  "windsurf",
                            "cline",        "kiro",
                            "grok",         "continue",
                            "warp",         "copilot-cli",
                            "opencode",     "qwen-code",
                            "zed",          "vscode-insiders",
                            "kilo",         "auggie",
                            "crush",        "droid",
                            "visual-studio"}));
  EXPECT_TRUE(IsKnown("cursor"));
  EXPECT_FALSE(IsKnown("Cursor"));  // exact match
  EXPECT_FALSE(IsKnown("all"));
  EXPECT_TRUE(ConfigPaths("nope").empty());
  EXPECT_EQ(ResolveConfig("nope"), "");
  EXPECT_FALSE(Installed("nope"));
  EXPECT_TRUE(RewritesWhileRunning("claude-desktop"));
  EXPECT_FALSE(RewritesWhileRunning("claude-code"));
}

TEST(RegistryTest, ConfigPathsOfEveryHost) {
  HostsEnv e;
  const bool windows = testing::OnWindows();
  // VS Code keeps its user folder in the roaming application data on
  // Windows, in the configuration folder elsewhere.
  const std::string code = windows ? "AppData/Roaming/Code/User" : ".config/Code/User";
  struct Case {
    const char* name;
    Paths paths;
  };
  const Case cases[] = {
      {"claude-code", {e.at(".claude.json")}},
      // Only the files the host reads on this system.
      {"claude-desktop",
       {e.at(windows ? "AppData/Roaming/Claude/claude_desktop_config.json"
                     : ".config/Claude/claude_desktop_config.json")}},
      {"codex", {e.at(".codex/config.toml")}},
      {"cursor", {e.at(".cursor/mcp.json")}},
      {"vscode", {e.at(code + "/mcp.json")}},
      {"gemini-cli", {e.at(".gemini/settings.json")}},
      {"antigravity", {e.at(".gemini/config/mcp_config.json")}},
      {"windsurf", windows ? Paths{e.at("AppData/Roaming/devin/mcp_config.json"),
                                   e.at(".codeium/windsurf/mcp_config.json")}
                           : Paths{e.at(".codeium/windsurf/mcp_config.json")}},
      {"cline",
       {e.at(code + "/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json"),
        e.at(".cline/data/settings/cline_mcp_settings.json")}},
      {"kiro", {e.at(".kiro/settings/mcp.json")}},
      {"grok", {e.at(".grok/config.toml")}},
      {"continue", {e.at(".continue/mcpServers/zindle.json")}},
      {"warp", {e.at(".warp/.mcp.json")}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigPaths(c.name), c.paths) << c.name;
  const std::string macOS = e.at("Library/Application Support/Claude/claude_desktop_config.json");
  if (windows) {
    EXPECT_EQ(OtherSystemPaths("claude-desktop"),
              (Paths{macOS, e.at(".config/Claude/claude_desktop_config.json")}));
    EXPECT_TRUE(OtherSystemPaths("windsurf").empty());
  } else {
    EXPECT_EQ(OtherSystemPaths("claude-desktop"),
              (Paths{macOS, e.at("AppData/Roaming/Claude/claude_desktop_config.json")}));
    EXPECT_EQ(OtherSystemPaths("windsurf"), Paths{e.at("AppData/Roaming/devin/mcp_config.json")});
  }
  EXPECT_TRUE(OtherSystemPaths("cursor").empty());
}

TEST(RegistryTest, BaseFoldersFollowTheEnvironment) {
  HostsEnv e;
  const bool windows = testing::OnWindows();
  // An absolute folder of this system.
  auto abs = [&](const char* posix, const char* win) { return std::string(windows ? win : posix); };
  const std::string codex = abs("/srv/codex", "D:\\srv\\codex");
  e.env().Set("CODEX_HOME", codex);
  EXPECT_EQ(ConfigPaths("codex"), Paths{testing::Native(codex, "config.toml")});
  e.env().Set("CODEX_HOME", "");
  EXPECT_EQ(ConfigPaths("codex"), Paths{e.at(".codex/config.toml")});

  const std::string appData =
      abs("/mnt/c/Users/ana/AppData/Roaming", "D:\\Users\\ana\\AppData\\Roaming");
  e.env().Set("APPDATA", appData);
  EXPECT_EQ(windows ? ConfigPaths("windsurf").front() : OtherSystemPaths("windsurf").front(),
            testing::Native(appData, "devin/mcp_config.json"));
  if (windows) {
    EXPECT_EQ(ConfigPaths("vscode"), Paths{testing::Native(appData, "Code/User/mcp.json")});
    EXPECT_EQ(ConfigPaths("claude-desktop"),
              Paths{testing::Native(appData, "Claude/claude_desktop_config.json")});
  }

  // XDG_CONFIG_HOME counts only when absolute, for Claude Desktop as for
  // VS Code on Linux, and for the hosts that follow the XDG layout on every
  // system.
  const std::string xdg = abs("/xdg", "D:\\xdg");
  e.env().Set("XDG_CONFIG_HOME", xdg);
  EXPECT_EQ(ConfigPaths("opencode").front(), testing::Native(xdg, "opencode/opencode.json"));
  if (!windows) {
    EXPECT_EQ(ConfigPaths("vscode"), Paths{"/xdg/Code/User/mcp.json"});
    EXPECT_EQ(ConfigPaths("claude-desktop"), Paths{"/xdg/Claude/claude_desktop_config.json"});
  }
  e.env().Set("XDG_CONFIG_HOME", "relative/conf");
  EXPECT_EQ(ConfigPaths("opencode").front(), e.at(".config/opencode/opencode.json"));
  if (!windows) {
    EXPECT_EQ(ConfigPaths("vscode"), Paths{e.at(".config/Code/User/mcp.json")});
  }

  const std::string elsewhere = abs("/nonexistent-home-for-test", "D:\\nonexistent-home-for-test");
  e.env().Set("HOME", elsewhere);
  e.env().Set("USERPROFILE", elsewhere);
  EXPECT_EQ(ConfigPaths("cursor"), Paths{testing::Native(elsewhere, ".cursor/mcp.json")});
}

// Claude Desktop on Windows, whatever system runs the test: the file of a
// Microsoft Store package when one is there, else the installer's; never
// the macOS place under the home folder.
TEST(RegistryTest, ClaudeDesktopOnWindowsPrefersTheStorePackage) {
  HostsEnv e;
  e.env().Set("APPDATA", e.at("AppData/Roaming"));
  const std::string installer = e.at("AppData/Roaming/Claude/claude_desktop_config.json");
  const std::string store = e.at(
      "AppData/Local/Packages/Claude_pzs8sxrjxfjjc/LocalCache/Roaming/Claude/"
      "claude_desktop_config.json");
  EXPECT_EQ(ClaudeDesktopConfigs("windows"), Paths{installer});

  // Other packages, and a file that only looks like Claude's, change nothing.
  e.mkdir("AppData/Local/Packages/Microsoft.WindowsTerminal_8wekyb3d8bbwe");
  e.put("AppData/Local/Packages/Claude_file");
  e.put("AppData/Roaming/Claude/claude_desktop_config.json", "{}");
  EXPECT_EQ(ClaudeDesktopConfigs("windows"), Paths{installer});

  e.mkdir("AppData/Local/Packages/Claude_pzs8sxrjxfjjc");
  EXPECT_EQ(ClaudeDesktopConfigs("windows"), Paths{store});
  // The installer's file is then one the app never reads; on Windows the
  // Store file is the one it does.
  const Paths other = OtherSystemPaths("claude-desktop");
  EXPECT_EQ(std::find(other.begin(), other.end(), store) != other.end(), !testing::OnWindows());
  EXPECT_NE(std::find(other.begin(), other.end(), installer), other.end());
  if (testing::OnWindows()) {
    EXPECT_EQ(ConfigPaths("claude-desktop"), Paths{store});
    EXPECT_EQ(ResolveConfig("claude-desktop"), store);
  }

  e.env().Set("LOCALAPPDATA", e.at("elsewhere"));
  EXPECT_EQ(ClaudeDesktopConfigs("windows"), Paths{installer});
}

TEST(RegistryTest, ResolveConfigOnlyEverAnswersAFileTheHostReadsHere) {
  HostsEnv e;
  const bool windows = testing::OnWindows();
  const std::string linuxFile = ".config/Claude/claude_desktop_config.json";
  const std::string installer = "AppData/Roaming/Claude/claude_desktop_config.json";
  const std::string here = windows ? installer : linuxFile;
  // Nothing there: this system's file, never another system's.
  EXPECT_EQ(ResolveConfig("claude-desktop"), e.at(here));
  // A file written at another system's place before the app ever ran
  // does not hide the file the app creates later.
  e.put("Library/Application Support/Claude/claude_desktop_config.json", "{}");
  e.put(windows ? linuxFile : installer, "{}");
  EXPECT_EQ(ResolveConfig("claude-desktop"), e.at(here));
  if (!windows) {
    // Windsurf's roaming file is read only on Windows.
    e.put("AppData/Roaming/devin/mcp_config.json", "{}");
    EXPECT_EQ(ResolveConfig("windsurf"), e.at(".codeium/windsurf/mcp_config.json"));
  }
  e.put(here, "{}");
  EXPECT_EQ(ResolveConfig("claude-desktop"), e.at(here));
  // Those stale files do not make the hosts installed.
  EXPECT_FALSE(Installed("windsurf"));
  EXPECT_FALSE(Installed("claude-desktop"));

  // Cline: an existing file anywhere wins over an existing folder earlier on.
  e.mkdir(std::string(windows ? "AppData/Roaming" : ".config") +
          "/Code/User/globalStorage/saoudrizwan.claude-dev/settings");
  e.put(".cline/data/settings/cline_mcp_settings.json", "{}");
  EXPECT_EQ(ResolveConfig("cline"), e.at(".cline/data/settings/cline_mcp_settings.json"));
}

TEST(RegistryTest, DetectionIgnoresFoldersHoldingOnlyConfigFiles) {
  HostsEnv e;
  EXPECT_FALSE(Installed("cursor"));
  e.put(".cursor/mcp.json", "{}");
  EXPECT_FALSE(Installed("cursor"));
  e.put(".cursor/extensions.json", "[]");
  EXPECT_TRUE(Installed("cursor"));

  // Gemini CLI's folder holds Antigravity's file: neither counts until
  // something else appears, and then both do.
  e.put(".gemini/settings.json", "{}");
  e.put(".gemini/config/mcp_config.json", "{}");
  EXPECT_FALSE(Installed("gemini-cli"));
  EXPECT_FALSE(Installed("antigravity"));
  e.put(".gemini/config/state.json", "{}");
  EXPECT_TRUE(Installed("gemini-cli"));
  EXPECT_TRUE(Installed("antigravity"));
}

TEST(RegistryTest, AnEmptyFolderCountsButOneLeadingOnlyToConfigFilesDoesNot) {
  HostsEnv e;
  e.put(".continue/mcpServers/zindle.json", "{}");
  EXPECT_FALSE(Installed("continue"));
  e.mkdir(".continue/sessions");
  EXPECT_TRUE(Installed("continue"));

  e.mkdir(".cursor/empty");
  EXPECT_TRUE(Installed("cursor"));

  // Claude Code is known by ~/.claude, not by ~/.claude.json.
  e.put(".claude.json", "{}");
  EXPECT_FALSE(Installed("claude-code"));
  e.mkdir(".claude");
  EXPECT_FALSE(Installed("claude-code"));  // an empty app folder lists nothing
  e.put(".claude/settings.json", "{}");
  EXPECT_TRUE(Installed("claude-code"));
}

TEST(RegistryTest, LaunchForBareNpxAndUvx) {
  HostsEnv e;
  const auto saved = executablePath;
  executablePath = [] { return std::string("/home/ana/.cache/uv/archive-v0/abc/bin/zindle"); };
  struct Case {
    const char* launcher;
    const char* uv;
    const char* env;
    const char* command;
    Paths args;
  };
  const Case cases[] = {
      {nullptr, nullptr, "prod", "zindle", {"--env", "prod", "mcp", "serve"}},
      {"npx", nullptr, "prod", "npx", {"-y", "zindle", "--env", "prod", "mcp", "serve"}},
      {"NPX", nullptr, "prod", "zindle", {"--env", "prod", "mcp", "serve"}},
      {nullptr, "/usr/bin/uv", "india", "uvx", {"zindle", "--env", "india", "mcp", "serve"}},
      {"npx", "/usr/bin/uv", "india", "npx", {"-y", "zindle", "--env", "india", "mcp", "serve"}},
      {nullptr, "", "local", "zindle", {"--env", "local", "mcp", "serve"}},
  };
  for (const Case& c : cases) {
    if (c.launcher != nullptr) {
      e.env().Set("ZINDLE_LAUNCHER", c.launcher);
    } else {
      e.env().Unset("ZINDLE_LAUNCHER");
    }
    if (c.uv != nullptr) {
      e.env().Set("UV", c.uv);
    } else {
      e.env().Unset("UV");
    }
    const Launch l = LaunchFor(c.env);
    EXPECT_EQ(l.command, c.command) << c.env;
    EXPECT_EQ(l.args, c.args) << c.env;
  }

  // Outside a uv archive, or when the executable cannot be found, no uvx.
  e.env().Unset("ZINDLE_LAUNCHER");
  e.env().Set("UV", "/usr/bin/uv");
  executablePath = [] { return std::string("/usr/local/bin/zindle"); };
  EXPECT_EQ(LaunchFor("prod").command, "zindle");
  executablePath = []() -> std::string { throw Error("no /proc"); };
  EXPECT_EQ(LaunchFor("prod").command, "zindle");
  executablePath = saved;
}

TEST(RegistryTest, InvalidNamesTheFileAndJoinsTheRefusalFamily) {
  const Error err = invalid("/h/.cursor/mcp.json", "is not valid JSON");
  EXPECT_EQ(err.message(),
            "/h/.cursor/mcp.json is not valid JSON: refusing to change it — fix it first");
  EXPECT_TRUE(Has<Refusal>(err));
}

TEST(RegistryTest, CleanPath) {
  struct Case {
    const char* in;
    const char* posix;
    const char* windows;  // "/" and "\\" both separate; a drive or share stays
  };
  const Case cases[] = {
      {"", ".", "."},
      {"/a//b/./c/", "/a/b/c", "\\a\\b\\c"},
      {"a/../../b", "../b", "..\\b"},
      {"/../a", "/a", "\\a"},
      {"/a/b/..", "/a", "\\a"},
      {"./", ".", "."},
      {"C:\\Users\\ana/.cursor\\..\\.kiro\\", "C:\\Users\\ana/.cursor\\..\\.kiro\\",
       "C:\\Users\\ana\\.kiro"},
      {"C:/Users//ana/./AppData", "C:/Users/ana/AppData", "C:\\Users\\ana\\AppData"},
      {"C:\\..\\x", "C:\\..\\x", "C:\\x"},
      {"\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in), testing::OnWindows() ? c.windows : c.posix) << c.in;
  }
}

}  // namespace
}  // namespace zindle::hosts
