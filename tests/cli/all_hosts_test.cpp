// `mcp install --host all` and `mcp uninstall --host all` on a home that
// holds every host's file as the host itself writes it (other servers,
// settings of its own, numbers as written): each gets the entry its reader
// takes, keeps everything else, and gets its bytes back on uninstall.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "hosts/entries.h"
#include "hosts/hosts.h"
#include "hosts/running.h"

namespace zindle::cli {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunZindle;

const std::string kFixtures = std::string(ZINDLE_HOSTS_FIXTURES) + "/allhosts";

// Every file under `root`, as paths relative to it.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class AllHostsTest : public testing::VaultTest {
 protected:
  AllHostsTest() {
    for (const char* v :
         {"XDG_CONFIG_HOME", "COPILOT_HOME", "QWEN_HOME", "CRUSH_GLOBAL_CONFIG", "LOCALAPPDATA"}) {
      iso_.env().Unset(v);
    }
    testing::HostPlacesEnv(iso_.env(), iso_.home());
    // Installed by their folders alone, whatever this machine's search
    // path holds.
    iso_.env().Set("PATH", iso_.home() + "/no-programs");
    service_.On("GET", "/api/v1/agents", testing::Answer{200, "[]"});
    hosts::isRunning = [](const std::string&) { return false; };
    hosts::insideApp = [](const std::string&) { return false; };
  }
  ~AllHostsTest() override { hosts::ResetAppControl(); }

  // `rel` as laid out in the fixtures (Linux's places), at this system's
  // place for it.
  std::string at(const std::string& rel) const {
    return testing::Native(iso_.home(), testing::HostPlace(rel));
  }
};

TEST_F(AllHostsTest, InstallWiresEveryHostAndUninstallGivesEveryFileBack) {
  const auto before = filesUnder(kFixtures + "/before");
  for (const auto& rel : before) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    fs::copy_file(kFixtures + "/before/" + rel, at(rel));
  }

  const auto r = RunZindle({"mcp", "install", "--host", "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every host but the one that runs only on Windows.
  EXPECT_EQ(r.err, "✗ visual-studio   not installed — skipped\n");
  for (const auto& name : hosts::Names()) {
    if (name == "visual-studio") continue;
    EXPECT_NE(r.out.find("✓ " + name + " "), std::string::npos) << name << "\n" << r.out;
  }
  for (const auto& rel : filesUnder(kFixtures + "/after")) {
    EXPECT_EQ(ReadFile(at(rel)), ReadFile(kFixtures + "/after/" + rel)) << rel;
  }
  // Each host's file now holds this environment's entry, known as ours.
  for (const auto& name : hosts::Names()) {
    if (name == "visual-studio") continue;
    EXPECT_EQ(hosts::OurEntryNames(name, hosts::ResolveConfig(name), "prod"),
              std::vector<std::string>{"zindle"})
        << name;
  }

  const auto u = RunZindle({"mcp", "uninstall", "--host", "all"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.err, "");
  for (const auto& rel : before) {
    std::string expected = ReadFile(kFixtures + "/before/" + rel);
    // A TOML file keeps the blank line that set the removed table apart.
    if (rel.size() > 5 && rel.substr(rel.size() - 5) == ".toml") expected += "\n";
    EXPECT_EQ(ReadFile(at(rel)), expected) << rel;
  }
  // The one file zindle made (Continue's own) is gone with its folder.
  EXPECT_FALSE(fs::exists(at(".continue/mcpServers")));
  EXPECT_TRUE(fs::exists(at(".continue/config.yaml")));
}

}  // namespace
}  // namespace zindle::cli
