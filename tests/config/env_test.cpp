/*
 * Checks how an environment name is chosen, how the optional JSON file of extra environments is
 * merged with the built-in table, and how variables then override single fields of the resulting
 * profile. A name passes through ResolveEnv, which prefers the option, then ZINDLE_ENV, then
 * "prod"; EnvProfile turns a name into addresses and a client id. The lookups depend on
 * process-wide state, namely HOME and the ZINDLE_ variables, so the tests set these up through an
 * IsolatedEnv before calling the code. Files are written first and the variable naming them set
 * before the lookup, since nothing is passed as an argument.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "exits/exits.h"
#include "platform/fs.h"
#include "support/testenv.h"

namespace zindle::config {
namespace {

using testing::IsolatedEnv;
using testing::WriteFile;

// The capital in the key and the list under "comment" are deliberate: the name must fold to
// "staging", and a member that no profile uses must not spoil the entry.
constexpr const char* kStaging = R"({"Staging": {
  "issuer": "https://id.staging.example/realms/s",
  "zindle_url": "https://api.staging.example",
  "dashboard_url": "https://app.staging.example",
  "server_name": "zindle-staging",
  "comment": ["ignored", 1]
}})";

// GoogleTest builds a new fixture object for each test, so a file or variable set up in one test
// is not carried in these members to the next.
class EnvTest : public ::testing::Test {
 protected:
  // The environments file in its default place, ~/.zindle/environments.json.
  std::string writeDefaultFile(const std::string& content) {
    const std::string dir = platform::JoinPath(iso_.home(), ".zindle");
    std::filesystem::create_directories(dir);
    const std::string path = platform::JoinPath(dir, "environments.json");
    WriteFile(path, content);
    return path;
  }
  // A file named by ZINDLE_ENVIRONMENTS_FILE.
  std::string writeNamedFile(const std::string& content) {
    const std::string path = files_.file("envs.json");
    WriteFile(path, content);
    iso_.env().Set("ZINDLE_ENVIRONMENTS_FILE", path);
    return path;
  }

  IsolatedEnv iso_;
  testing::TempDir files_;
};

TEST_F(EnvTest, BuiltinTable) {
  const auto& b = builtinEnvironments();
  ASSERT_EQ(b.size(), 3u);
  const Environment& prod = b.at("prod");
  EXPECT_EQ(prod.Issuer, "https://auth.zindlehq.net/realms/vyr");
  EXPECT_EQ(prod.ZindleURL, "https://api.zindlehq.net");
  EXPECT_EQ(prod.DashboardURL, "https://app.zindlehq.net");
  EXPECT_EQ(prod.ServerName, "zindle");
  const Environment& india = b.at("india");
  EXPECT_EQ(india.Issuer, "https://auth.zindlehq.net/realms/vyr");
  EXPECT_EQ(india.ZindleURL, "https://api.in.zindlehq.net");
  EXPECT_EQ(india.DashboardURL, "https://app.in.zindlehq.net");
  EXPECT_EQ(india.ServerName, "zindle-india");
  const Environment& local = b.at("local");
  EXPECT_EQ(local.Issuer, "http://localhost:8888/realms/vyr-mvp");
  EXPECT_EQ(local.ZindleURL, "http://localhost:8100");
  EXPECT_EQ(local.DashboardURL, "http://localhost:3011");
  EXPECT_EQ(local.ServerName, "zindle-local");
}

TEST_F(EnvTest, ResolveEnvTable) {
  enum class File { None, Default, Named };
  const struct {
    const char* name;
    std::string flag;
    // nullopt leaves the variable unset while "" sets it to nothing; both must fall through to
    // "prod".
    std::optional<std::string> variable;  // ZINDLE_ENV
    File where;
    std::string content;
    std::string want;
  } cases[] = {
      {"nothing given", "", std::nullopt, File::None, "", "prod"},
      {"option folded", "LOCAL", std::nullopt, File::None, "", "local"},
      {"variable folded", "", "Local", File::None, "", "local"},
      {"option beats variable", "india", "local", File::None, "", "india"},
      {"empty variable", "", "", File::None, "", "prod"},
      {"extra lower case", "staging", std::nullopt, File::Default, kStaging, "staging"},
      {"extra upper case", "STAGING", std::nullopt, File::Named, kStaging, "staging"},
      {"extra from variable", "", "Staging", File::Named, kStaging, "staging"},
      {"null entry still defines a name", "qa", std::nullopt, File::Named, R"({"qa": null})", "qa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Local to the loop body, so a row's variables and files end with the row and the result does
    // not depend on row order.
    IsolatedEnv iso;  // fresh HOME and variables per case
    testing::TempDir dir;
    if (c.variable) iso.env().Set("ZINDLE_ENV", *c.variable);
    if (c.where == File::Default) {
      std::filesystem::create_directories(iso.home() + "/.zindle");
      WriteFile(iso.home() + "/.zindle/environments.json", c.content);
    } else if (c.where == File::Named) {
      WriteFile(dir.file("e.json"), c.content);
      iso.env().Set("ZINDLE_ENVIRONMENTS_FILE", dir.file("e.json"));
    }
    EXPECT_EQ(ResolveEnv(c.flag), c.want);
  }
}

TEST_F(EnvTest, UnknownNameIsAPlainErrorNamingTheChoicesAndTheFile) {
  const std::string path = files_.file("missing.json");
  iso_.env().Set("ZINDLE_ENVIRONMENTS_FILE", path);
  // The whole message is compared: the name appears folded ("Nope" gives "nope"), and the path is
  // named although no such file was created.
  try {
    ResolveEnv("Nope");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "unknown env 'nope' (choose: india, local, prod). Extra "
              "environments can be defined in " +
                  path);
    EXPECT_FALSE(exits::HasCode(e));
  }
}

TEST_F(EnvTest, UnknownNameListsExtraNamesInByteOrderAndTheDefaultPath) {
  // The expected order shows that names are folded before sorting: '_' (0x5F) comes before 'a'
  // (0x61) but after 'A' (0x41), so "_x" leads only once "Alpha" is "alpha". "Prod" folds onto the
  // built-in and is listed once.
  const std::string path =
      writeDefaultFile(R"({"zeta": {}, "Alpha": {}, "_x": {}, "Prod": {"zindle_url": "u"}})");
  try {
    ResolveEnv("nope");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "unknown env 'nope' (choose: _x, alpha, india, local, prod, zeta). Extra "
              "environments can be defined in " +
                  path);
  }
}

TEST_F(EnvTest, BrokenFilesAddNothingSilently) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"invalid JSON", R"({"staging": {"issuer": )"},
      {"list at the top", R"([{"staging": {}}])"},
      {"string at the top", R"("staging")"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same file, so a case sees just its own content.
    const std::string path = writeNamedFile(c.content);
    EXPECT_EQ(extraEnvironments().size(), 0u);
    EXPECT_EQ(Environments().size(), 3u);
    try {
      ResolveEnv("staging");
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would return from the
      // test.
      ADD_FAILURE() << "staging resolved";
    } catch (const Error& e) {
      // The closing bracket is part of the search: with "staging" wrongly added, the list would
      // not end at "prod".
      EXPECT_NE(e.message().find("(choose: india, local, prod)"), std::string::npos);
      EXPECT_NE(e.message().find(path), std::string::npos);
    }
  }
}

TEST_F(EnvTest, FolderInPlaceOfTheFileAddsNothing) {
  // The path exists but cannot be read as a file, which must count as no extras, not as an error.
  iso_.env().Set("ZINDLE_ENVIRONMENTS_FILE", files_.path());
  EXPECT_TRUE(extraEnvironments().empty());
  EXPECT_EQ(ResolveEnv(""), "prod");
}

TEST_F(EnvTest, FileCannotRedefineABuiltin) {
  // Both spellings are tried because folding makes "PROD" collide with the built-in as well.
  writeNamedFile(R"({"prod": {"zindle_url": "https://elsewhere.example"},
                     "PROD": {"zindle_url": "https://elsewhere.example"}})");
  EXPECT_EQ(ResolveEnv("prod"), "prod");
  EXPECT_EQ(Environments().at("prod").ZindleURL, "https://api.zindlehq.net");
  EXPECT_EQ(EnvProfile("prod").ZindleURL, "https://api.zindlehq.net");
}

TEST_F(EnvTest, EntryWithNonStringMembersIsSkippedAlone) {
  // Of three entries one survives: a number as issuer drops "bad", a list as the entry drops
  // "list", while in "good" the null reads as empty and the unknown nested member is ignored.
  writeNamedFile(R"({"bad": {"issuer": 5}, "list": [1], "good": {"issuer": null,
                     "zindle_url": "https://g.example", "extra": {"deep": true}}})");
  const auto extras = extraEnvironments();
  ASSERT_EQ(extras.size(), 1u);
  const Environment& good = extras.at("good");
  EXPECT_EQ(good.Issuer, "");
  EXPECT_EQ(good.ZindleURL, "https://g.example");
  EXPECT_EQ(good.DashboardURL, "");
}

TEST_F(EnvTest, FileIsReadAfreshOnEveryCall) {
  const std::string path = writeNamedFile(R"({"one": {}})");
  EXPECT_EQ(ResolveEnv("one"), "one");
  // Same path, new content: a table cached from the first call would still accept "one" and reject
  // "two".
  WriteFile(path, R"({"two": {}})");
  EXPECT_EQ(ResolveEnv("two"), "two");
  EXPECT_THROW(ResolveEnv("one"), Error);
}

TEST_F(EnvTest, ProfileOfABuiltinWithoutOverrides) {
  const Profile p = EnvProfile("prod");
  EXPECT_EQ(p.Issuer, "https://auth.zindlehq.net/realms/vyr");
  EXPECT_EQ(p.ZindleURL, "https://api.zindlehq.net");
  EXPECT_EQ(p.DashboardURL, "https://app.zindlehq.net");
  EXPECT_EQ(p.ServerName, "zindle");
  EXPECT_EQ(p.ClientID, "zindle-cli");
}

TEST_F(EnvTest, ApiURLOverrideOnIndiaKeepsTheRest) {
  // One override replaces one field; the other addresses must still be those of india, not of
  // prod.
  iso_.env().Set("ZINDLE_URL", "http://127.0.0.1:9000");
  const Profile p = EnvProfile("india");
  EXPECT_EQ(p.ZindleURL, "http://127.0.0.1:9000");
  EXPECT_EQ(p.Issuer, "https://auth.zindlehq.net/realms/vyr");
  EXPECT_EQ(p.DashboardURL, "https://app.in.zindlehq.net");
  EXPECT_EQ(p.ServerName, "zindle-india");
  EXPECT_EQ(p.ClientID, "zindle-cli");
}

TEST_F(EnvTest, EmptyOverridesChangeNothing) {
  for (const char* v :
       {"ZINDLE_URL", "ZINDLE_OIDC_ISSUER", "ZINDLE_CLI_CLIENT_ID", "ZINDLE_DASHBOARD_URL"}) {
    // Set but empty must act like unset, otherwise an empty variable would blank out the address.
    iso_.env().Set(v, "");
  }
  const Profile p = EnvProfile("india");
  EXPECT_EQ(p.ZindleURL, "https://api.in.zindlehq.net");
  EXPECT_EQ(p.Issuer, "https://auth.zindlehq.net/realms/vyr");
  EXPECT_EQ(p.DashboardURL, "https://app.in.zindlehq.net");
  EXPECT_EQ(p.ClientID, "zindle-cli");
}

TEST_F(EnvTest, AllOverridesApplyToAnExtraEnvironment) {
  // Overrides are applied on top of values from the file, just as on built-in ones.
  writeNamedFile(kStaging);
  iso_.env().Set("ZINDLE_OIDC_ISSUER", "https://id.example/realms/x");
  iso_.env().Set("ZINDLE_URL", "https://api.example");
  iso_.env().Set("ZINDLE_CLI_CLIENT_ID", "other-client");
  iso_.env().Set("ZINDLE_DASHBOARD_URL", "https://dash.example");
  const Profile p = EnvProfile("staging");
  EXPECT_EQ(p.Issuer, "https://id.example/realms/x");
  EXPECT_EQ(p.ZindleURL, "https://api.example");
  EXPECT_EQ(p.ClientID, "other-client");
  EXPECT_EQ(p.DashboardURL, "https://dash.example");
  EXPECT_EQ(p.ServerName, "zindle-staging");  // no override exists
}

TEST_F(EnvTest, ProfileOfAnUnknownNameHasOnlyTheClientID) {
  // Unlike ResolveEnv, EnvProfile does not throw on an unknown name, so a caller that wants such a
  // name rejected has to resolve it first.
  const Profile p = EnvProfile("nowhere");
  EXPECT_EQ(p.Issuer, "");
  EXPECT_EQ(p.ZindleURL, "");
  EXPECT_EQ(p.DashboardURL, "");
  EXPECT_EQ(p.ServerName, "");
  EXPECT_EQ(p.ClientID, "zindle-cli");
}

TEST_F(EnvTest, EnvironmentsFilePath) {
  EXPECT_EQ(environmentsFile(),
            platform::JoinPath(platform::JoinPath(iso_.home(), ".zindle"), "environments.json"));
  // Unset and empty both give the default place; a non-empty value is returned as it stands,
  // without the file having to exist.
  iso_.env().Set("ZINDLE_ENVIRONMENTS_FILE", "");
  EXPECT_EQ(environmentsFile(),
            platform::JoinPath(platform::JoinPath(iso_.home(), ".zindle"), "environments.json"));
  iso_.env().Set("ZINDLE_ENVIRONMENTS_FILE", "/elsewhere/envs.json");
  EXPECT_EQ(environmentsFile(), "/elsewhere/envs.json");
}

}  // namespace
}  // namespace zindle::config
