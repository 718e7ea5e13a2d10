// `mcp list`: every host, its file on this system, whether it can be read,
// and this program's entries, in text and in the documented JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "cli/cli_testing.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

using nlohmann::json;
using testing::RunZindle;

namespace fs = std::filesystem;

// Each test gets a home directory of its own to fill with host config files. XDG_CONFIG_HOME is
// unset so that a value from outside cannot move config lookups away from that home.
class McpListTest : public ::testing::Test {
 protected:
  McpListTest() { iso_.env().Unset("XDG_CONFIG_HOME"); }
  std::string at(const std::string& rel) const { return iso_.home() + "/" + rel; }
  // Creates the parent directories first, since a fresh home has none of the hosts' folders.
  void put(const std::string& rel, const std::string& data) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    testing::WriteFile(at(rel), data);
  }
  testing::IsolatedEnv iso_;
};

TEST_F(McpListTest, ShowsEachHostsFileReadabilityAndOurEntries) {
  put(".cursor/extensions.json", "[]");
  // Three servers, two of them ours. "work" starts through npx with the program among its
  // arguments, while "zindle-like" merely shares a prefix and must be left out.
  put(".cursor/mcp.json",
      R"({"mcpServers": {"work": {"command": "npx", "args": ["-y", "zindle", "--env", "india",)"
      R"( "mcp", "serve"]}, "other": {"command": "zindle-like"},)"
      R"( "zindle": {"command": "zindle", "args": ["--env", "prod", "mcp", "serve"]}}})");
  // The table header lacks its closing bracket, so the file exists but cannot be parsed.
  put(".codex/config.toml", "[mcp_servers\n");

  const auto r = RunZindle({"--output", "json", "mcp", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  // Hosts are listed whether or not they have a file here.
  ASSERT_EQ(doc.at("hosts").size(), 23u);
  std::map<std::string, json> byHost;
  for (const auto& h : doc.at("hosts")) byHost[h.at("host")] = h;
  EXPECT_EQ(doc.at("hosts").front().at("host"), "claude-code");

  // Compares the whole object, so an extra or missing key fails too. Key order does not matter,
  // but the order of the entries does.
  EXPECT_EQ(byHost.at("cursor"), json::parse(R"({"host": "cursor", "installed": true, "file": ")" +
                                             at(".cursor/mcp.json") +
                                             R"(", "exists": true, "readable": true,
        "problem": null, "entries": [
          {"name": "work", "env": "india", "launcher": "npx"},
          {"name": "zindle", "env": "prod", "launcher": "zindle"}]})"));
  const json codex = byHost.at("codex");
  EXPECT_EQ(codex.at("file"), at(".codex/config.toml"));
  EXPECT_EQ(codex.at("exists"), true);
  EXPECT_EQ(codex.at("readable"), false);
  EXPECT_NE(codex.at("problem").get<std::string>().find("is not valid TOML"), std::string::npos);
  EXPECT_EQ(codex.at("entries"), json::array());
  const json gemini = byHost.at("gemini-cli");
  EXPECT_EQ(gemini.at("installed"), false);
  EXPECT_EQ(gemini.at("exists"), false);
  // A missing file counts as readable; only a file that exists and fails to parse is a problem.
  EXPECT_EQ(gemini.at("readable"), true);

  const auto text = RunZindle({"mcp", "list"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Finding the word at position 0 means that the output begins with the header row.
  EXPECT_EQ(text.out.rfind("HOST", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("work (env india, npx), zindle (env prod, zindle)\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("unreadable: " + at(".codex/config.toml")), std::string::npos)
      << text.out;
}

}  // namespace
}  // namespace zindle::cli
