// Host files as Windows programs write them (CRLF line ends), and a home
// folder whose name is not ASCII: the edits keep what they do not change.
#include <gtest/gtest.h>

#include "hosts/entries.h"
#include "hosts/hosts.h"
#include "hosts_testing.h"
#include "platform/fs.h"

namespace zindle::hosts {
namespace {

using testing::HostsEnv;
using testing::ReadFile;
using Names = std::vector<std::string>;

const std::vector<std::string> kArgs = {"--env", "prod", "mcp", "serve"};

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Whether some line ends without its carriage return.
bool hasBareLineFeed(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  }
  return false;
}

// The JSON files edited in place (VS Code's and Gemini CLI's, with
// comments): the entry's lines get the file's CRLF, the other lines stay as
// they were, and the removal gives the file back byte for byte. (Codex's
// TOML keeps the user's CRLF lines and appends its table with plain line
// feeds: the golden files show it.)
TEST(LineEndsTest, CRLFFilesEditedInPlaceKeepTheirLineEnds) {
  struct Case {
    const char* host;
    std::string text;
    std::string kept;  // a line of the user's, unchanged throughout
  };
  const Case cases[] = {
      {"gemini-cli",
       crlf("// mine\n{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  }\n}\n"),
       "// mine\r\n"},
      {"vscode",
       crlf("{\n\t// team\n\t\"servers\": {\n\t\t\"other\": {\"type\": \"stdio\", \"command\": "
            "\"x\"},\n\t},\n}\n"),
       "\t// team\r\n"},
  };
  for (const Case& c : cases) {
    HostsEnv e;
    const std::string path = ResolveConfig(c.host);
    platform::MakeDirs(platform::DirName(path), 0755);
    testing::WriteFile(path, c.text);
    WriteEntry(c.host, path, "zindle", "zindle", kArgs);
    const std::string written = ReadFile(path);
    EXPECT_FALSE(hasBareLineFeed(written)) << c.host << ": " << written;
    EXPECT_NE(written.find(c.kept), std::string::npos) << c.host;
    EXPECT_EQ(OurEntryNames(c.host, path, "prod"), Names{"zindle"}) << c.host;

    RemoveEntries(c.host, path, {"zindle"});
    const std::string removed = ReadFile(path);
    EXPECT_EQ(ServerNames(c.host, path), Names{"other"}) << c.host;
    EXPECT_EQ(removed.rfind(c.text.substr(0, c.text.size() - 2), 0), 0u)
        << c.host << ": " << removed;
  }
}

// A profile folder such as C:\Users\Zoë Ørsted: every path goes through the
// system's UTF-8 name handling.
TEST(LineEndsTest, AHomeFolderWhoseNameIsNotASCII) {
  HostsEnv e;
  const std::string home = e.at("Zoë Ørsted");
  platform::MakeDirs(home, 0755);
  e.env().Set("HOME", home);
  e.env().Set("USERPROFILE", home);
  const std::string path = ResolveConfig("cursor");
  EXPECT_EQ(path, testing::Native(home, ".cursor/mcp.json"));
  WriteEntry("cursor", path, "zindle", "zindle", kArgs);
  EXPECT_EQ(OurEntryNames("cursor", path, "prod"), Names{"zindle"});
  EXPECT_FALSE(Installed("cursor"));  // only the file zindle wrote
  platform::MakeDirs(testing::Native(home, ".cursor/extensions"), 0755);
  EXPECT_TRUE(Installed("cursor"));
  RemoveEntries("cursor", path, {"zindle"});
  EXPECT_TRUE(OurEntryNames("cursor", path, "prod").empty());
}

}  // namespace
}  // namespace zindle::hosts
