// The whole program run in-process: command lookup, global options, the
// pre-run, error printing and exit statuses, and the commands of this layer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli/cli_testing.h"
#include "config/credentials.h"
#include "support/testenv.h"

namespace zindle::testing {
namespace {

// Drives the whole program through RunZindle with an argument list and compares exit status,
// standard output and standard error. Settings reach the program the way a user would give them,
// as options or as variables and files placed in the isolated environment, so they must be in
// place before the run. Several tests pin the order of the pre-run: `--version` and completion
// work despite a bad output mode, the mode is checked next, and only then is the environment
// resolved. The logout test also writes credentials through the config layer and checks the files
// afterwards.
class RootTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so every test has its own IsolatedEnv
  // and must set the variables and files it needs itself.
  IsolatedEnv iso;
};

TEST_F(RootTest, NoArgumentsPrintsGroupedHelp) {
  auto r = RunZindle({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const char* ordered[] = {"Zindle — multi-tenant memory for AI agents.",
                           "Getting started:",
                           "  logout",
                           "Your vault:",
                           "  browse",
                           "Maintenance:",
                           "  help",
                           "  completion",
                           "Flags:",
                           "--env string",
                           "--no-color",
                           "--output string",
                           "-q, --quiet",
                           "--version"};
  // Each search starts at the previous hit, so the texts must appear in the listed order, with
  // anything allowed between them. The two leading blanks in entries such as "  logout" match an
  // indented command rather than the bare word.
  std::size_t pos = 0;
  for (const char* want : ordered) {
    auto at = r.out.find(want, pos);
    // Stops at the first missing text; carrying npos into the next search would make all the later
    // ones fail as well.
    ASSERT_NE(at, std::string::npos) << want << "\n" << r.out;
    pos = at;
  }
  // The command exists, as the completion test runs it, but it must stay out of the help.
  EXPECT_EQ(r.out.find("__complete"), std::string::npos);
}

// The same variable makes `browse` fail with status 2, so the version must be printed before the
// output mode is checked.
TEST_F(RootTest, VersionPrintsTheLineEvenWithABadOutputVariable) {
  iso.env().Set("ZINDLE_OUTPUT", "yaml");
  auto r = RunZindle({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zindle, version 0.7.4\n");
  EXPECT_EQ(r.err, "");
}

// `browse` with both a bad output mode and an unknown environment reports the mode, with status 2;
// only when the mode is valid does the environment error appear, with status 1. A near miss such
// as "logoutt" gets a suggestion, "bogus" gets none. Output modes are case-sensitive, so "JSON" is
// refused.
TEST_F(RootTest, FailuresPrintOneErrorLineAndTheirStatus) {
  // The test never creates this file. It only fixes the path the message quotes, so the choices
  // are just india, local and prod.
  iso.env().Set("ZINDLE_ENVIRONMENTS_FILE", iso.home() + "/envs.json");
  const std::string envsFile = iso.home() + "/envs.json";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--bogus"}, 2, "Error: unknown flag: --bogus\n"},
      {{"logout", "--bogus"}, 2, "Error: unknown flag: --bogus\n"},
      {{"logout", "--env"}, 2, "Error: flag needs an argument: --env\n"},
      {{"logout", "extra"}, 2, "Error: unknown command \"extra\" for \"zindle logout\"\n"},
      {{"bogus"}, 2, "Error: unknown command \"bogus\" for \"zindle\"\n"},
      {{"logoutt"},
       2,
       "Error: unknown command \"logoutt\" for \"zindle\"\n\nDid you mean this?\n\tlogout\n"},
      {{"logout", "--output", "yaml"},
       2,
       "Error: invalid --output \"yaml\" (choose: text, json)\n"},
      {{"logout", "--output", "JSON"},
       2,
       "Error: invalid --output \"JSON\" (choose: text, json)\n"},
      {{"browse", "--output", "yaml", "--env", "nowhere"},
       2,
       "Error: invalid --output \"yaml\" (choose: text, json)\n"},
      {{"browse", "--env", "nowhere"},
       1,
       "Error: unknown env 'nowhere' (choose: india, local, prod). Extra environments can be "
       "defined in " +
           envsFile + "\n"},
      {{"help", "bogus"},
       2,
       "Error: unknown help topic \"bogus\". Run `zindle --help` for the list of commands.\n"},
      {{"completion", "ksh93"}, 2, "Error: unknown command \"ksh93\" for \"zindle completion\"\n"},
  };
  for (const auto& c : cases) {
    auto r = RunZindle(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The message names `--output` even though the value came from the variable.
TEST_F(RootTest, OutputModeFromTheVariableIsCheckedLikeTheOption) {
  iso.env().Set("ZINDLE_OUTPUT", "yaml");
  auto r = RunZindle({"browse"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: invalid --output \"yaml\" (choose: text, json)\n");
}

// A help option replaces the command: a real run of `browse` would put its deprecation line on
// standard error, which must be empty here.
TEST_F(RootTest, GroupingCommandsAndHelpPrintHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"completion"}, {"help"}, {"help", "logout"}, {"logout", "--help"}, {"browse", "-h"}}) {
    auto r = RunZindle(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(RunZindle({"help", "logout"}).out.find("zindle logout [flags]"), std::string::npos);
}

TEST_F(RootTest, LogoutRemovesOnlyTheSelectedEnvironment) {
  config::Credentials c;
  c.AccessToken = "secret-token";
  c.Issuer = "local";
  c.ClientID = "local";
  c.Env = "local";
  c.Save();
  // Saving the same object under another Env writes a second file, so there is one that logout has
  // to leave alone.
  c.Env = "prod";
  c.Save();
  const std::string localPath = config::CredentialsPath("local");

  // "LOCAL" selects the environment saved as "local": names are matched without regard to case.
  auto r = RunZindle({"logout", "--env", "LOCAL"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "✓ Removed " + localPath + "\n");
  // The `struct` keyword is needed because stat also names the function called below.
  struct stat st {};
  EXPECT_NE(stat(localPath.c_str(), &st), 0);
  EXPECT_EQ(stat(config::CredentialsPath("prod").c_str(), &st), 0);

  // A second logout finds no file and still succeeds. The option now stands before the command,
  // which must work as well.
  r = RunZindle({"--env", "local", "logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "(no credentials file present for env 'local')\n");
}

// Without `--env` the environment is prod. The message moves to standard error so that standard
// output holds nothing but JSON, here nothing at all.
TEST_F(RootTest, LogoutInJSONModeTalksOnStandardError) {
  auto r = RunZindle({"logout", "--output", "json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "(no credentials file present for env 'prod')\n");
}

TEST_F(RootTest, BrowsePointsAtTheDashboard) {
  // Both trailing slashes must go before "/memories" is appended, or the printed links would
  // contain a run of slashes.
  iso.env().Set("ZINDLE_DASHBOARD_URL", "https://dash.example.test//");
  auto r = RunZindle({"browse"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "`zindle browse` is deprecated and no longer opens a terminal UI.\n");
  EXPECT_EQ(r.out,
            "  Read your vault here:  https://dash.example.test/memories\n"
            "  Namespaces and their timelines:  https://dash.example.test/namespaces\n"
            "\n"
            "From the terminal, these do not need a browser:\n"
            "  zindle recall <query>     search the vault\n"
            "  zindle ask <question>     an answer with its evidence\n"
            "  zindle ls / show <id>     list, then read one in full\n");

  // Quiet keeps the vault link and the blank line after it, and drops the namespaces link and the
  // hints. The deprecation line stays.
  r = RunZindle({"browse", "-q"});
  EXPECT_EQ(r.out, "  Read your vault here:  https://dash.example.test/memories\n\n");
  EXPECT_EQ(r.err, "`zindle browse` is deprecated and no longer opens a terminal UI.\n");
}

TEST_F(RootTest, BrowseWithoutADashboard) {
  const std::string file = iso.home() + "/envs.json";
  // The entry has a service URL but no dashboard. It is spelled "Staging" and selected as
  // "STAGING", so case is ignored for environments from the file too.
  WriteFile(file, R"({"Staging": {"zindle_url": "https://api.staging.test"}})");
  iso.env().Set("ZINDLE_ENVIRONMENTS_FILE", file);
  auto r = RunZindle({"browse", "--env", "STAGING"});
  EXPECT_EQ(r.status, 0);
  // Compares the first line with its line feed. Without any line feed, npos + 1 wraps to 0 and the
  // empty string fails the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "  No dashboard URL is configured for this environment — set ZINDLE_DASHBOARD_URL to "
            "point at yours.\n");
}

TEST_F(RootTest, CompletionScriptsAndCandidates) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = RunZindle({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  auto r = RunZindle({"__complete", "logo"});
  EXPECT_EQ(r.out, "logout\tDelete the cached credentials for the selected environment.\n");
  // The last argument is the word being completed, so an empty one lists every environment.
  // Candidates are name, tab, description, and the tab stays when there is no description.
  r = RunZindle({"__complete", "--env", ""});
  EXPECT_EQ(r.out, "india\t\nlocal\t\nprod\t\n");
  r = RunZindle({"__complete", "completion", "z"});
  EXPECT_EQ(r.out, "zsh\tGenerate the autocompletion script for zsh\n");
  // Completion keeps working when the output variable is wrong.
  iso.env().Set("ZINDLE_OUTPUT", "yaml");
  EXPECT_EQ(RunZindle({"__complete", "brow"}).status, 0);
}

}  // namespace
}  // namespace zindle::testing
