// Name matching, folding and the other small pieces the account commands
// share.
#include <gtest/gtest.h>

#include "cli/account.h"
#include "cli/cli_testing.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

// Pins down the text rules behind the account commands: how names are folded and trimmed, what
// counts as a UUID, which organisations an argument selects, and how text from the service is made
// printable. Most tests are tables of input and expected result run through one function, with a
// trace naming the failing row. The last one runs the program itself and checks the order of its
// help.
TEST(FoldCaseTest, NamesEqualIgnoringLetterCase) {
  const struct {
    const char* a;
    const char* b;
    // Whether the two folded forms agree; the forms themselves are not checked here. "İstanbul"
    // differs because full folding turns İ into i plus a combining dot, which plain "istanbul"
    // lacks.
    bool equal;
  } cases[] = {
      {"ACME", "Acme", true},          {"acme", "ACME", true},
      {"ÉQUIPE", "équipe", true},      {"STRASSE", "straße", true},  // full folding: ß is "ss"
      {"STRAẞE", "straße", true},                                    // capital sharp s
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  // final sigma folds like any sigma
      {"ﬁle", "FILE", true},         // the ligature unfolds to two letters
      {"Kelvin", "\u212aelvin", true}, {"acme", "acme ", false},
      {"Équipe", "Equipe", false},  // an accent is not letter case
      {"İstanbul", "istanbul", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal);
  }
}

// Byte ff never occurs in UTF-8, and c3 opens a sequence that nothing completes. Both must pass
// through unchanged, while the letters around them still fold.
TEST(FoldCaseTest, KeepsBytesThatAreNotUTF8) {
  EXPECT_EQ(foldCase("AB\xff\xc3"), "ab\xff\xc3");
  EXPECT_EQ(foldCase(""), "");
}

// Unlike foldCase this maps one letter to one letter: ß stays ß here, where folding makes it "ss".
// The two are therefore not interchangeable for comparing names.
TEST(LowerCaseTest, MapsEachLetterOnItsOwn) {
  EXPECT_EQ(lowerCase("Zürich TEAM"), "zürich team");
  EXPECT_EQ(lowerCase("ÉQUIPE"), "équipe");
  EXPECT_EQ(lowerCase("STRAẞE"), "straße");
  EXPECT_EQ(lowerCase("straße"), "straße");  // no letter grows
  EXPECT_EQ(lowerCase("a\xffZ"), "a\xffz");
}

// Hex digits of either case are fine, but the dashes are required and the match covers the whole
// text: 35 or 37 characters, a trailing newline or a leading space all fail.
TEST(IsUUIDTest, AcceptsOnlyTheWholeEightFourFourFourTwelveForm) {
  const struct {
    const char* text;
    bool uuid;
  } cases[] = {
      {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b", true},
      {"3F2B8C1E-0D4A-4E6B-9A7C-5B1D2E3F4A5B", true},
      {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5", false},
      {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b0", false},
      {"3f2b8c1e0d4a4e6b9a7c5b1d2e3f4a5b", false},
      {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5g", false},
      {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b\n", false},
      {" 3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isUUID(c.text), c.uuid);
  }
}

// Only the ends are trimmed, so the space inside "Acme Corp" stays; text made of nothing but white
// space becomes empty.
TEST(TrimUnicodeSpaceTest, TrimsEveryKindOfWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimUnicodeSpace("  acme\t\n"), "acme");
  EXPECT_EQ(trimUnicodeSpace("\u00a0\u3000Acme Corp\u2003"), "Acme Corp");
  EXPECT_EQ(trimUnicodeSpace(" \u00a0 "), "");
  EXPECT_EQ(trimUnicodeSpace("a\u200bb"), "a\u200bb");  // a zero-width space is not white space
}

TEST(MatchOrgsTest, CandidatesByNameInAnyCaseOrByIdPrefix) {
  // The first two ids share their first eight characters, and the fourth name is the start of the
  // third id, so that both kinds of ambiguous argument can occur.
  const std::vector<orgListing> orgs = {
      {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b", "Acme", "organisation", "owner", true},
      {"3f2b8c1e-77aa-4e6b-9a7c-5b1d2e3f4a5b", "Équipe", "organisation", "member", false},
      {"acbd0000-1111-4222-8333-444455556666", "Family", "family", "", false},
      {"9d0e1f2a-3b4c-4d5e-8f60-718293a4b5c6", "acbd", "personal", "", false},
      {"5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", "", "personal", "", false},
  };
  const struct {
    const char* arg;
    // Expected in the order of the list, not by kind of match: for "acbd" the id match comes
    // before the name match.
    std::vector<std::string> ids;
  } cases[] = {
      {"acme", {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b"}},
      {"ACME", {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b"}},
      {"ÉQUIPE", {"3f2b8c1e-77aa-4e6b-9a7c-5b1d2e3f4a5b"}},
      {"3f2b8c1e",
       {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b", "3f2b8c1e-77aa-4e6b-9a7c-5b1d2e3f4a5b"}},
      {"3f2b8c1e-0", {"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b"}},
      {"3F2B8C1E", {}},  // an id prefix is case-sensitive
      // A name that is also the start of another organisation's id: two.
      {"acbd", {"acbd0000-1111-4222-8333-444455556666", "9d0e1f2a-3b4c-4d5e-8f60-718293a4b5c6"}},
      {"Acm", {}},  // a name matches whole, never by its start
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::vector<std::string> ids;
    for (const orgListing& o : matchOrgs(orgs, c.arg)) ids.push_back(o.OrgID);
    EXPECT_EQ(ids, c.ids);
  }
}

// "beef" equals the folded name and also starts the id. Counted twice, a single organisation would
// look like an ambiguous argument.
TEST(MatchOrgsTest, AnOrganisationMatchingBothWaysCountsOnce) {
  const std::vector<orgListing> orgs = {{"beef-1", "BEEF", "", "", false}};
  EXPECT_EQ(matchOrgs(orgs, "beef").size(), 1u);
}

// Printed raw, the escape byte would start a terminal sequence, such as one that sets the window
// title. Both functions spell it out; visibleLines leaves newlines and tabs alone for text of
// several lines.
TEST(VisibleTest, ServiceTextShowsItsControlCharacters) {
  EXPECT_EQ(visible("Acme\x1b]0;owned\x07\tCorp"), "Acme\\x1b]0;owned\\x07\\tCorp");
  EXPECT_EQ(visibleLines("line one\nline\ttwo\x1b[2J"), "line one\nline\ttwo\\x1b[2J");
}

TEST(AccountCommandsTest, AreRegisteredInTheirGroupsInOrder) {
  testing::IsolatedEnv iso;
  const testing::RunResult r = testing::RunZindle({});
  ASSERT_EQ(r.status, 0);
  const char* ordered[] = {"Your vault:", "  export",     "  stats",     "  browse",
                           "Identity:",   "  whoami",     "  orgs",      "  use",
                           "  keys",      "Maintenance:", "  telemetry", "  help"};
  std::size_t pos = 0;
  for (const char* want : ordered) {
    // Searching from the previous hit makes the test one of order: an entry that is printed too
    // early is not found.
    const auto at = r.out.find(want, pos);
    ASSERT_NE(at, std::string::npos) << want << "\n" << r.out;
    pos = at;
  }
}

}  // namespace
}  // namespace zindle::cli
