// The command-line hosts, editors and IDEs that follow the thirteen first
// ones in the table: where each keeps its file, how it is found installed,
// and the entry shape its reader expects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hosts/entries.h"
#include "hosts/hosts.h"
#include "hosts_testing.h"
#include "platform/fs.h"

namespace zindle::hosts {
namespace {

using testing::ErrorFrom;
using testing::HostsEnv;
using testing::ReadFile;
using Paths = std::vector<std::string>;

// The launch arguments most tests here write. Their text is repeated inside the expected JSON of
// the entry-shape table, and checks that ask for entries of "prod" depend on the value after
// --env, so a change here must be made there too.
const std::vector<std::string> kArgs = {"--env", "prod", "mcp", "serve"};

// Runs in three stages on one environment: the defaults under the home folder, then the variables
// set, then single variables changed again. The stages cannot be reordered, because what is set
// stays set: the defaults only hold before the first Set call, and the last checks on crush count
// on XDG_CONFIG_HOME still being there.
TEST(NewHostsTest, ConfigPathsAndTheVariablesThatMoveThem) {
  HostsEnv e;
  const bool windows = testing::OnWindows();
  // A path under the home folder that differs between Windows and the
  // other systems.
  auto at = [&](const char* posix, const char* win) { return e.at(windows ? win : posix); };
  // The paths are compared as a whole list, so their order counts as well as their number. The key
  // is the JSON member that holds the servers in that host's file.
  struct Case {
    const char* name;
    Paths paths;
    const char* key;
  };
  // For the hosts with two names the first is the one used when neither file exists: .json for
  // opencode, .jsonc for kilo.
  const Case cases[] = {
      {"copilot-cli", {e.at(".copilot/mcp-config.json")}, "mcpServers"},
      // Both names are read; the one that exists is edited. The XDG layout
      // holds on Windows too, under the profile folder.
      {"opencode",
       {e.at(".config/opencode/opencode.json"), e.at(".config/opencode/opencode.jsonc")},
       "mcp"},
      {"qwen-code", {e.at(".qwen/settings.json")}, "mcpServers"},
      {"zed",
       {at(".config/zed/settings.json", "AppData/Roaming/Zed/settings.json")},
       "context_servers"},
      {"vscode-insiders",
       {at(".config/Code - Insiders/User/mcp.json",
           "AppData/Roaming/Code - Insiders/User/mcp.json")},
       "servers"},
      {"kilo", {e.at(".config/kilo/kilo.jsonc"), e.at(".config/kilo/kilo.json")}, "mcp"},
      {"auggie", {e.at(".augment/settings.json")}, "mcpServers"},
      {"crush", {at(".config/crush/crush.json", "AppData/Local/crush/crush.json")}, "mcp"},
      {"droid", {e.at(".factory/mcp.json")}, "mcpServers"},
      // Windows only: the profile folder's .mcp.json; no file elsewhere.
      {"visual-studio", windows ? Paths{e.at(".mcp.json")} : Paths{}, "servers"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigPaths(c.name), c.paths) << c.name;
    // Fatal on purpose: the next line dereferences the result, so a name absent from the table
    // must end the test here.
    ASSERT_NE(lookup(c.name), nullptr);
    EXPECT_EQ(lookup(c.name)->serversKey, c.key) << c.name;
  }
  // The other systems' places are only looked at, never written.
  EXPECT_EQ(OtherSystemPaths("zed"),
            Paths{at("AppData/Roaming/Zed/settings.json", ".config/zed/settings.json")});
  // The arguments of the helper are swapped in these two checks. On Linux it therefore yields
  // AppData/Local/crush/crush.json, and on Windows the .config path, which is the place the
  // running system does not use.
  EXPECT_EQ(OtherSystemPaths("crush"),
            Paths{at("AppData/Local/crush/crush.json", ".config/crush/crush.json")});

  // Absolute folders of this system.
  const std::string srv = windows ? "D:\\srv" : "/srv";
  const std::string xdg = windows ? "D:\\xdg" : "/xdg";
  using testing::Native;
  // COPILOT_HOME and QWEN_HOME stand for the host's own folder, not for the home folder above it:
  // with /srv/copilot the file is /srv/copilot/mcp-config.json, with no .copilot part in between.
  e.env().Set("COPILOT_HOME", Native(srv, "copilot"));
  e.env().Set("QWEN_HOME", Native(srv, "qwen"));
  e.env().Set("CRUSH_GLOBAL_CONFIG", Native(srv, "crush"));
  // Set while CRUSH_GLOBAL_CONFIG also has a value, so the crush check below shows that the host's
  // own variable wins over the XDG one.
  e.env().Set("XDG_CONFIG_HOME", xdg);
  EXPECT_EQ(ConfigPaths("copilot-cli"), Paths{Native(srv, "copilot/mcp-config.json")});
  EXPECT_EQ(ConfigPaths("qwen-code"), Paths{Native(srv, "qwen/settings.json")});
  EXPECT_EQ(ConfigPaths("crush"), Paths{Native(srv, "crush/crush.json")});
  // On Windows zed and vscode-insiders stay under AppData/Roaming even with XDG_CONFIG_HOME set,
  // while opencode follows the variable on both kinds of system.
  EXPECT_EQ(ConfigPaths("zed"), Paths{windows ? e.at("AppData/Roaming/Zed/settings.json")
                                              : Native(xdg, "zed/settings.json")});
  EXPECT_EQ(ConfigPaths("opencode"),
            (Paths{Native(xdg, "opencode/opencode.json"), Native(xdg, "opencode/opencode.jsonc")}));
  EXPECT_EQ(ConfigPaths("vscode-insiders"),
            Paths{windows ? e.at("AppData/Roaming/Code - Insiders/User/mcp.json")
                          : Native(xdg, "Code - Insiders/User/mcp.json")});
  e.env().Set("CRUSH_GLOBAL_CONFIG", "");
  EXPECT_EQ(ConfigPaths("crush"), Paths{windows ? e.at("AppData/Local/crush/crush.json")
                                                : Native(xdg, "crush/crush.json")});
  // No shell expands the tilde when the variable is set this way, so the path code has to put the
  // home folder in its place itself.
  e.env().Set("QWEN_HOME", "~/conf/qwen");
  EXPECT_EQ(ConfigPaths("qwen-code"),
            Paths{platform::JoinPath(platform::JoinPath(e.home(), "conf/qwen"), "settings.json")});
}

// Goes from no file to one file per host. Each file put in place is the host's second choice, so
// the result can only change because the file exists, not because of its rank in the list.
TEST(NewHostsTest, TheFileThatExistsIsTheOneEdited) {
  HostsEnv e;
  // Nothing there: opencode's plain name, Kilo's name for JSON with
  // comments, as each host creates them.
  EXPECT_EQ(ResolveConfig("opencode"), e.at(".config/opencode/opencode.json"));
  EXPECT_EQ(ResolveConfig("kilo"), e.at(".config/kilo/kilo.jsonc"));
  // Turns the answer from .json to .jsonc for opencode; the next line does the reverse for kilo.
  e.put(".config/opencode/opencode.jsonc", "{}");
  e.put(".config/kilo/kilo.json", "{}");
  EXPECT_EQ(ResolveConfig("opencode"), e.at(".config/opencode/opencode.jsonc"));
  EXPECT_EQ(ResolveConfig("kilo"), e.at(".config/kilo/kilo.json"));
}

// Checks the two proofs of installation apart: first folders with no host program on PATH, then
// one program at a time. The files put in place during the first half stay for the second and are
// part of its expected results.
TEST(NewHostsTest, InstalledByItsOwnFolderOrItsProgramOnThePath) {
  HostsEnv e;
  // Starts with no host programs on PATH, so the folder checks that follow stand on their own.
  e.programsOnPath({});
  const char* const hosts[] = {"copilot-cli", "opencode", "qwen-code", "zed",   "vscode-insiders",
                               "kilo",        "auggie",   "crush",     "droid", "visual-studio"};
  for (const char* name : hosts) EXPECT_FALSE(Installed(name)) << name;

  // A folder holding only the file this program writes proves nothing;
  // anything else in it does.
  e.put(".factory/mcp.json", "{}");
  EXPECT_FALSE(Installed("droid"));
  // A second file beside mcp.json is what turns the answer. It is not removed, so droid counts as
  // installed for the rest of the test.
  e.put(".factory/settings.json", "{}");
  EXPECT_TRUE(Installed("droid"));

  // Pairs a program name with the one host it proves. The two often differ: zeditor stands for zed
  // and qwen for qwen-code.
  struct Case {
    const char* program;
    const char* host;
  };
  const Case cases[] = {
      {"copilot", "copilot-cli"},
      {"opencode", "opencode"},
      {"qwen", "qwen-code"},
      {"zeditor", "zed"},
      {"code-insiders", "vscode-insiders"},
      {"kilocode", "kilo"},
      {"auggie", "auggie"},
      {"crush", "crush"},
  };
  for (const Case& c : cases) {
    // Each call has to replace the list of the round before. If programs added up, hosts of
    // earlier rounds would still be found and the comparison below would fail.
    e.programsOnPath({c.program});
    for (const char* name : hosts) {
      // In every round two hosts are expected at most: the one whose program is on PATH, and droid
      // because of its settings.json from above.
      const bool expected = std::string(name) == c.host || std::string(name) == "droid";
      EXPECT_EQ(Installed(name), expected) << c.program << " " << name;
    }
  }
  // Visual Studio is never installed outside Windows.
  e.programsOnPath({"devenv"});
  // The check has no condition on the system, so devenv on PATH must not be enough on Windows
  // either.
  EXPECT_FALSE(Installed("visual-studio"));
}

// Each host gets the entry its own reader takes; the first thirteen keep
// theirs.
TEST(NewHostsTest, EachHostGetsTheEntryShapeItsReaderTakes) {
  // The entry is the compact text of the JSON object. It is compared as a string, so the order of
  // the members matters and not just their values.
  struct Case {
    const char* host;
    const char* key;
    const char* entry;
  };
  // The shapes differ in four ways: the type is "stdio", "local" or absent; the command is a
  // string with separate args or one array holding both; an empty env is present or left out; and
  // copilot-cli alone gets a tools list.
  const Case cases[] = {
      {"claude-code", "mcpServers",
       R"({"command":"zindle","args":["--env","prod","mcp","serve"],"env":{}})"},
      {"vscode", "servers",
       R"({"type":"stdio","command":"zindle","args":["--env","prod","mcp","serve"]})"},
      {"copilot-cli", "mcpServers",
       R"({"type":"local","command":"zindle","args":["--env","prod","mcp","serve"],"env":{},"tools":["*"]})"},
      {"opencode", "mcp",
       R"({"type":"local","command":["zindle","--env","prod","mcp","serve"],"enabled":true})"},
      {"qwen-code", "mcpServers",
       R"({"command":"zindle","args":["--env","prod","mcp","serve"],"env":{}})"},
      {"zed", "context_servers",
       R"({"command":"zindle","args":["--env","prod","mcp","serve"],"env":{}})"},
      {"vscode-insiders", "servers",
       R"({"type":"stdio","command":"zindle","args":["--env","prod","mcp","serve"]})"},
      {"kilo", "mcp",
       R"({"type":"local","command":["zindle","--env","prod","mcp","serve"],"enabled":true})"},
      {"auggie", "mcpServers",
       R"({"command":"zindle","args":["--env","prod","mcp","serve"],"env":{}})"},
      {"crush", "mcp",
       R"({"type":"stdio","command":"zindle","args":["--env","prod","mcp","serve"],"env":{}})"},
      {"droid", "mcpServers",
       R"({"type":"stdio","command":"zindle","args":["--env","prod","mcp","serve"],"env":{}})"},
      {"visual-studio", "servers",
       R"({"type":"stdio","command":"zindle","args":["--env","prod","mcp","serve"]})"},
  };
  // One environment serves all rows, since each host writes to its own file under shapes/ and no
  // document holds entries of two hosts.
  HostsEnv e;
  for (const Case& c : cases) {
    const std::string path = e.at(std::string("shapes/") + c.host + ".json");
    WriteEntry(c.host, path, "zindle", "zindle", kArgs);
    // The ordered form keeps the members as they stand in the file. The plain nlohmann::json type
    // would sort them by name, and the comparison could no longer see the written order.
    const auto doc = nlohmann::ordered_json::parse(ReadFile(path));
    // A new file must hold nothing but the servers object, with no extra top-level members.
    ASSERT_EQ(doc.size(), 1u) << c.host;
    EXPECT_EQ(doc.at(c.key).at("zindle").dump(), c.entry) << c.host;
  }
}

// opencode's array command written in the fixed layout, and read back as
// this program's entry for every launcher.
TEST(NewHostsTest, TheArrayCommandIsWrittenAndKnownAgain) {
  // Follows one entry through its whole life: written to a new file, compared byte for byte,
  // recognised, then removed.
  HostsEnv e;
  const std::string path = e.at(".config/opencode/opencode.json");
  // The launcher and its arguments end up in one array: "npx" becomes the first element and "-y"
  // the second, with no args member.
  WriteEntry("opencode", path, "zindle", "npx", {"-y", "zindle", "--env", "india", "mcp", "serve"});
  EXPECT_EQ(ReadFile(path),
            "{\n  \"mcp\": {\n    \"zindle\": {\n      \"type\": \"local\",\n      \"command\": [\n"
            "        \"npx\",\n        \"-y\",\n        \"zindle\",\n        \"--env\",\n"
            "        \"india\",\n        \"mcp\",\n        \"serve\"\n      ],\n"
            "      \"enabled\": true\n    }\n  }\n}\n");
  // The parts are recovered from the array: the launcher is its first element, npx, and the
  // environment is the value after --env, india.
  const auto ours = OurEntries("opencode", path);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].name, "zindle");
  EXPECT_EQ(ours[0].env, "india");
  EXPECT_EQ(ours[0].launcher, "npx");
  EXPECT_EQ(OurEntryNames("opencode", path, "india"), Paths{"zindle"});

  // The entry was the only content of the file, so removing it takes the file away too instead of
  // leaving an empty object behind.
  RemoveEntries("opencode", path, {"zindle"});
  EXPECT_FALSE(testing::Exists(path));
}

// A mix of entries that look alike, of which three must be recognised. An entry wrongly taken as
// ours could be changed or removed although the user wrote it.
TEST(NewHostsTest, OnlyWholeCommandLinesOfTheBridgeAreOurs) {
  HostsEnv e;
  // An array command must hold the whole command line: "with-args" splits it over two members, and
  // "not-text" has the number 1 where the environment name belongs. Being disabled does not
  // matter, so "b" counts, and "c" shows that the form with a string command and args is also
  // known in opencode's file.
  e.put("oc.json", R"({"mcp":{
    "a": {"type": "local", "command": ["zindle", "--env", "prod", "mcp", "serve"]},
    "b": {"type": "local", "command": ["uvx", "zindle", "--env", "local", "mcp", "serve"], "enabled": false},
    "with-args": {"type": "local", "command": ["zindle"], "args": ["--env", "prod", "mcp", "serve"]},
    "not-text": {"type": "local", "command": ["zindle", "--env", 1, "mcp", "serve"]},
    "empty": {"type": "local", "command": []},
    "other": {"type": "remote", "url": "https://example.com/mcp"},
    "c": {"type": "stdio", "command": "zindle", "args": ["--env", "india", "mcp", "serve"], "env": {}}}})");
  std::vector<std::string> got;
  // Each result is folded into one string, name/env/launcher, so that a single comparison covers
  // all three parts: "b" gives b/local/uvx.
  for (const auto& o : OurEntries("opencode", e.at("oc.json"))) {
    got.push_back(o.name + "/" + o.env + "/" + o.launcher);
  }
  EXPECT_EQ(got, (Paths{"a/prod/zindle", "b/local/uvx", "c/india/zindle"}));
}

// An empty path stands for "no file here". Changing operations must report it with advice, while
// reading operations treat it as a host without servers.
TEST(NewHostsTest, AHostWithNoFileOnThisSystem) {
  ZINDLE_SKIP_ON_WINDOWS(
      "Visual Studio reads %USERPROFILE%\\.mcp.json on Windows, so it has a file there "
      "(ConfigPathsAndTheVariablesThatMoveThem checks it)");
  HostsEnv e;
  EXPECT_EQ(ResolveConfig("visual-studio"), "");
  EXPECT_EQ(ErrorFrom([] { WriteEntry("visual-studio", "", "zindle", "zindle", kArgs); }).message(),
            "visual-studio reads no config file on this system; name a file with --config");
  EXPECT_EQ(ErrorFrom([] { RemoveEntries("visual-studio", "", {"zindle"}); }).message(),
            "visual-studio reads no config file on this system; name a file with --config");
  EXPECT_TRUE(ServerNames("visual-studio", "").empty());
  EXPECT_TRUE(OurEntries("visual-studio", "").empty());
  // A missing file is not an unreadable one: exists is false while readable stays true, so a
  // caller must look at both.
  const HostInventory inv = Inventory("visual-studio");
  EXPECT_FALSE(inv.installed);
  EXPECT_EQ(inv.file, "");
  EXPECT_FALSE(inv.exists);
  EXPECT_TRUE(inv.readable);
}

// The note depends on both the host and the launcher. An empty string means there is nothing to
// tell.
TEST(NewHostsTest, WhatTheUserIsToldAfterTheEntryIsWritten) {
  const Launch bare = LaunchFor("prod");
  EXPECT_EQ(InstallNote("visual-studio", bare),
            "Visual Studio adds a new server with its tools turned off: enable zindle's tools in "
            "the Copilot Chat tool list");
  // Said only where it applies: .cmd launchers on Windows, the Dock's PATH
  // on macOS.
  EXPECT_EQ(InstallNote("copilot-cli", Launch{"npx", {"-y", "zindle"}}),
            testing::OnWindows()
                ? "GitHub Copilot CLI cannot start npx (a .cmd file) on recent Windows releases: "
                  "install zindle so that `zindle` is on PATH and run `zindle mcp install --host "
                  "copilot-cli` again without ZINDLE_LAUNCHER=npx"
                : "");
  EXPECT_EQ(InstallNote("copilot-cli", bare), "");
  EXPECT_EQ(InstallNote("zed", bare), "");
  EXPECT_EQ(InstallNote("cursor", bare), "");
  // A name that is in no table gives an empty note rather than an error.
  EXPECT_EQ(InstallNote("nope", bare), "");
}

// The files as these hosts write them: comments (Zed's own header above
// the object) and trailing commas. The entry goes in, every comment stays,
// and the removal gives the file back as it was.
TEST(NewHostsTest, CommentCarryingFilesOfHostsThatAllowThem) {
  // The fixture is copied to the host's usual place, so ResolveConfig has to find it without being
  // told the path.
  struct Case {
    const char* host;
    const char* file;
    const char* fixture;
    const char* other;  // a server the user had, which stays
  };
  const Case cases[] = {
      {"zed",
       testing::OnWindows() ? "AppData/Roaming/Zed/settings.json" : ".config/zed/settings.json",
       "comments/zed-settings.json", "postgres"},
      {"opencode", ".config/opencode/opencode.jsonc", "comments/opencode.jsonc", "docs"},
      {"kilo", ".config/kilo/kilo.jsonc", "comments/kilo.jsonc", "docs"},
      {"qwen-code", ".qwen/settings.json", "comments/qwen-settings.json", "filesystem"},
  };
  // A fresh environment for each row keeps the file of one host out of the next one's checks.
  for (const Case& c : cases) {
    HostsEnv e;
    const std::string before = testing::Fixture(c.fixture);
    e.put(c.file, before);
    ASSERT_TRUE(lookup(c.host)->commentsAllowed) << c.host;
    const std::string path = ResolveConfig(c.host);
    ASSERT_EQ(path, e.at(c.file));
    WriteEntry(c.host, path, "zindle", "zindle", kArgs);
    const std::string after = ReadFile(path);
    // Walks over the comments of the original text. Each piece runs from "//" up to the line feed,
    // and the search resumes there, so a second "//" on the same line belongs to the first piece.
    // Without a final line feed, from becomes npos: substr takes the rest and the next find ends
    // the loop. A "//" inside a string, as in a URL, is checked the same way.
    std::size_t from = 0;
    for (std::size_t at = before.find("//"); at != std::string::npos;
         at = before.find("//", from)) {
      from = before.find('\n', at);
      const std::string comment = before.substr(at, from - at);
      EXPECT_NE(after.find(comment), std::string::npos) << c.host << ": " << comment;
    }
    EXPECT_EQ(OurEntryNames(c.host, path, "prod"), Paths{"zindle"}) << c.host;
    const Paths names = ServerNames(c.host, path);
    EXPECT_EQ(names, (Paths{c.other, "zindle"})) << c.host;
    RemoveEntries(c.host, path, {"zindle"});
    // Compares every byte, so a leftover comma or blank line from the insertion would fail here.
    EXPECT_EQ(ReadFile(path), before) << c.host;
  }
}

}  // namespace
}  // namespace zindle::hosts
