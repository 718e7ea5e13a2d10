// `zindle use` against a stand-in service: resolving the argument, the
// verification request, and the credentials file before and after.
#include <gtest/gtest.h>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"

namespace zindle::testing {
namespace {

// The ids overlap on purpose. kAcme and kEquipe share "3f2b8c1e-" and differ in the next digit, so
// "3f2b8c1e" fits both while "3f2b8c1e-7" fits kEquipe alone. kFamily begins with "acbd", which is
// also the name of kNamedAcbd's organisation. Changing a leading digit here changes which rows
// below are ambiguous.
constexpr const char* kAcme = "3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b";
constexpr const char* kEquipe = "3f2b8c1e-77aa-4e6b-9a7c-5b1d2e3f4a5b";
constexpr const char* kFamily = "acbd0000-1111-4222-8333-444455556666";
constexpr const char* kNamedAcbd = "9d0e1f2a-3b4c-4d5e-8f60-718293a4b5c6";
constexpr const char* kUnnamed = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";

// The membership list, in the order in which the "You belong to" message repeats it. The last
// entry has an empty name, so that message falls back to its id.
const std::string kOrgList = std::string(R"([
    {"org_id":")") + kAcme + R"(","name":"Acme","active":true},
    {"org_id":")" + kEquipe + R"(","name":"Équipe"},
    {"org_id":")" + kFamily + R"(","name":"Family"},
    {"org_id":")" + kNamedAcbd +
                             R"(","name":"acbd"},
    {"org_id":")" + kUnnamed +
                             R"(","name":""}])";

// The helpers work on the "prod" file, which the base constructor has already filled with a
// sign-in that has no organisation selected.
class UseTest : public VaultTest {
 protected:
  // Returns the raw text, so a comparison also notices a rewrite that changes nothing but the
  // layout.
  std::string credentialsFile() const { return ReadFile(config::CredentialsPath("prod")); }
  // Needs a stored sign-in, because the loaded optional is dereferenced unchecked; not for use
  // after SignOut().
  std::string activeOrg() const { return config::LoadCredentials("prod")->ActiveOrgID; }
  // Loads and saves the whole record, so the tokens and the service address stay as they were.
  void Select(const std::string& id) {
    config::Credentials c = *config::LoadCredentials("prod");
    c.ActiveOrgID = id;
    c.Save();
  }
  // A second call replaces the earlier answer, which lets a loop set a new one for each row.
  void Me(int status, const std::string& body) {
    service_.On("GET", "/api/v1/me", Answer{status, body});
  }
  // The X-Organization-ID of the verification request, or "(none)" when
  // none was sent.
  std::string verifiedWith() const {
    // A request sent without the header yields "", which keeps it apart from "(none)", where no
    // verification took place.
    for (const SentRequest& s : service_.requests()) {
      if (s.path == "/api/v1/me") return s.header("X-Organization-ID");
    }
    return "(none)";
  }
};

// A name has to match in full but in either case, also beyond ASCII ("équipe" finds "Équipe"), so
// "Acm" finds nothing. A partial id is compared case-sensitively: "3F2B8C1E-0" fails although its
// lower-case form would pick kAcme. Name and id matches are counted together, so "acbd" has two,
// one by name and one by id.
TEST_F(UseTest, ResolvesTheArgumentAmongTheMemberships) {
  const struct {
    const char* arg;
    int status;
    std::string out;  // standard output, or the error line
    std::string verified;
  } cases[] = {
      {"Acme", 0, "✓ Active org → Acme (" + std::string(kAcme) + ")  role=admin\n", kAcme},
      {"ACME", 0, "✓ Active org → Acme (" + std::string(kAcme) + ")  role=admin\n", kAcme},
      {"équipe", 0, "✓ Active org → Équipe (" + std::string(kEquipe) + ")  role=admin\n", kEquipe},
      {"3f2b8c1e-7", 0, "✓ Active org → Équipe (" + std::string(kEquipe) + ")  role=admin\n",
       kEquipe},
      // Without a name the service's name, then the id, is shown.
      {"5e6f", 0, "✓ Active org → Served Name (" + std::string(kUnnamed) + ")  role=admin\n",
       kUnnamed},
      {"3f2b8c1e", 2, "Error: '3f2b8c1e' is ambiguous (2 matches) — use the full org id.\n",
       "(none)"},
      // A name that is also the start of another organisation's id.
      {"acbd", 2, "Error: 'acbd' is ambiguous (2 matches) — use the full org id.\n", "(none)"},
      {"3F2B8C1E-0", 6,
       "Error: no org matches '3F2B8C1E-0'. You belong to: Acme, Équipe, Family, acbd, " +
           std::string(kUnnamed) + "\n",
       "(none)"},
      {"Acm", 6,
       "Error: no org matches 'Acm'. You belong to: Acme, Équipe, Family, acbd, " +
           std::string(kUnnamed) + "\n",
       "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("GET", "/api/v1/me/orgs", Answer{200, kOrgList});
    // The same name is served for each row, so the rows that print "Acme" or "Équipe" show that
    // the listed name wins over the served one.
    service.On("GET", "/api/v1/me",
               Answer{200, R"({"org_name":"Served Name","org_role":"admin"})"});

    const RunResult r = RunZindle({"use", c.arg});

    EXPECT_EQ(r.status, c.status);
    // One column holds the expected text of either stream: standard output when the row succeeds,
    // standard error when it fails.
    EXPECT_EQ(c.status == 0 ? r.out : r.err, c.out);
    std::string verified = "(none)";
    for (const SentRequest& s : service.requests()) {
      if (s.path == "/api/v1/me") verified = s.header("X-Organization-ID");
    }
    EXPECT_EQ(verified, c.verified);
    // A failed row must leave the selection empty, as the sign-in above stored it.
    EXPECT_EQ(activeOrg(), c.status == 0 ? c.verified : "");
  }
}

// No route for the membership list exists here, and OnlyRequest() would fail the test if the list
// were asked for as well.
TEST_F(UseTest, AFullIdIsTakenWithoutListingAndTheServiceDecides) {
  const std::string upper = "3F2B8C1E-0D4A-4E6B-9A7C-5B1D2E3F4A5B";
  // An empty role is printed as "?", the same as an absent one.
  Me(200, R"({"org_name":"Acme","org_role":""})");

  // The surrounding blanks and the tab are cut off, but the upper-case spelling is kept: it must
  // turn up unchanged in the output, the header and the file.
  const RunResult r = RunZindle({"use", "  " + upper + "\t"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Active org → Acme (" + upper + ")  role=?\n");
  const SentRequest sent = OnlyRequest();
  EXPECT_EQ(sent.path, "/api/v1/me");
  EXPECT_EQ(sent.header("X-Organization-ID"), upper);
  EXPECT_EQ(sent.header("X-Zindle-Command"), "use");
  EXPECT_EQ(activeOrg(), upper);
}

// The status alone decides whether the switch holds. With 200, an empty object, text that is not
// JSON and a name of the wrong type still count as success; just the display falls back to the id
// and "?". A full id skips the list, so no name comes from there either.
TEST_F(UseTest, TheIdIsShownWhenNoNameIsKnown) {
  for (const char* body : {R"({})", "not json", R"({"org_name":5})"}) {
    SCOPED_TRACE(body);
    Me(200, body);
    const RunResult r = RunZindle({"use", kAcme});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ Active org → " + std::string(kAcme) + " (" + kAcme + ")  role=?\n");
  }
}

// Both starting points are covered, with and without an earlier selection. 401 and 403 share one
// message that leaves out the service's text; the other statuses quote it, with an escape byte
// spelled out as the four characters \x1b. The exit status follows the answer: 5 for 401 and 403,
// 6 for 404, 8 for 429, 1 for 500.
TEST_F(UseTest, ARefusedSwitchLeavesTheFileByteIdentical) {
  const struct {
    const char* previous;
    int status;
    const char* body;
    int exit;
    std::string err;
  } cases[] = {
      {"", 403, "forbidden", 5,
       "Error: Not a member of org " + std::string(kEquipe) +
           " (access denied) — active org unchanged.\n"},
      {kAcme, 403, "forbidden", 5,
       "Error: Not a member of org " + std::string(kEquipe) +
           " (access denied) — active org unchanged.\n"},
      {kAcme, 401, "who?", 5,
       "Error: Not a member of org " + std::string(kEquipe) +
           " (access denied) — active org unchanged.\n"},
      {kAcme, 500, "oops\x1b[2J", 1,
       "Error: switch verification failed: 500 oops\\x1b[2J — active org unchanged.\n"},
      {"", 404, "gone", 6, "Error: switch verification failed: 404 gone — active org unchanged.\n"},
      {kAcme, 429, "later", 8,
       "Error: switch verification failed: 429 later — active org unchanged.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after '" + c.previous + "'");
    // Has to come before the snapshot, since selecting rewrites the file.
    Select(c.previous);
    const std::string before = credentialsFile();
    Me(c.status, c.body);

    const RunResult r = RunZindle({"use", kEquipe});

    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(verifiedWith(), kEquipe);
    // The new selection is saved before it is verified, so equality here means that it was taken
    // out again without leaving a trace.
    EXPECT_EQ(credentialsFile(), before);
  }
}

TEST_F(UseTest, ARefusedSwitchKeepsWhatOtherProcessesSavedMeanwhile) {
  Select(kAcme);
  // The handler runs while the command waits for its answer, so this save lands between the
  // command's own save of kEquipe and its attempt to undo it.
  service_.On("GET", "/api/v1/me", [this](const httplib::Request&, httplib::Response& res) {
    // While the switch is verified, another process refreshes the sign-in
    // and another `use` selects an organisation of its own.
    config::Credentials other = *config::LoadCredentials("prod");
    other.AccessToken = "tok-refreshed";
    other.RefreshToken = "rt-rotated";
    other.ActiveOrgID = kFamily;
    other.Save();
    res.status = 403;
    res.set_content("forbidden", "text/plain");
  });

  const RunResult r = RunZindle({"use", kEquipe});

  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Error: Not a member of org " + std::string(kEquipe) +
                       " (access denied) — active org unchanged.\n");
  // Putting kAcme back would undo the other selection.
  const config::Credentials saved = *config::LoadCredentials("prod");
  // The undo applies just while the file still holds the selection this command wrote. It wrote
  // kEquipe and finds kFamily, so it leaves the file's selection alone.
  EXPECT_EQ(saved.ActiveOrgID, kFamily);
  EXPECT_EQ(saved.AccessToken, "tok-refreshed");
  EXPECT_EQ(saved.RefreshToken, "rt-rotated");
}

TEST_F(UseTest, AnUnreachableServiceLeavesTheFileByteIdentical) {
  // Signing in stores a record without a selection, so it must precede Select(), and both must
  // precede the snapshot.
  SignInAt("http://127.0.0.1:9");  // discard port: nothing listens
  Select(kAcme);
  const std::string before = credentialsFile();

  const RunResult r = RunZindle({"use", kEquipe});

  EXPECT_EQ(r.status, 4);
  // Compares the beginning alone: the text in the parentheses is the connection error's own
  // wording, which the test does not fix.
  EXPECT_EQ(r.err.rfind("Error: Cannot reach http://127.0.0.1:9 (", 0), 0u) << r.err;
  EXPECT_EQ(credentialsFile(), before);
}

// These rows fail while the arguments are checked or the name is resolved, before a selection is
// saved. A name can match and still be refused: "acme" leads to "acme-1", which is not a UUID. A
// no-break space counts as blank, so that argument is treated like a missing one.
TEST_F(UseTest, RefusalsBeforeTheSwitchNeverWriteTheFile) {
  const struct {
    std::vector<std::string> args;
    // Rows that fail on their arguments leave this as {}, which is status 200 with an empty body.
    Answer orgs;
    int exit;
    std::string err;
  } cases[] = {
      {{"use", "acme"},
       {503, "maintenance"},
       9,
       "Error: could not list orgs to resolve 'acme': 503 maintenance\n"},
      {{"use", "acme"},
       {403, "no\x07"},
       5,
       "Error: could not list orgs to resolve 'acme': 403 no\\x07\n"},
      {{"use", "acme"}, {200, "[]"}, 6, "Error: no org matches 'acme'. You belong to: (none)\n"},
      {{"use", "acme"},
       {200, R"({"orgs":[]})"},
       1,
       "Error: invalid JSON in the answer: expected a list, got an object\n"},
      {{"use", "acme"},
       {200, R"([{"org_id":"acme-1","name":"Acme"}])"},
       1,
       "Error: resolved id 'acme-1' is not a valid UUID.\n"},
      {{"use", "acme"},
       {200, R"([{"org_id":"x\u001b[2J","name":"acme"}])"},
       1,
       "Error: resolved id 'x\\x1b[2J' is not a valid UUID.\n"},
      {{"use"}, {}, 2, "Error: give an org (id, id prefix, or name), or --clear.\n"},
      {{"use", " \t\u00a0"}, {}, 2, "Error: give an org (id, id prefix, or name), or --clear.\n"},
      {{"use", kAcme, "--clear"}, {}, 2, "Error: pass either an org or --clear, not both.\n"},
      {{"use", "a", "b"}, {}, 2, "Error: accepts at most 1 arg(s), received 2\n"},
  };
  // One selection and one snapshot serve the whole loop, because no row may write.
  Select(kAcme);
  const std::string before = credentialsFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    service_.On("GET", "/api/v1/me/orgs", c.orgs);
    const RunResult r = RunZindle(c.args);
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(credentialsFile(), before);
  }
  // Checked once at the end, since the log of service_ spans the rows and a single verification
  // among them would show up.
  EXPECT_EQ(verifiedWith(), "(none)");
}

// The sign-in is checked before the arguments. With a sign-in, a bare `use` or an organisation
// together with --clear exits with 2; here both exit with 3.
TEST_F(UseTest, EveryCaseNeedsASignInFirst) {
  SignOut();
  for (const auto& args : {std::vector<std::string>{"use", "acme"}, std::vector<std::string>{"use"},
                           std::vector<std::string>{"use", "acme", "--clear"},
                           std::vector<std::string>{"use", "--clear"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = RunZindle(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error: No valid credentials. Run `zindle login` first.\n");
  }
  EXPECT_TRUE(service_.requests().empty());
}

// The service has no say in clearing, so it works without asking it.
TEST_F(UseTest, ClearDropsTheSelectionWithoutARequest) {
  Select(kAcme);

  const RunResult r = RunZindle({"use", "--clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Cleared the selected organisation (" + std::string(kAcme) +
                       "). Requests now use the organisation on your sign-in.\n");
  EXPECT_EQ(activeOrg(), "");

  // Taken after the first clear, to show that clearing with nothing selected leaves the file as it
  // is. --quiet does not silence that message.
  const std::string cleared = credentialsFile();
  const RunResult again = RunZindle({"use", "--clear", "--quiet"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "No active organisation was selected — nothing to clear.\n");
  EXPECT_EQ(credentialsFile(), cleared);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(UseTest, TheSelectionTravelsWithLaterRequests) {
  service_.On("GET", "/api/v1/me/orgs", Answer{200, kOrgList});
  // One answer serves two commands: the verification by `use` and the identity request by
  // `whoami`.
  Me(200, R"({"email":"a@b.c","org_id":")" + std::string(kFamily) + R"(","org_name":"Family"})");
  // Stops the test on failure, as nothing below means anything without a saved selection.
  ASSERT_EQ(RunZindle({"use", "family"}).status, 0);

  const RunResult r = RunZindle({"whoami"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  ↳ selected locally via `zindle use " + std::string(kFamily) + "`\n"),
            std::string::npos)
      << r.out;
  // The last request is the one from `whoami`; those from `use` were logged before it.
  EXPECT_EQ(service_.requests().back().header("X-Organization-ID"), kFamily);
}

// Another process refreshing the sign-in, as a refresh does it: under the
// file's lock, changing the tokens only.
void RefreshElsewhere(const std::string& token) {
  config::UpdateCredentials("prod", [&](std::optional<config::Credentials>& current) {
    current->AccessToken = token;
    current->RefreshToken = token + "-refresh";
    return config::Update::kSave;
  });
}

TEST_F(UseTest, ASuccessfulSwitchKeepsTokensRefreshedElsewhereMeanwhile) {
  // Once while the organisations are listed (before the selection is
  // saved), once while the switch is verified (after).
  service_.On("GET", "/api/v1/me/orgs", [](const httplib::Request&, httplib::Response& res) {
    RefreshElsewhere("tok-refreshed-first");
    res.set_content(kOrgList, "application/json");
  });
  service_.On("GET", "/api/v1/me", [](const httplib::Request&, httplib::Response& res) {
    RefreshElsewhere("tok-refreshed-again");
    res.set_content(R"({"org_name":"Family","org_role":"viewer"})", "application/json");
  });

  const RunResult r = RunZindle({"use", "family"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Active org → Family (" + std::string(kFamily) + ")  role=viewer\n");
  const config::Credentials after = *config::LoadCredentials("prod");
  // Each save by the command has to start from the file as it is then. Writing back the record it
  // loaded at its start would restore the fixture's token.
  EXPECT_EQ(after.AccessToken, "tok-refreshed-again");
  EXPECT_EQ(after.RefreshToken, "tok-refreshed-again-refresh");
  EXPECT_EQ(after.ActiveOrgID, kFamily);
  // The verification went out with the tokens as the selection found them.
  const auto sent = service_.requests();
  // The list request comes first and the verification second, which the index below relies on.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-refreshed-first");
}

TEST_F(UseTest, ARefusedSwitchPutsBackTheSelectionButNotTheOldTokens) {
  // Another process refreshes the tokens while the switch is being
  // verified; putting the old selection back must not bring the old tokens
  // back too.
  service_.On("GET", "/api/v1/me", [](const httplib::Request&, httplib::Response& res) {
    // This copy already contains kEquipe, saved before the verification. Saving it writes kEquipe
    // back along with the new token, and the undo still has to remove it.
    config::Credentials c = *config::LoadCredentials("prod");
    c.AccessToken = "tok-refreshed-elsewhere";
    c.Save();
    res.status = 403;
    res.body = "no";
  });

  // A full id skips the list, so the handler above runs during the one request there is.
  const RunResult r = RunZindle({"use", kEquipe});

  EXPECT_EQ(r.status, 5);
  const config::Credentials after = *config::LoadCredentials("prod");
  EXPECT_EQ(after.AccessToken, "tok-refreshed-elsewhere");
  // The sign-in had no selection, so undoing the switch means going back to an empty one.
  EXPECT_EQ(after.ActiveOrgID, "");
}

}  // namespace
}  // namespace zindle::testing
