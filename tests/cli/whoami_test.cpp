// `zindle whoami` against a stand-in service.
#include <gtest/gtest.h>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"

namespace zindle::testing {
namespace {

constexpr const char* kOrg = "3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b";

class WhoamiTest : public VaultTest {
 protected:
  void Me(int status, const std::string& body) {
    service_.On("GET", "/api/v1/me", Answer{status, body});
  }
  // Changes one field of the stored record and leaves the token alone, so the request still
  // carries the fixture's.
  void SelectOrg(const std::string& id) {
    config::Credentials c = *config::LoadCredentials("prod");
    c.ActiveOrgID = id;
    c.Save();
  }
};

// Nothing is selected locally, so the hint says that the token's default is in use. The "ops" team
// has no can_write member and is shown as "no".
TEST_F(WhoamiTest, PrintsIdentityOrganisationAndTeams) {
  Me(200, R"({"email":"ada@example.com","user_id":"u-17","org_id":")" + std::string(kOrg) +
              R"(","org_name":"Acme","org_role":"admin","roles":["owner","billing"],
      "teams":[{"name":"core","role":"lead","can_write":true},{"name":"ops","role":"member"}]})");

  const RunResult r = RunZindle({"whoami"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Columns are as wide as their longest cell plus two blanks: "member" has six letters, so "ROLE"
  // is followed by four.
  EXPECT_EQ(r.out,
            "Email       ada@example.com\n"
            "User ID     u-17\n"
            "Active org  Acme (3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b)  role=admin\n"
            "Roles       owner, billing\n"
            "  ↳ using token default — run `zindle orgs` to see switchable orgs\n"
            "\n"
            "Teams\n"
            "TEAM  ROLE    CAN WRITE\n"
            "core  lead    yes\n"
            "ops   member  no\n");
  const auto sent = OnlyRequest();
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(kVaultToken));
  EXPECT_EQ(sent.header("X-Zindle-Command"), "whoami");
  // Asks for the header's presence, because header() would return "" for an empty one too.
  EXPECT_FALSE(sent.hasHeader("X-Organization-ID"));
}

TEST_F(WhoamiTest, ALocalSelectionIsShownAndSent) {
  SelectOrg(kOrg);
  // Leaves out user_id, org_role and teams. The label of the user id stays with nothing after it,
  // the role part disappears, and empty roles become "-".
  Me(200, R"({"email":"ada@example.com","org_id":")" + std::string(kOrg) +
              R"(","org_name":"Acme","roles":[]})");

  const RunResult r = RunZindle({"whoami"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Email       ada@example.com\n"
            "User ID     \n"
            "Active org  Acme (3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b)\n"
            "Roles       -\n"
            "  ↳ selected locally via `zindle use 3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b`\n"
            "\n"
            "Teams: (none)\n");
  // The stored selection travels as a header, although the answer names the same organisation.
  EXPECT_EQ(OnlyRequest().header("X-Organization-ID"), kOrg);
}

// A name equal to the id is what sets off the second request. If the list has no better name, the
// id is printed once, without parentheses. A failing list is not an error: the command still exits
// with 0 and shows the id.
TEST_F(WhoamiTest, AnIdInPlaceOfTheNameIsLookedUpInTheMemberships) {
  const std::string me = R"({"org_id":")" + std::string(kOrg) + R"(","org_name":")" + kOrg +
                         R"(","org_role":"member"})";
  const struct {
    const char* name;
    Answer orgs;
    const char* activeOrg;
  } cases[] = {
      {"found",
       {200, R"([{"org_id":"other","name":"Other"},{"org_id":")" + std::string(kOrg) +
                 R"(","name":"Acme"}])"},
       "Active org  Acme (3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b)  role=member\n"},
      {"the list names it by its id too",
       {200, R"([{"org_id":")" + std::string(kOrg) + R"(","name":")" + kOrg + R"("}])"},
       "Active org  3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b  role=member\n"},
      {"the list fails",
       {500, "down"},
       "Active org  3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b  role=member\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes are set again for each row, replacing those of the row before.
    Me(200, me);
    service_.On("GET", "/api/v1/me/orgs", c.orgs);
    const RunResult r = RunZindle({"whoami"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Searches for the one line that differs between the rows instead of comparing the whole
    // output.
    EXPECT_NE(r.out.find(c.activeOrg), std::string::npos) << r.out;
  }
}

TEST_F(WhoamiTest, QuietDropsOnlyTheHints) {
  // There is no org_name, so the id stands alone on its line.
  Me(200, R"({"email":"a@b.c","org_id":"o","teams":[{"name":"core","role":"lead"}]})");
  const RunResult withTeams = RunZindle({"whoami", "--quiet"});
  EXPECT_EQ(withTeams.out,
            "Email       a@b.c\n"
            "User ID     \n"
            "Active org  o\n"
            "Roles       -\n"
            "\n"
            "Teams\n"
            "TEAM  ROLE  CAN WRITE\n"
            "core  lead  no\n");

  // Without teams, --quiet also drops the "Teams: (none)" line, but the blank line before it
  // remains and ends the output.
  Me(200, R"({"email":"a@b.c","org_id":"o"})");
  const RunResult noTeams = RunZindle({"whoami", "-q"});
  EXPECT_EQ(noTeams.out,
            "Email       a@b.c\n"
            "User ID     \n"
            "Active org  o\n"
            "Roles       -\n"
            "\n");
}

TEST_F(WhoamiTest, ServiceTextIsShownSafely) {
  Me(200, R"({"email":"a@b.c\u001b[2J","org_id":"o","org_name":"Evil\u001b]0;t\u0007",
      "roles":["r\u009b"],"teams":[{"name":"t\tx","role":"l"}]})");
  const RunResult r = RunZindle({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  // No raw escape byte may be left anywhere in the output, whichever field it came from.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("Email       a@b.c\\x1b[2J\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Active org  Evil\\x1b]0;t\\x07 (o)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Roles       r\\u009b\n"), std::string::npos) << r.out;
  // The tab is spelled out before the columns are measured: t\tx then takes four characters, as
  // wide as "TEAM".
  EXPECT_NE(r.out.find("t\\tx  l     no\n"), std::string::npos) << r.out;
}

// The answer is checked in full before anything is printed, hence the empty output. The message
// gives the path to the member, with list positions counted from 0.
TEST_F(WhoamiTest, AMemberOfTheWrongTypeFails) {
  const struct {
    const char* body;
    const char* err;
  } cases[] = {
      {R"({"roles":"owner"})",
       "Error: invalid JSON in the answer: \"roles\" is a string, expected a list\n"},
      {R"({"teams":[{"can_write":"yes"}]})",
       "Error: invalid JSON in the answer: \"teams[0].can_write\" is a string, expected a "
       "boolean\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Me(200, c.body);
    const RunResult r = RunZindle({"whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The argument is refused before the service is contacted, as the empty log shows.
TEST_F(WhoamiTest, RefusesAnArgument) {
  const RunResult extra = RunZindle({"whoami", "me"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "Error: unknown command \"me\" for \"zindle whoami\"\n");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace zindle::testing
