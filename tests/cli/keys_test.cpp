// `zindle keys` against a stand-in service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_testing.h"
#include "cli/keys.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

using nlohmann::json;

// The expected outputs below spell this text out again, so changing it here means changing them
// too.
constexpr const char* kNewKey = "zk_live_8f2c41d09e";

TEST(KeysHelpersTest, AgentPathKeepsTheIdOneSegment) {
  // The suffix is appended as given, slash included; the id is the part that gets percent-encoded.
  EXPECT_EQ(cli::agentPath("ag-1", "/rotate-key"), "/api/v1/agents/ag-1/rotate-key");
  // The slash and the space in the id become %2F and %20, so a slash in an id adds no further path
  // segment.
  EXPECT_EQ(cli::agentPath("a/b c", ""), "/api/v1/agents/a%2Fb%20c");
  EXPECT_EQ(cli::agentPath("..", "/revoke"), "/api/v1/agents/../revoke");
  EXPECT_EQ(cli::agentPath("x?y#z", "/approve"), "/api/v1/agents/x%3Fy%23z/approve");
}

TEST(KeysHelpersTest, AgentPlatformReadsTheFirstTag) {
  // A tag is "[agent=", then one or more lowercase letters, digits or hyphens, then "]". The first
  // complete tag wins. When one breaks off the search goes on, and a new opening inside the broken
  // part counts, so "[agent=a[agent=b]" gives "b".
  const struct {
    const char* description;
    const char* platform;
  } cases[] = {
      {"[agent=cursor-cloud] Issued via `zindle keys create`", "cursor-cloud"},
      {"nightly job [agent=chatgpt]", "chatgpt"},
      {"[agent=a1] and [agent=b2]", "a1"},
      {"[agent=Cursor] capitals are not a tag", ""},
      {"[agent=my_bot] nor underscores", ""},
      {"[agent=] empty", ""},
      {"[agent=x", ""},
      {"[agent=[agent=x] a tag right after an unfinished one", "x"},
      {"[agent=ab cd] [agent=ef]", "ef"},
      {"[agent=a[agent=b]", "b"},
      {"agent=x] [agent=-]", "-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(cli::agentPlatform(c.description), c.platform);
  }
}

TEST(KeysHelpersTest, AgentPlatformReadsLongRunsWithoutDeepRecursion) {
  // A matcher that recursed once per character could run out of stack on a value this long, so the
  // length itself is the test, both with a closing bracket and without.
  const std::string run(200000, 'a');
  EXPECT_EQ(cli::agentPlatform("[agent=" + run + "]"), run);
  EXPECT_EQ(cli::agentPlatform("[agent=" + run), "");
  std::string repeated;
  // Each unfinished tag is broken off by the opening of the next, so the search has to start over
  // 20,000 times before it reaches the one that closes.
  for (int i = 0; i < 20000; ++i) repeated += "[agent=ab";
  EXPECT_EQ(cli::agentPlatform(repeated + "[agent=z]"), "z");
}

TEST(KeysHelpersTest, WithoutAPIKeyCutsOnlyTheKeysValue) {
  // The rest of the body is kept as it came, spacing and trailing text included, so this works on
  // answers that are not valid JSON. Empty and null values hold no key and stay, and so does a
  // member of the same name inside another object.
  const struct {
    const char* body;
    const char* shown;
  } cases[] = {
      {R"({"agent_id":"a","api_key":"zk_secret","status":"queued"})",
       R"({"agent_id":"a","api_key":"[redacted]","status":"queued"})"},
      {R"({ "api_key" : "zk_secret" } trailing)", R"({ "api_key" : "[redacted]" } trailing)"},
      {R"({"api_key":"","detail":"no"})", R"({"api_key":"","detail":"no"})"},
      {R"({"api_key":null})", R"({"api_key":null})"},
      {R"({"detail":{"api_key":"nested stays"}})", R"({"detail":{"api_key":"nested stays"}})"},
      {"upstream timeout", "upstream timeout"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(cli::withoutAPIKey(c.body), c.shown);
  }
}

class KeysTest : public VaultTest {
 protected:
  // Standard input is passed as a pipe, not a console, and is empty unless a test supplies text.
  RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    return RunZindle(args, stdinText, false);
  }
};

TEST_F(KeysTest, CreateSendsTheAgentAndItsScopes) {
  const struct {
    std::vector<std::string> args;
    // Reading is the scope asked for by default; --write adds a second one, and --reason replaces
    // the default reason on both. --for puts its tag in front of the description, whether that is
    // the given text or the standard one.
    json body;
  } cases[] = {
      {{"--name", "ci"},
       {{"agent_name", "ci"},
        {"agent_description", "Issued via `zindle keys create`"},
        {"declared_scopes", {{{"scope", "memory:read"}, {"reason", "agent-default"}}}}}},
      {{"--name", "ci", "--for", "cursor-cloud"},
       {{"agent_name", "ci"},
        {"agent_description", "[agent=cursor-cloud] Issued via `zindle keys create`"},
        {"declared_scopes", {{{"scope", "memory:read"}, {"reason", "agent-default"}}}}}},
      {{"--name", "bot", "--write", "--reason", "ticket 42", "--description", "Nightly", "--for",
        "Chat GPT"},
       {{"agent_name", "bot"},
        {"agent_description", "[agent=Chat GPT] Nightly"},
        {"declared_scopes",
         {{{"scope", "memory:read"}, {"reason", "ticket 42"}},
          {{"scope", "memory:write"}, {"reason", "ticket 42"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // A new service for each case, so the single request checked below is the one this case sent.
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("POST", "/api/v1/agents",
               Answer{201, R"({"agent_id":"ag-1","api_key":"k","status":"active"})"});
    std::vector<std::string> args = {"keys", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const RunResult r = Run(args);

    EXPECT_EQ(r.status, 0) << r.err;
    const auto sent = service.requests();
    // The checks after this index the request, so a wrong count ends the test here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/api/v1/agents");
    EXPECT_EQ(json::parse(sent[0].body), c.body);
    EXPECT_EQ(sent[0].header("X-Zindle-Command"), "keys create");
  }
}

TEST_F(KeysTest, CreatePrintsTheKeyOnceWithItsState) {
  const struct {
    const char* name;
    std::vector<std::string> extra;
    const char* answer;
    // The status line appears when the answer has a status, and the label line when --for was
    // given. Labels are padded to one width and the text is compared exactly.
    const char* out;
    // The pending state is the one that adds a warning here. It goes to the error stream with the
    // command that approves the agent, while the service's own message is printed with the key;
    // the active case shows that its message is left out.
    const char* err;
  } cases[] = {
      {"active",
       {},
       R"({"agent_id":"ag-1","api_key":"zk_live_8f2c41d09e","status":"active","message":"x"})",
       "✓ Key created. Store it now — it is not shown again.\n"
       "  agent_id    : ag-1\n"
       "  api_key     : zk_live_8f2c41d09e\n"
       "  status      : active\n",
       ""},
      {"tagged, without a state",
       {"--for", "chatgpt"},
       R"({"agent_id":"ag-1","api_key":"zk_live_8f2c41d09e"})",
       "✓ Key created. Store it now — it is not shown again.\n"
       "  agent_id    : ag-1\n"
       "  api_key     : zk_live_8f2c41d09e\n"
       "  agent_label : chatgpt\n",
       ""},
      {"pending",
       {},
       R"({"agent_id":"ag-2","api_key":"zk_live_8f2c41d09e","status":"pending_approval",
           "message":"An admin must approve this agent."})",
       "✓ Key created. Store it now — it is not shown again.\n"
       "  agent_id    : ag-2\n"
       "  api_key     : zk_live_8f2c41d09e\n"
       "  status      : pending_approval\n"
       "  An admin must approve this agent.\n",
       "This key will NOT work yet — every request 401s until the agent is approved. Approve it "
       "with: zindle keys approve ag-2\n"},
      {"suspended, no message",
       {},
       R"({"agent_id":"ag-3","api_key":"zk_live_8f2c41d09e","status":"suspended"})",
       "✓ Key created. Store it now — it is not shown again.\n"
       "  agent_id    : ag-3\n"
       "  api_key     : zk_live_8f2c41d09e\n"
       "  status      : suspended\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status 200 is accepted here just as 201 is in the test above.
    service_.On("POST", "/api/v1/agents", Answer{200, c.answer});
    std::vector<std::string> args = {"keys", "create", "--name", "ci"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(KeysTest, CreateNeedsANameBeforeAnythingElse) {
  // Signed out on purpose: exit 2 instead of 3 then proves that the name is checked before the
  // credentials.
  SignOut();
  // A name that is missing and one that is empty get the same error.
  for (const auto& args : {std::vector<std::string>{"keys", "create"},
                           std::vector<std::string>{"keys", "create", "--name", ""}}) {
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: --name is required\n");
  }
  // With a name given the command gets as far as the credentials and fails there, still without a
  // request.
  const RunResult named = Run({"keys", "create", "--name", "ci"});
  EXPECT_EQ(named.status, 3);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(KeysTest, AnUnusableAnswerStillShowsItsKeyOnceBeforeTheError) {
  // A new key cannot be fetched again, so it has to be shown even when the rest of the answer is
  // of no use. This text precedes it on the error stream.
  const std::string saveIt =
      "The answer holds a new API key. Store it now — it is not shown again: ";
  const struct {
    const char* name;
    const char* cmd;
    const char* path;
    int status;
    std::string body;
    // The error may quote the answer, but with the key replaced, so the key is printed once and
    // not a second time inside the error.
    std::string error;
  } cases[] = {
      {"create, an unexpected status", "create", "/api/v1/agents", 202,
       std::string(R"({"agent_id":"ag-1","api_key":")") + kNewKey + R"(","status":"queued"})",
       R"(Error: Key creation failed: 202 {"agent_id":"ag-1","api_key":"[redacted]","status":"queued"})"
       "\n"},
      {"create, a member of the wrong type", "create", "/api/v1/agents", 201,
       std::string(R"({"agent_id":["ag-1"],"api_key":")") + kNewKey + R"("})",
       "Error: invalid JSON in the answer: \"agent_id\" is a list, expected a string\n"},
      {"rotate, an unexpected status", "rotate", "/api/v1/agents/ag-1/rotate-key", 500,
       std::string(R"({"api_key":")") + kNewKey + R"("})",
       "Error: Key rotation failed: 500 {\"api_key\":\"[redacted]\"}\n"},
      {"rotate, a member of the wrong type", "rotate", "/api/v1/agents/ag-1/rotate-key", 200,
       std::string(R"({"api_key":")") + kNewKey + R"(","status":7})",
       "Error: invalid JSON in the answer: \"status\" is a number, expected a string\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.On("POST", c.path, Answer{c.status, c.body});
    // Both commands issue a key; create needs a name and rotate an agent id.
    std::vector<std::string> args = std::string(c.cmd) == "create"
                                        ? std::vector<std::string>{"keys", "create", "--name", "ci"}
                                        : std::vector<std::string>{"keys", "rotate", "ag-1"};

    args.push_back("-q");  // quiet never hides the key
    const RunResult text = Run(args);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    // The key comes before the error, and in text mode both go to the error stream, which leaves
    // standard output empty.
    EXPECT_EQ(text.err, saveIt + kNewKey + "\n" + c.error);

    // In JSON mode a script finds the key in the answer on standard output.
    args.push_back("--output=json");
    const RunResult scripted = Run(args);
    EXPECT_EQ(scripted.status, 1);
    // The full answer is passed on, also when its status or a member's type made the command fail.
    EXPECT_EQ(json::parse(scripted.out), json::parse(c.body));
    // The notice on the error stream points to standard output without repeating the key.
    EXPECT_EQ(scripted.err,
              "The answer on standard output holds a new API key. Store it now — it is not "
              "shown again.\n" +
                  c.error);
  }
}

TEST_F(KeysTest, AnUnusableAnswerWithoutAKeyIsOnlyTheError) {
  // None of these answers holds a usable key: it is absent, empty or a number, or the text does
  // not parse. The notice about storing a key must therefore not appear.
  const struct {
    int status;
    const char* body;
    const char* err;
  } cases[] = {
      {202, R"({"status":"queued"})", "Error: Key creation failed: 202 {\"status\":\"queued\"}\n"},
      {202, R"({"api_key":""})", "Error: Key creation failed: 202 {\"api_key\":\"\"}\n"},
      {201, R"({"api_key":7})",
       "Error: invalid JSON in the answer: \"api_key\" is a number, expected a string\n"},
      {201, "not json",
       "Error: invalid JSON in the answer: invalid character 'o' in literal null (expecting "
       "'u')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service_.On("POST", "/api/v1/agents", Answer{c.status, c.body});
    // Without a key JSON mode has nothing to rescue, so standard output stays empty and both modes
    // print the same error.
    for (const char* mode : {"text", "json"}) {
      const RunResult r = Run({"keys", "create", "--name", "ci", "--output", mode});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(KeysHelpersTest, IssuedKeyIsAnyNonEmptyStringKey) {
  // More forgiving than the full decoding: a wrong type elsewhere or text after the object does
  // not hide the key. Of two members with the same name the last wins, and escapes are decoded to
  // UTF-8. Nested keys and values that are not strings give an empty result.
  const struct {
    const char* body;
    const char* key;
  } cases[] = {
      {R"({"api_key":"zk_1","status":7})", "zk_1"},
      {R"({"api_key":"zk_1"} trailing)", "zk_1"},
      {R"({"api_key":"old","api_key":"zk_2"})", "zk_2"},
      {R"({"api_key":"zk_\u00e9"})", "zk_\xc3\xa9"},
      {R"({"api_key":""})", ""},
      {R"({"api_key":null})", ""},
      {R"({"api_key":["zk_1"]})", ""},
      {R"({"detail":{"api_key":"nested"}})", ""},
      {R"(["zk_1"])", ""},
      {"zk_1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(cli::issuedKey(c.body), c.key);
  }
}

TEST_F(KeysTest, RotateIssuesANewKey) {
  // The route is registered in its encoded form, so the command gets this answer just when it
  // sends the slash of "a/b" as %2F.
  service_.On("POST", "/api/v1/agents/a%2Fb/rotate-key",
              Answer{201, std::string(R"({"agent_id":"a/b","api_key":")") + kNewKey +
                              R"(","status":"active"})"});

  const RunResult r = Run({"keys", "rotate", "a/b"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ Key rotated. The old key is now invalid.\n"
            "  agent_id : a/b\n"
            "  api_key  : zk_live_8f2c41d09e\n"
            "  status      : active\n");
  const SentRequest sent = OnlyRequest();
  // Nothing has to be sent along, yet the body is an empty JSON object and not empty text.
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.header("X-Zindle-Command"), "keys rotate");
}

TEST_F(KeysTest, ApproveReportsTheNewState) {
  const struct {
    int status;
    // The agent is approved once the service answers 200; the body merely supplies the state to
    // print. If it has no status or does not parse, a question mark takes its place and the exit
    // status is still 0.
    const char* body;
    int exit;
    const char* out;
    const char* err;
  } cases[] = {
      {200, R"({"status":"active"})", 0, "✓ Agent approved — status is now active.\n", ""},
      {200, R"({})", 0, "✓ Agent approved — status is now ?.\n", ""},
      {200, "not json", 0, "✓ Agent approved — status is now ?.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each round relies on a later registration for the same route replacing the earlier answer.
    service_.On("POST", "/api/v1/agents/ag-1/approve", Answer{c.status, c.body});
    const RunResult r = Run({"keys", "approve", "ag-1"});
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(KeysTest, RevokeAsksFirstUnlessTold) {
  service_.On("POST", "/api/v1/agents/ag-1/revoke", Answer{200, "{}"});
  const char* prompt =
      "Revoke ag-1? Its API key stops working immediately and cannot be restored [y/N]: ";
  const char* done =
      "✓ Key revoked. It no longer authenticates.\n"
      "  Remove the row with: zindle keys delete ag-1\n";

  // An empty line takes the default shown as the capital N, so nothing is revoked.
  const RunResult declined = Run({"keys", "revoke", "ag-1"}, "\n");
  EXPECT_EQ(declined.status, 1);
  // The prompt ends without a line break, so the error follows on the same line.
  EXPECT_EQ(declined.err, std::string(prompt) + "Error: Aborted.\n");
  EXPECT_TRUE(service_.requests().empty());

  // Input that ends at once counts as no, so a script that forgets --yes revokes nothing.
  const RunResult noInput = Run({"keys", "revoke", "ag-1"});
  EXPECT_EQ(noInput.status, 1);
  EXPECT_TRUE(service_.requests().empty());

  // The answer is taken from a pipe too; a console is not required.
  const RunResult agreed = Run({"keys", "revoke", "ag-1"}, "y\n");
  EXPECT_EQ(agreed.status, 0) << agreed.err;
  EXPECT_EQ(agreed.err, prompt);
  EXPECT_EQ(agreed.out, done);

  for (const char* flag : {"--yes", "-y"}) {
    const RunResult told = Run({"keys", "revoke", "ag-1", flag});
    EXPECT_EQ(told.status, 0) << told.err;
    // With the flag the question is not even printed.
    EXPECT_EQ(told.err, "");
    EXPECT_EQ(told.out, done);
  }
  // One request from the run answered with y and one from each spelling of the flag; the declined
  // runs sent none.
  EXPECT_EQ(service_.requests().size(), 3u);
  EXPECT_EQ(service_.requests().back().header("X-Zindle-Command"), "keys revoke");
}

TEST_F(KeysTest, DeleteSucceedsOn200And204) {
  const struct {
    int status;
    int exit;
    const char* out;
    const char* err;
  } cases[] = {
      {204, 0, "✓ Agent deleted.\n", ""},
      {200, 0, "✓ Agent deleted.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A 204 carries no body, and the 200 brings text that is not JSON, so success has to rest on
    // the status alone.
    service_.On("DELETE", "/api/v1/agents/ag-1", Answer{c.status, c.status == 204 ? "" : "body"});
    const RunResult r = Run({"keys", "delete", "ag-1"});
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(service_.requests().back().method, "DELETE");
}

TEST_F(KeysTest, ADeleteRefusedWith400KeepsTheServicesReason) {
  // The command's own advice comes first in each case, and whatever readable reason the service
  // gave is added to it in brackets.
  const std::string advice =
      "Error: delete refused: the agent must be revoked first — run `zindle keys revoke ag-1`";
  // Empty or blank bodies, an object without detail and a null detail add nothing to the advice. A
  // line break in the detail becomes a space and an escape character is shown as \x1b. A detail
  // that is a list is printed as JSON, and a body that is plain text is used as it is.
  const struct {
    const char* body;
    std::string err;
  } cases[] = {
      {"", advice + "\n"},
      {"  \n", advice + "\n"},
      {"{}", advice + "\n"},
      {R"({"detail":null})", advice + "\n"},
      {R"({"detail":"Agent ag-1 is active; revoke it before deleting it."})",
       advice + " (the service said: Agent ag-1 is active; revoke it before deleting it.)\n"},
      {R"({"detail":"Malformed agent id.\n\u001b[2J"})",
       advice + " (the service said: Malformed agent id. \\x1b[2J)\n"},
      {R"({"detail":[{"loc":["path","id"],"msg":"too long"}]})",
       advice + R"( (the service said: [{"loc":["path","id"],"msg":"too long"}]))" + "\n"},
      {"agent id too long", advice + " (the service said: agent id too long)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service_.On("DELETE", "/api/v1/agents/ag-1", Answer{400, c.body});
    const RunResult r = Run({"keys", "delete", "ag-1"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(KeysTest, ListShowsEachAgentAndThePlatformItIsFor) {
  // The second agent's tag has capitals and a space and so does not count as one, and the third
  // has no description; both show a dash. So do an empty name and a missing status.
  service_.On("GET", "/api/v1/agents", Answer{200, R"([
      {"agent_id":"ag-1","agent_name":"ci","agent_description":"[agent=cursor-cloud] Issued",
       "status":"active","api_key_prefix":"zk_"},
      {"agent_id":"ag-2","agent_name":"","agent_description":"[agent=Chat GPT] x"},
      {"agent_id":"ag-3","agent_name":"bot\u001b[2J","status":"revoked"}])"});

  const RunResult r = Run({"keys", "list"});

  EXPECT_EQ(r.status, 0) << r.err;
  // The escape character in the third name is shown as visible text, so a terminal does not act on
  // it. The ten characters this makes also set the width of the column.
  EXPECT_EQ(r.out,
            "AGENT ID  NAME        FOR           STATUS\n"
            "ag-1      ci          cursor-cloud  active\n"
            "ag-2      -           -             -\n"
            "ag-3      bot\\x1b[2J  -             revoked\n");
}

TEST_F(KeysTest, ListReadsADescriptionWithALongUnfinishedTag) {
  // The value runs into a space and never reaches a closing bracket, so after 100,000 characters
  // there is still no tag and the column shows a dash.
  const std::string description = "[agent=" + std::string(100000, 'x') + " never closed";
  service_.On("GET", "/api/v1/agents",
              Answer{200, json::array({{{"agent_id", "ag-1"},
                                        {"agent_name", "ci"},
                                        {"agent_description", description},
                                        {"status", "active"}}})
                              .dump()});

  const RunResult r = Run({"keys", "list"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "AGENT ID  NAME  FOR  STATUS\n"
            "ag-1      ci    -    active\n");
}

TEST_F(KeysTest, ListEmptyIsOnlyAHint) {
  service_.On("GET", "/api/v1/agents", Answer{200, "[]"});
  // An empty list prints a hint in place of the table heading, and -q drops even that.
  EXPECT_EQ(Run({"keys", "list"}).out, "(no agents)\n");
  EXPECT_EQ(Run({"keys", "list", "-q"}).out, "");
}

TEST_F(KeysTest, ArgumentsAndTheSignInAreCheckedFirst) {
  // Signed out for all the cases: those with wrong arguments still give 2, so arguments are
  // checked before the credentials.
  SignOut();
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      // Before the question is asked.
      {{"keys", "revoke", "ag-1"}, 3, "Error: No valid credentials. Run `zindle login` first.\n"},
      {{"keys", "rotate"}, 2, "Error: accepts 1 arg(s), received 0\n"},
      {{"keys", "delete", "a", "b"}, 2, "Error: accepts 1 arg(s), received 2\n"},
      {{"keys", "list", "all"}, 2, "Error: unknown command \"all\" for \"zindle keys list\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // The input would agree to the revoke question. The exact error text shows that the prompt was
    // not printed before the sign-in failed.
    const RunResult r = Run(c.args, "y\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());

  // Without a subcommand the help is printed, which works while signed out.
  const RunResult help = Run({"keys"});
  EXPECT_EQ(help.status, 0);
  const char* ordered[] = {"create", "rotate", "approve", "revoke", "delete", "list"};
  std::size_t pos = 0;
  for (const char* sub : ordered) {
    // Each search starts where the previous name was found, so a name listed too early is missed
    // and the order is tested along with the presence. The spaces around the name keep it from
    // matching inside a longer word.
    pos = help.out.find(std::string("  ") + sub + " ", pos);
    // Has to stop the test: the next search would otherwise start from a position that is not in
    // the text.
    ASSERT_NE(pos, std::string::npos) << sub << "\n" << help.out;
  }
}

}  // namespace
}  // namespace zindle::testing
