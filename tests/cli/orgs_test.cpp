// `zindle orgs` against a stand-in service.
#include <gtest/gtest.h>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

class OrgsTest : public VaultTest {
 protected:
  // Call this before RunZindle; it sets the answer that the command will receive from the
  // membership route.
  void Orgs(int status, const std::string& body) {
    service_.On("GET", "/api/v1/me/orgs", Answer{status, body});
  }
};

// C leads because it is active, and a missing "active" counts as false. The others follow as empty
// name, a, B, Équipe; plain byte order would put B before a. The nameless org sorts by its empty
// name, not by the id shown in its place, which would put it after B. Type "organisation" prints
// as "org", while "team" and an empty type print as "-".
TEST_F(OrgsTest, ListsActiveFirstThenByNameIgnoringCase) {
  Orgs(200, R"([
      {"org_id":"b0000000-0000-4000-8000-000000000001","name":"B","org_type":"organisation",
       "role":"member","active":false},
      {"org_id":"a0000000-0000-4000-8000-000000000002","name":"a","org_type":"personal",
       "role":"owner"},
      {"org_id":"c0000000-0000-4000-8000-000000000003","name":"C","org_type":"family",
       "role":"","active":true},
      {"org_id":"d0000000-0000-4000-8000-000000000004","name":"Équipe","org_type":"team"},
      {"org_id":"e0000000-0000-4000-8000-000000000005","name":"","org_type":""}])");

  const RunResult r = RunZindle({"orgs"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // An empty name sorts first among the inactive ones and shows the id.
  EXPECT_EQ(r.out,
            "   NAME                                  TYPE      ORG ID                             "
            "   ROLE\n"
            "●  C                                     family    "
            "c0000000-0000-4000-8000-000000000003  -\n"
            "○  e0000000-0000-4000-8000-000000000005  -         "
            "e0000000-0000-4000-8000-000000000005  -\n"
            "○  a                                     personal  "
            "a0000000-0000-4000-8000-000000000002  owner\n"
            "○  B                                     org       "
            "b0000000-0000-4000-8000-000000000001  member\n"
            "○  Équipe                                -         "
            "d0000000-0000-4000-8000-000000000004  -\n"
            "Switch:  zindle use <name|org_id>\n");
}

// The three names are equal once case is ignored, so id-2, id-1, id-3 must come out as received;
// sorting by id would swap the first two. Here -q drops the closing "Switch" line but keeps the
// table.
TEST_F(OrgsTest, EqualNamesKeepTheServiceOrder) {
  Orgs(200, R"([{"org_id":"id-2","name":"acme"},{"org_id":"id-1","name":"ACME"},
      {"org_id":"id-3","name":"Acme"}])");
  const RunResult r = RunZindle({"orgs", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "   NAME  TYPE  ORG ID  ROLE\n"
            "○  acme  -     id-2    -\n"
            "○  ACME  -     id-1    -\n"
            "○  Acme  -     id-3    -\n");
}

TEST_F(OrgsTest, NoMembershipsIsOnlyAHint) {
  // A null answer is treated like an empty list.
  for (const char* body : {"[]", "null"}) {
    SCOPED_TRACE(body);
    Orgs(200, body);
    const RunResult r = RunZindle({"orgs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "(no org memberships found)\n");
    // The hint is the whole output here, so --quiet leaves stdout empty while the status stays 0.
    const RunResult quiet = RunZindle({"orgs", "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
  }
}

// One bad member fails the whole command: the error gives its position in the list, and no partial
// table is printed.
TEST_F(OrgsTest, AMemberOfTheWrongTypeFails) {
  Orgs(200, R"([{"org_id":"x","active":"yes"}])");
  const RunResult r = RunZindle({"orgs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: invalid JSON in the answer: \"[0].active\" is a string, expected a boolean\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zindle::testing
