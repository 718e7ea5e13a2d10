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
  const std::string h = e.home();
  struct Case {
    const char* name;
    Paths paths;
  };
  const Case cases[] = {
      {"claude-code", {h + "/.claude.json"}},
      // Only the files the host reads on this system (Linux).
      {"claude-desktop", {h + "/.config/Claude/claude_desktop_config.json"}},
      {"codex", {h + "/.codex/config.toml"}},
      {"cursor", {h + "/.cursor/mcp.json"}},
      {"vscode", {h + "/.config/Code/User/mcp.json"}},
      {"gemini-cli", {h + "/.gemini/settings.json"}},
      {"antigravity", {h + "/.gemini/config/mcp_config.json"}},
      {"windsurf", {h + "/.codeium/windsurf/mcp_config.json"}},
      {"cline",
       {h + "/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
            "cline_mcp_settings.json",
        h + "/.cline/data/settings/cline_mcp_settings.json"}},
      {"kiro", {h + "/.kiro/settings/mcp.json"}},
      {"grok", {h + "/.grok/config.toml"}},
      {"continue", {h + "/.continue/mcpServers/zindle.json"}},
      {"warp", {h + "/.warp/.mcp.json"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigPaths(c.name), c.paths) << c.name;
  EXPECT_EQ(OtherSystemPaths("claude-desktop"),
            (Paths{h + "/Library/Application Support/Claude/claude_desktop_config.json",
                   h + "/AppData/Roaming/Claude/claude_desktop_config.json"}));
  EXPECT_EQ(OtherSystemPaths("windsurf"), Paths{h + "/AppData/Roaming/devin/mcp_config.json"});
  EXPECT_TRUE(OtherSystemPaths("cursor").empty());
}

TEST(RegistryTest, BaseFoldersFollowTheEnvironment) {
  HostsEnv e;
  e.env().Set("CODEX_HOME", "/srv/codex");
  EXPECT_EQ(ConfigPaths("codex"), Paths{"/srv/codex/config.toml"});
  e.env().Set("CODEX_HOME", "");
  EXPECT_EQ(ConfigPaths("codex"), Paths{e.home() + "/.codex/config.toml"});

  e.env().Set("APPDATA", "/mnt/c/Users/ana/AppData/Roaming");
  EXPECT_EQ(OtherSystemPaths("windsurf"),
            Paths{"/mnt/c/Users/ana/AppData/Roaming/devin/mcp_config.json"});

  // XDG_CONFIG_HOME counts only when absolute, for Claude Desktop as for
  // VS Code.
  e.env().Set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(ConfigPaths("vscode"), Paths{"/xdg/Code/User/mcp.json"});
  EXPECT_EQ(ConfigPaths("claude-desktop"), Paths{"/xdg/Claude/claude_desktop_config.json"});
  e.env().Set("XDG_CONFIG_HOME", "relative/conf");
  EXPECT_EQ(ConfigPaths("vscode"), Paths{e.home() + "/.config/Code/User/mcp.json"});

  e.env().Set("HOME", "/nonexistent-home-for-test");
  EXPECT_EQ(ConfigPaths("cursor"), Paths{"/nonexistent-home-for-test/.cursor/mcp.json"});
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
  // The installer's file is then one the app never reads.
  const Paths other = OtherSystemPaths("claude-desktop");
  EXPECT_NE(std::find(other.begin(), other.end(), store), other.end());
  EXPECT_NE(std::find(other.begin(), other.end(), installer), other.end());

  e.env().Set("LOCALAPPDATA", e.at("elsewhere"));
  EXPECT_EQ(ClaudeDesktopConfigs("windows"), Paths{installer});
}

TEST(RegistryTest, ResolveConfigOnlyEverAnswersAFileTheHostReadsHere) {
  HostsEnv e;
  // Nothing there: this system's file, never another system's.
  EXPECT_EQ(ResolveConfig("claude-desktop"), e.at(".config/Claude/claude_desktop_config.json"));
  // A file written at another system's place before the app ever ran
  // does not hide the file the app creates later.
  e.put("Library/Application Support/Claude/claude_desktop_config.json", "{}");
  e.put("AppData/Roaming/Claude/claude_desktop_config.json", "{}");
  e.put("AppData/Roaming/devin/mcp_config.json", "{}");
  EXPECT_EQ(ResolveConfig("claude-desktop"), e.at(".config/Claude/claude_desktop_config.json"));
  EXPECT_EQ(ResolveConfig("windsurf"), e.at(".codeium/windsurf/mcp_config.json"));
  e.put(".config/Claude/claude_desktop_config.json", "{}");
  EXPECT_EQ(ResolveConfig("claude-desktop"), e.at(".config/Claude/claude_desktop_config.json"));
  // Those stale files do not make the hosts installed.
  EXPECT_FALSE(Installed("windsurf"));

  // Cline: an existing file anywhere wins over an existing folder earlier on.
  e.mkdir(".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings");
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
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"/a//b/./c/", "/a/b/c"}, {"a/../../b", "../b"},
      {"/../a", "/a"}, {"/a/b/..", "/a"},        {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace zindle::hosts
