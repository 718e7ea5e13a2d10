// `zindle remember` against a stand-in service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

using nlohmann::json;

constexpr const char* kStored = R"({"memory_id":"m-1","namespace":"ops"})";

class RememberTest : public VaultTest {
 protected:
  // Scripts the fixture's service_ only; a test with its own ServiceStandIn has to call On on that
  // instance instead.
  void Answers(int status, const std::string& body) {
    service_.On("POST", "/api/v1/memories", Answer{status, body});
  }
};

// An option that is absent or given as an empty string must leave its member out, while a given
// zero is sent: `--ttl 0` becomes "ttl_seconds":0. Arguments are joined with one blank and only
// the ends are trimmed, so "  hello" and "world " give "hello world", but "a\n\nb    c" stays
// whole. A lone "-" takes the text from standard input even on a console; followed by another
// argument it is ordinary text.
TEST_F(RememberTest, SendsOneMemberPerGivenOption) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;
    bool console;
    json body;
  } cases[] = {
      {"words",
       {"remember", "we", "deploy"},
       "",
       true,
       {{"content", "we deploy"}, {"content_type", "text"}}},
      {"piped",
       {"remember"},
       "  fix the build  \n",
       false,
       {{"content", "fix the build"}, {"content_type", "text"}}},
      {"dash reads a console",
       {"remember", "-"},
       "from stdin\n",
       true,
       {{"content", "from stdin"}, {"content_type", "text"}}},
      {"dash and more",
       {"remember", "-", "extra"},
       "ignored",
       false,
       {{"content", "- extra"}, {"content_type", "text"}}},
      {"joined and trimmed",
       {"remember", "  hello", "world "},
       "",
       true,
       {{"content", "hello world"}, {"content_type", "text"}}},
      {"ttl zero",
       {"remember", "x", "--ttl", "0"},
       "",
       true,
       {{"content", "x"}, {"content_type", "text"}, {"ttl_seconds", 0}}},
      {"ttl negative",
       {"remember", "x", "--ttl=-5"},
       "",
       true,
       {{"content", "x"}, {"content_type", "text"}, {"ttl_seconds", -5}}},
      {"tags whole and ordered",
       {"remember", "x", "--tag", "b", "--tag", "a,c"},
       "",
       true,
       {{"content", "x"}, {"content_type", "text"}, {"metadata", {{"tags", {"b", "a,c"}}}}}},
      {"every option",
       {"remember", "x", "-n", "project:zindle", "--type", "code", "--visibility", "team", "--team",
        "t-1", "--session", "s-1", "--occurred-at", "not a date", "--force"},
       "",
       true,
       {{"content", "x"},
        {"content_type", "code"},
        {"namespace", "project:zindle"},
        {"visibility", "team"},
        {"team_id", "t-1"},
        {"session_id", "s-1"},
        {"occurred_at", "not a date"},
        {"allow_duplicate", true}}},
      {"empty values send nothing",
       {"remember", "x", "-n", "", "--visibility", "", "--team", "", "--session", ""},
       "",
       true,
       {{"content", "x"}, {"content_type", "text"}}},
      {"line ends and blanks kept inside",
       {"remember", "a\n\nb    c"},
       "",
       true,
       {{"content", "a\n\nb    c"}, {"content_type", "text"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service in each round keeps requests of earlier cases out of the count below. The
    // sign-in has to be repeated with it, because the URL belongs to this one service.
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("POST", "/api/v1/memories", Answer{201, kStored});

    const RunResult r = RunZindle(c.args, c.stdinText, c.console);

    EXPECT_EQ(r.status, 0) << r.err;
    // The same text is expected even where the command sends "project:zindle": the namespace
    // printed is the one in the answer, not the one asked for.
    EXPECT_EQ(r.out, "Stored in ops\n  m-1\n");
    EXPECT_EQ(r.err, "");
    const auto sent = service.requests();
    // ASSERT rather than EXPECT, because sent[0] would index an empty vector if nothing had
    // arrived.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/api/v1/memories");
    EXPECT_EQ(sent[0].query, "");
    // Compares the raw text. nlohmann::json keeps object keys sorted and dump() adds no blanks, so
    // the command must send compact JSON with its members in key order, whatever their order in
    // the table.
    EXPECT_EQ(sent[0].body, c.body.dump());
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kVaultToken);
    EXPECT_EQ(sent[0].header("X-Zindle-Command"), "remember");
  }
}

// Text counts as missing when nothing is left after trimming, and ideographic and no-break spaces
// are trimmed like ASCII blanks. The visibility must match exactly: "Team" is refused here, while
// "team" is sent in the test above.
TEST_F(RememberTest, RefusesBeforeSending) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;
    bool console;
    std::string err;
    int status;
  } cases[] = {
      {"no text on a console",
       {"remember"},
       "",
       true,
       "Error: Nothing to store. Pass the text, or pipe it in.\n",
       2},
      {"only blanks piped",
       {"remember"},
       " \n\t \n",
       false,
       "Error: Nothing to store. Pass the text, or pipe it in.\n",
       2},
      {"blank arguments on a console",
       {"remember", " ", ""},
       "",
       true,
       "Error: Nothing to store. Pass the text, or pipe it in.\n",
       2},
      {"only ideographic spaces",
       {"remember", "\xe3\x80\x80\xe3\x80\x80"},
       "",
       true,
       "Error: Nothing to store. Pass the text, or pipe it in.\n",
       2},
      {"only no-break spaces piped",
       {"remember"},
       "\xc2\xa0\n\xe2\x80\x83\n",
       false,
       "Error: Nothing to store. Pass the text, or pipe it in.\n",
       2},
      {"visibility is case-sensitive",
       {"remember", "x", "--visibility", "Team"},
       "",
       true,
       "Error: invalid --visibility \"Team\" (choose: agent-private, user-private, team, "
       "org-public)\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunZindle(c.args, c.stdinText, c.console);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop: no case scripts or sends anything, so a single request from any
  // of them fails the test.
  EXPECT_TRUE(service_.requests().empty());
}

// Signed in, both argument lists would be refused with status 2, one for missing text and one for
// the visibility. Status 3 shows that `remember` looks at the credentials before either; `recall`
// and `ls` check their options first.
TEST_F(RememberTest, NotSignedInComesFirst) {
  SignOut();
  // Naming the type on the first element lets the compiler deduce the initializer list; the second
  // braced list is then converted to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"remember"}, {"remember", "x", "--visibility", "bogus"}}) {
    const RunResult r = RunZindle(args, "", true);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error: No valid credentials. Run `zindle login` first.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

// A value that is not a number stops the command with status 2, whereas zero and negative numbers
// are passed on to the service. The error text is left unchecked.
TEST_F(RememberTest, AnUnusableTtlIsAFlagError) {
  const RunResult r = RunZindle({"remember", "x", "--ttl", "soon"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(service_.requests().empty());
}

// The "deduplicated" flag decides the outcome, not the presence of "dedup" or its kind: false with
// kind "near" still prints "Stored in". An empty kind reads as "duplicate" and a null similarity
// is left out. Similarities are rounded to two decimals, so 0.987 prints as 0.99 and 0.456 as
// 0.46. Quiet drops the "Stored in" line but neither the id nor the notice about an existing
// memory.
TEST_F(RememberTest, PrintsEachOutcome) {
  // Here `status` is the HTTP status the service answers with and `exit` the status of the
  // program, so 409 maps to 7.
  const struct {
    const char* name;
    std::vector<std::string> flags;
    int status;
    std::string body;
    std::string out;
    std::string err;
    int exit;
  } cases[] = {
      {"stored", {}, 200, kStored, "Stored in ops\n  m-1\n", "", 0},
      {"created", {}, 201, kStored, "Stored in ops\n  m-1\n", "", 0},
      {"quiet keeps the id", {"--quiet"}, 201, kStored, "  m-1\n", "", 0},
      {"deduplicated without kind",
       {},
       200,
       R"({"memory_id":"m-0","namespace":"ops","dedup":{"deduplicated":true,"kind":"",
           "similarity":null}})",
       "  m-0  ops\n",
       "Already known (duplicate) — kept the existing memory, nothing new was stored.\n",
       0},
      {"deduplicated with similarity",
       {"-q"},
       200,
       R"({"memory_id":"m-0","namespace":"ops","dedup":{"deduplicated":true,"kind":"near",
           "similarity":0.987}})",
       "  m-0  ops\n",
       "Already known (near, similarity 0.99) — kept the existing memory, nothing new was "
       "stored.\n",
       0},
      {"not deduplicated",
       {},
       200,
       R"({"memory_id":"m-2","namespace":"ops","dedup":{"deduplicated":false,"kind":"near"}})",
       "Stored in ops\n  m-2\n",
       "",
       0},
      {"conflict",
       {},
       409,
       R"({"detail":{"requested":"infra","suggested":[{"namespace":"infrastructure",
           "similarity":0.912}]}})",
       "",
       "Error: Namespace \"infra\" looks like one you already have. Existing: infrastructure "
       "(0.91). Re-run with -n <existing namespace>, or --force to create it anyway.\n",
       7},
      {"conflict with two suggestions and a quote",
       {},
       409,
       R"({"detail":{"requested":"a\"b","suggested":[{"namespace":"ab","similarity":0.5},
           {"namespace":"a-b","similarity":0.456}]}})",
       "",
       "Error: Namespace \"a\\\"b\" looks like one you already have. Existing: ab (0.50), a-b "
       "(0.46). Re-run with -n <existing namespace>, or --force to create it anyway.\n",
       7},
      {"conflict without suggestions",
       {},
       409,
       R"({"detail":{"requested":"x","suggested":[]}})",
       "",
       "Error: Namespace \"x\" looks like one you already have. Re-run with -n <existing "
       "namespace>, or --force to create it anyway.\n",
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("POST", "/api/v1/memories", Answer{c.status, c.body});
    std::vector<std::string> args = {"remember", "text"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());

    const RunResult r = RunZindle(args);

    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Holds for the conflicts too: a 409 is reported, and the request is not repeated.
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

TEST_F(RememberTest, JSONModePrintsOnlyTheAnswer) {
  // The sample tells reformatting from re-serializing: 1.50 would come back as 1.5 from a double,
  // and sorted keys would put "dedup" before "memory_id". The output must keep both as received
  // and change only the white space.
  const std::string body =
      R"({"memory_id":"m-0","dedup":{"deduplicated":true,"similarity":1.50},"tags":[]})";
  const std::string indented =
      "{\n  \"memory_id\": \"m-0\",\n  \"dedup\": {\n    \"deduplicated\": true,\n"
      "    \"similarity\": 1.50\n  },\n  \"tags\": []\n}\n";
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--json"}, {"--output", "json"}, {"--json", "-q"}}) {
    Answers(200, body);
    std::vector<std::string> args = {"remember", "x"};
    args.insert(args.end(), flags.begin(), flags.end());
    const RunResult r = RunZindle(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, indented);
    // The answer says "deduplicated":true, which in text mode puts a notice on standard error;
    // JSON mode must leave that stream empty.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace zindle::testing
