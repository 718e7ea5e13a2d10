// What every command that talks to the service does in the same situations:
// an answer it cannot use, an unreachable service, no sign-in, JSON output
// and an answer that is not the record or list it reads. One table of
// commands, one test per situation; a new command joins by adding a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_testing.h"
#include "cli/root.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

// One request a command sends, and what the stand-in answers to it when a
// case does not set that answer itself.
struct Call {
  std::string method;
  std::string path;  // as sent, without the query
  Answer answer;
};

// A status the command tells in words of its own instead of the general
// "<what> failed: <status> <body>".
struct OwnWords {
  int exit;
  std::string err;
};

// What the command prints in JSON mode.
enum class JSONOutput {
  kReindented,  // the answer, re-indented, alone on standard output
  kAsReceived,  // the answer's bytes unchanged on standard output
  kPeopleOnly,  // no JSON at all: its lines for people go to standard error
};

// How the command reads a usable answer.
enum class Reads {
  kRecord,     // decodes a JSON object and fails on anything else
  kList,       // decodes a JSON list and fails on anything else
  kLeniently,  // an answer it cannot decode counts as an empty one (its own tests)
  kNothing,    // never looks inside the answer
};

struct CommandRow {
  std::string name;
  std::vector<std::string> args;
  std::string stdinText = "";
  // Every request of a successful run, in order.
  std::vector<Call> calls;
  // The call whose answer each case sets; the calls before it are answered
  // as listed, the ones after it are never reached when it fails.
  std::size_t varied = 0;
  // The error line for an unusable status: `failed`, the status, a blank,
  // the body as shown, then `failedEnd`.
  std::string failed;
  std::string failedEnd = "\n";
  // Every status it cannot use exits 1 instead of by the status.
  bool everyFailureExitsOne = false;
  // Statuses other than 200 that the command takes as success.
  std::set<int> alsoSucceedsOn = {};
  std::map<int, OwnWords> ownWords = {};
  // Whether the command has a --json option of its own.
  bool jsonFlag = false;
  JSONOutput json = JSONOutput::kReindented;
  // Whether it decodes the answer before printing it in JSON mode too.
  bool readsInJSONMode = false;
  // The varied call's answer in JSON mode, and what each stream then holds.
  std::string jsonAnswer = "";
  std::string jsonOut = "";
  std::string jsonErr = "";
  Reads reads = Reads::kRecord;
};

constexpr const char* kOrgID = "3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b";
constexpr const char* kNotSignedIn = "Error: No valid credentials. Run `zindle login` first.\n";

// Answers printed in JSON mode: the numbers keep their own spelling.
constexpr const char* kRecordAnswer = R"({"memory_id":"m-1","score":1.50,"tags":[],"note":null})";
constexpr const char* kRecordShown =
    "{\n  \"memory_id\": \"m-1\",\n  \"score\": 1.50,\n  \"tags\": [],\n  \"note\": null\n}\n";
constexpr const char* kListAnswer = R"([{"org_id":"x","active":true,"share":0.250}])";
constexpr const char* kListShown =
    "[\n  {\n    \"org_id\": \"x\",\n    \"active\": true,\n    \"share\": 0.250\n  }\n]\n";

constexpr const char* kMemory =
    R"({"memory_id":"m-1","namespace":"ns","content":"line one\nline  two"})";
constexpr const char* kKey =
    R"({"agent_id":"ag-1","api_key":"zk_live_8f2c41d09e","status":"active"})";

const OwnWords kNoMemory{6, "Error: No memory \"m-1\" — it may already be deleted.\n"};
const OwnWords kNotAnId{2,
                        "Error: \"m-1\" is not a memory id. Ids are full UUIDs — copy one from the "
                        "ID column of `zindle recall`.\n"};
const OwnWords kVaultDown{9,
                          "Error: Search is temporarily unavailable for an encrypted vault (a "
                          "dependency is down). Retry in a few s — this is not an empty result.\n"};
const OwnWords kNotAMember{
    5,
    "Error: Not a member of org 3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b (access "
    "denied) — active org unchanged.\n"};

// `use` finds the organisation among the user's and verifies the switch.
constexpr const char* kAcmeListed =
    R"([{"org_id":"3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b","name":"Acme"}])";
constexpr const char* kAcmeVerified = R"({"org_name":"Acme","org_role":"admin"})";
constexpr const char* kSwitched =
    "✓ Active org → Acme (3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b)  role=admin\n";

// A memory is read by its id; `forget` then deletes it.
const std::map<int, OwnWords> kReadWords = {{404, kNoMemory}, {422, kNotAnId}};
const std::vector<Call> kForgetCalls = {{"GET", "/api/v1/memories/m-1", {200, kMemory}},
                                        {"DELETE", "/api/v1/memories/m-1", {204, ""}}};

// `recall` and `ls` are one search.
CommandRow Search(const std::string& name, const std::vector<std::string>& args) {
  return {.name = name,
          .args = args,
          .calls = {{"POST", "/api/v1/memories/search", {200, R"({"items":[]})"}}},
          .failed = "Error: POST /api/v1/memories/search failed: ",
          .ownWords = {{503, kVaultDown}},
          .jsonFlag = true,
          .jsonAnswer = kRecordAnswer,
          .jsonOut = kRecordShown};
}

const std::vector<CommandRow>& Commands() {
  static const std::vector<CommandRow> rows = {
      {.name = "remember",
       .args = {"remember", "x"},
       .calls = {{"POST", "/api/v1/memories", {201, R"({"memory_id":"m-1","namespace":"ops"})"}}},
       .failed = "Error: POST /api/v1/memories failed: ",
       .alsoSucceedsOn = {201},
       .ownWords = {{409,
                     {7,
                      "Error: Namespace \"?\" looks like one you already have. Re-run with -n "
                      "<existing namespace>, or --force to create it anyway.\n"}}},
       .jsonFlag = true,
       .jsonAnswer = kRecordAnswer,
       .jsonOut = kRecordShown},
      Search("recall", {"recall", "q"}),
      Search("ls", {"ls"}),
      // The sub-lists are never fetched after a failed read, nor in JSON mode.
      {.name = "show",
       .args = {"show", "m-1", "--history", "--similar"},
       .calls = {{"GET", "/api/v1/memories/m-1", {200, kMemory}}},
       .failed = "Error: GET /api/v1/memories/m-1 failed: ",
       .ownWords = kReadWords,
       .jsonFlag = true,
       .readsInJSONMode = true,
       .jsonAnswer = kRecordAnswer,
       .jsonOut = kRecordShown},
      // The memory is read before the question is asked.
      {.name = "forget, asking",
       .args = {"forget", "m-1"},
       .stdinText = "y\n",
       .calls = kForgetCalls,
       .failed = "Error: GET /api/v1/memories/m-1 failed: ",
       .ownWords = kReadWords,
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = kMemory,
       .jsonErr = "ns  line one line two\nDelete this memory? [y/N]: Deleted m-1\n"},
      {.name = "forget --yes, the read",
       .args = {"forget", "m-1", "--yes"},
       .calls = kForgetCalls,
       .failed = "Error: GET /api/v1/memories/m-1 failed: ",
       .ownWords = kReadWords,
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = kMemory,
       .jsonErr = "Deleted m-1\n"},
      {.name = "forget --yes, the deletion",
       .args = {"forget", "m-1", "--yes"},
       .calls = kForgetCalls,
       .varied = 1,
       .failed = "Error: DELETE /api/v1/memories/m-1 failed: ",
       .alsoSucceedsOn = {204},
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = "",
       .jsonErr = "Deleted m-1\n",
       .reads = Reads::kNothing},
      {.name = "namespaces",
       .args = {"namespaces"},
       .calls = {{"GET", "/api/v1/namespaces", {200, "[]"}}},
       .failed = "Error: GET /api/v1/namespaces failed: ",
       .jsonFlag = true,
       .jsonAnswer = kListAnswer,
       .jsonOut = kListShown,
       .reads = Reads::kList},
      {.name = "namespaces summary",
       .args = {"namespaces", "summary", "a/b"},
       .calls = {{"GET", "/api/v1/namespaces/a%2Fb/summary", {200, R"({"summary":"s"})"}}},
       .failed = "Error: GET /api/v1/namespaces/a%2Fb/summary failed: ",
       .jsonFlag = true,
       .jsonAnswer = kRecordAnswer,
       .jsonOut = kRecordShown},
      // The export is passed on as it arrives, never parsed.
      {.name = "export",
       .args = {"export"},
       .calls = {{"GET", "/api/v1/memories/export", {200, "[]"}}},
       .failed = "Error: GET /api/v1/memories/export failed: ",
       .json = JSONOutput::kAsReceived,
       .jsonAnswer = "[{\"memory_id\":\"m-1\",\"score\":1.50}]\n \t",
       .jsonOut = "[{\"memory_id\":\"m-1\",\"score\":1.50}]\n \t",
       .reads = Reads::kNothing},
      {.name = "ask",
       .args = {"ask", "q"},
       .calls = {{"POST", "/api/v1/ask", {200, R"({"synthesized":true,"answer":"A."})"}}},
       .failed = "Error: POST /api/v1/ask failed: ",
       .jsonFlag = true,
       .jsonAnswer = kRecordAnswer,
       .jsonOut = kRecordShown},
      // The failure names the request with its query.
      {.name = "stats",
       .args = {"stats"},
       .calls = {{"GET", "/api/v1/analytics/recall/summary", {200, R"({"recalls":0})"}}},
       .failed = "Error: GET /api/v1/analytics/recall/summary?days=30 failed: ",
       .jsonFlag = true,
       .jsonAnswer = kRecordAnswer,
       .jsonOut = kRecordShown},
      {.name = "stats memories",
       .args = {"stats", "memories", "--never-recalled"},
       .calls = {{"GET", "/api/v1/analytics/recall/memories", {200, R"({"rows":[]})"}}},
       .failed = "Error: GET /api/v1/analytics/recall/memories failed: ",
       .jsonFlag = true,
       .jsonAnswer = kRecordAnswer,
       .jsonOut = kRecordShown},
      // Any status but 200 is a plain failure, 401 and 403 included.
      {.name = "whoami",
       .args = {"whoami"},
       .calls = {{"GET", "/api/v1/me", {200, R"({"email":"a@b.c"})"}}},
       .failed = "Error: GET /api/v1/me failed: ",
       .everyFailureExitsOne = true,
       .jsonAnswer = kRecordAnswer,
       .jsonOut = kRecordShown},
      {.name = "orgs",
       .args = {"orgs"},
       .calls = {{"GET", "/api/v1/me/orgs", {200, "[]"}}},
       .failed = "Error: GET /api/v1/me/orgs failed: ",
       .jsonAnswer = kListAnswer,
       .jsonOut = kListShown,
       .reads = Reads::kList},
      {.name = "use, listing the organisations",
       .args = {"use", "acme"},
       .calls = {{"GET", "/api/v1/me/orgs", {200, kAcmeListed}},
                 {"GET", "/api/v1/me", {200, kAcmeVerified}}},
       .failed = "Error: could not list orgs to resolve 'acme': ",
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = kAcmeListed,
       .jsonErr = kSwitched,
       .reads = Reads::kList},
      {.name = "use, verifying the switch",
       .args = {"use", kOrgID},
       .calls = {{"GET", "/api/v1/me", {200, kAcmeVerified}}},
       .failed = "Error: switch verification failed: ",
       .failedEnd = " — active org unchanged.\n",
       .ownWords = {{401, kNotAMember}, {403, kNotAMember}},
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = kAcmeVerified,
       .jsonErr = kSwitched,
       .reads = Reads::kLeniently},
      {.name = "telemetry status",
       .args = {"telemetry", "status"},
       .calls = {{"GET", "/api/v1/user/telemetry-preference", {200, R"({"opted_in":true})"}}},
       .failed = "Error: Telemetry preference failed: ",
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = R"({"opted_in":false})",
       .jsonErr = "telemetry: off\n  change with `zindle telemetry on`\n"},
      {.name = "telemetry off",
       .args = {"telemetry", "off"},
       .calls = {{"PUT", "/api/v1/user/telemetry-preference", {200, R"({"opted_in":false})"}}},
       .failed = "Error: Telemetry preference failed: ",
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = R"({"opted_in":false})",
       .jsonErr = "telemetry: off\n"},
      {.name = "keys create",
       .args = {"keys", "create", "--name", "ci"},
       .calls = {{"POST", "/api/v1/agents", {201, kKey}}},
       .failed = "Error: Key creation failed: ",
       .alsoSucceedsOn = {201},
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = kKey,
       .jsonErr = "✓ Key created. Store it now — it is not shown again.\n"
                  "  agent_id    : ag-1\n"
                  "  api_key     : zk_live_8f2c41d09e\n"
                  "  status      : active\n"},
      {.name = "keys rotate",
       .args = {"keys", "rotate", "ag-1"},
       .calls = {{"POST", "/api/v1/agents/ag-1/rotate-key", {201, kKey}}},
       .failed = "Error: Key rotation failed: ",
       .alsoSucceedsOn = {201},
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = kKey,
       .jsonErr = "✓ Key rotated. The old key is now invalid.\n"
                  "  agent_id : ag-1\n"
                  "  api_key  : zk_live_8f2c41d09e\n"
                  "  status      : active\n"},
      {.name = "keys approve",
       .args = {"keys", "approve", "ag-1"},
       .calls = {{"POST", "/api/v1/agents/ag-1/approve", {200, R"({"status":"active"})"}}},
       .failed = "Error: Approval failed: ",
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = R"({"status":"active"})",
       .jsonErr = "✓ Agent approved — status is now active.\n",
       .reads = Reads::kLeniently},
      {.name = "keys revoke --yes",
       .args = {"keys", "revoke", "ag-1", "--yes"},
       .calls = {{"POST", "/api/v1/agents/ag-1/revoke", {200, "{}"}}},
       .failed = "Error: Revocation failed: ",
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = "{}",
       .jsonErr = "✓ Key revoked. It no longer authenticates.\n"
                  "  Remove the row with: zindle keys delete ag-1\n",
       .reads = Reads::kNothing},
      {.name = "keys delete",
       .args = {"keys", "delete", "ag-1"},
       .calls = {{"DELETE", "/api/v1/agents/ag-1", {204, ""}}},
       .failed = "Error: Deletion failed: ",
       .alsoSucceedsOn = {204},
       .ownWords = {{400,
                     {7,
                      "Error: delete refused: the agent must be revoked first — run `zindle keys "
                      "revoke ag-1` (the service said: bad)\n"}}},
       .json = JSONOutput::kPeopleOnly,
       .jsonAnswer = "",
       .jsonErr = "✓ Agent deleted.\n",
       .reads = Reads::kNothing},
      {.name = "keys list",
       .args = {"keys", "list"},
       .calls = {{"GET", "/api/v1/agents", {200, "[]"}}},
       .failed = "Error: GET /api/v1/agents failed: ",
       .jsonAnswer = kListAnswer,
       .jsonOut = kListShown,
       .reads = Reads::kList},
  };
  return rows;
}

// An unusable answer and the exit status it maps to, with the body as the
// error line shows it.
struct StatusCase {
  int status;
  std::string body;
  std::string shown;
  int exit;
};

const StatusCase kStatuses[] = {
    {201, "{}", "{}", 1},
    {202, "queued", "queued", 1},
    {204, "", "", 1},
    {302, "", "", 1},
    {400, R"({"detail":"bad"})", R"({"detail":"bad"})", 1},
    {401, "expired", "expired", 3},
    {403, "denied", "denied", 5},
    {404, "", "", 6},
    {409, "conflict", "conflict", 7},
    {422, "ttl", "ttl", 1},
    {429, "slow", "slow", 8},
    {500, "boom\x1b[2J", "boom\\x1b[2J", 1},
    {503, "down", "down", 9},
};

// Bodies that are no JSON at all, with the reason the error names.
const std::pair<std::string, std::string> kNotJSON[] = {
    {"stored!", "invalid character 's' looking for beginning of value"},
    {"<html>oops</html>", "invalid character '<' looking for beginning of value"},
    {"Internal error", "invalid character 'I' looking for beginning of value"},
    {"oops", "invalid character 'o' looking for beginning of value"},
    {"not json", "invalid character 'o' in literal null (expecting 'u')"},
    {"", "unexpected end of JSON input"},
};

// JSON of the wrong shape, or followed by more, for a command that reads a
// record and for one that reads a list.
const std::pair<std::string, std::string> kNotARecord[] = {
    {"[]", "expected an object, got a list"},
    {"[1,2]", "expected an object, got a list"},
    {R"({"memory_id":"m","namespace":"n"}{oops)", "invalid character '{' after top-level value"},
    {R"({"memory_id":"m","namespace":"n"} {})", "invalid character '{' after top-level value"},
};
const std::pair<std::string, std::string> kNotAList[] = {
    {R"({"a":1})", "expected a list, got an object"},
    {R"({"orgs":[]})", "expected a list, got an object"},
    {"[1]]", "invalid character ']' after top-level value"},
    {"[] []", "invalid character '[' after top-level value"},
};

std::vector<std::string> Requests(const std::vector<SentRequest>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) out.push_back(s.method + " " + s.path);
  return out;
}

// The requests of `row` up to and including call `last`.
std::vector<std::string> CallsUpTo(const CommandRow& row, std::size_t last) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= last && i < row.calls.size(); ++i) {
    out.push_back(row.calls[i].method + " " + row.calls[i].path);
  }
  return out;
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One way of asking for JSON output.
struct JSONWay {
  const char* name;
  std::vector<std::string> before;  // words before the command's own
  std::vector<std::string> after;   // words after them
  bool fromEnvironment = false;     // ZINDLE_OUTPUT=json
  bool quiet = false;
};

std::vector<JSONWay> JSONWays(const CommandRow& row) {
  std::vector<JSONWay> ways = {
      {.name = "--output json", .before = {}, .after = {"--output", "json"}},
      {.name = "ZINDLE_OUTPUT", .before = {}, .after = {}, .fromEnvironment = true},
      {.name = "quiet, before the command",
       .before = {"--output", "json", "-q"},
       .after = {},
       .quiet = true},
  };
  if (row.jsonFlag) ways.push_back({.name = "--json", .before = {}, .after = {"--json"}});
  return ways;
}

// The words that switch a failing run to JSON mode: the command's own
// --json where it has one.
std::vector<std::string> JSONWords(const CommandRow& row) {
  return row.jsonFlag ? std::vector<std::string>{"--json"}
                      : std::vector<std::string>{"--output", "json"};
}

class CommonCasesTest : public VaultTest {
 protected:
  struct Ran {
    RunResult result;
    std::vector<std::string> sent;
  };

  // Runs the row's command with `extra` words after its own, the varied
  // call answering `answer`; returns what it printed and the requests it
  // sent.
  Ran Run(const CommandRow& row, const Answer& answer, const std::vector<std::string>& extra = {},
          const std::vector<std::string>& leading = {}) {
    for (std::size_t i = 0; i < row.calls.size(); ++i) {
      service_.On(row.calls[i].method, row.calls[i].path,
                  i == row.varied ? answer : row.calls[i].answer);
    }
    const std::size_t before = service_.requests().size();
    Ran ran;
    ran.result = RunZindle(With(With(leading, row.args), extra), row.stdinText, false);
    const auto all = service_.requests();
    ran.sent = Requests(std::vector<SentRequest>(all.begin() + before, all.end()));
    return ran;
  }

  Ran RunInJSONMode(const CommandRow& row, const JSONWay& way, const Answer& answer) {
    if (way.fromEnvironment) iso_.env().Set("ZINDLE_OUTPUT", "json");
    const Ran ran = Run(row, answer, way.after, way.before);
    if (way.fromEnvironment) iso_.env().Unset("ZINDLE_OUTPUT");
    return ran;
  }
};

TEST_F(CommonCasesTest, AnUnusableStatusFailsByItsCode) {
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    for (const StatusCase& c : kStatuses) {
      SCOPED_TRACE(c.status);
      if (row.alsoSucceedsOn.count(c.status) > 0) continue;  // a success: its own tests
      int exit = row.everyFailureExitsOne ? 1 : c.exit;
      std::string err = row.failed + std::to_string(c.status) + " " + c.shown + row.failedEnd;
      if (auto own = row.ownWords.find(c.status); own != row.ownWords.end()) {
        exit = own->second.exit;
        err = own->second.err;
      }
      for (const std::vector<std::string>& mode : {std::vector<std::string>{}, JSONWords(row)}) {
        SCOPED_TRACE(mode.empty() ? "text" : mode.front());
        const Ran ran = Run(row, Answer{c.status, c.body}, mode);
        EXPECT_EQ(ran.result.status, exit);
        EXPECT_EQ(ran.result.err, err);
        EXPECT_EQ(ran.result.out, "");
        EXPECT_EQ(ran.sent, CallsUpTo(row, row.varied));
      }
    }
  }
}

TEST_F(CommonCasesTest, AnUnreachableServiceExitsFour) {
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    // Nothing listens; the URL is quoted as stored, trailing slash and all.
    {
      const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
      SignInAt(url);
      const RunResult r = RunZindle(row.args, row.stdinText, false);
      EXPECT_EQ(r.status, 4);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("Error: Cannot reach " + url + " (", 0), 0u) << r.err;
      EXPECT_TRUE(r.err.ends_with(").\n")) << r.err;
    }
    // The calls before the varied one are answered; that one has its
    // connection closed without an answer.
    {
      std::mutex mu;
      std::vector<std::string> received;
      RawServer server([&](int fd, const std::string& head, RawServer&) {
        const std::string line = head.substr(0, head.find(" HTTP/"));
        {
          std::lock_guard lock(mu);
          received.push_back(line.substr(0, line.find('?')));
        }
        for (std::size_t i = 0; i < row.varied; ++i) {
          const Call& call = row.calls[i];
          if (line != call.method + " " + call.path) continue;
          RawServer::SendAll(fd, "HTTP/1.1 " + std::to_string(call.answer.status) +
                                     " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(call.answer.body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + call.answer.body);
        }
      });
      const std::string url = server.url() + "/";
      SignInAt(url);
      const RunResult r = RunZindle(row.args, row.stdinText, false);
      EXPECT_EQ(r.status, 4);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("Error: Cannot reach " + url + " (", 0), 0u) << r.err;
      EXPECT_TRUE(r.err.ends_with(").\n")) << r.err;
      server.Stop();
      std::lock_guard lock(mu);
      EXPECT_EQ(received, CallsUpTo(row, row.varied));
    }
  }
}

TEST_F(CommonCasesTest, SignedOutExitsThreeAndSendsNothing) {
  SignOut();
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, JSONWords(row)}) {
      const Ran ran = Run(row, row.calls[row.varied].answer, mode);
      EXPECT_EQ(ran.result.status, 3);
      EXPECT_EQ(ran.result.err, kNotSignedIn);
      EXPECT_EQ(ran.result.out, "");
      EXPECT_TRUE(ran.sent.empty()) << ::testing::PrintToString(ran.sent);
    }
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CommonCasesTest, JSONModeKeepsStandardOutputForTheAnswer) {
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    for (const JSONWay& way : JSONWays(row)) {
      SCOPED_TRACE(way.name);
      const Ran ran = RunInJSONMode(row, way, Answer{200, row.jsonAnswer});
      EXPECT_EQ(ran.result.status, 0) << ran.result.err;
      EXPECT_EQ(ran.result.out, row.jsonOut);
      // Quiet drops lines for people, never the JSON.
      if (!way.quiet || row.json != JSONOutput::kPeopleOnly) {
        EXPECT_EQ(ran.result.err, way.quiet ? "" : row.jsonErr);
      }
      EXPECT_EQ(ran.sent, CallsUpTo(row, row.calls.size()));
    }
  }
}

TEST_F(CommonCasesTest, JSONModeWithAnAnswerThatIsNotJSONPrintsOnlyTheError) {
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    if (row.reads == Reads::kLeniently || row.reads == Reads::kNothing) continue;
    // The re-indenting's own error, or the decoding's where the command
    // reads the answer first.
    const bool reads = row.readsInJSONMode || row.json == JSONOutput::kPeopleOnly;
    for (const JSONWay& way : JSONWays(row)) {
      SCOPED_TRACE(way.name);
      for (const auto& [body, why] : kNotJSON) {
        SCOPED_TRACE(body);
        const Ran ran = RunInJSONMode(row, way, Answer{200, body});
        EXPECT_EQ(ran.result.status, 1);
        EXPECT_EQ(ran.result.out, "");
        EXPECT_EQ(
            ran.result.err,
            std::string(reads ? "Error: invalid JSON in the answer: " : "Error: ") + why + "\n");
        EXPECT_EQ(ran.sent, CallsUpTo(row, row.varied));
      }
    }
  }
}

TEST_F(CommonCasesTest, AnAnswerThatIsNotWhatTheCommandReadsFails) {
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    if (row.reads == Reads::kLeniently || row.reads == Reads::kNothing) continue;
    std::vector<std::pair<std::string, std::string>> bodies(std::begin(kNotJSON),
                                                            std::end(kNotJSON));
    if (row.reads == Reads::kRecord) {
      bodies.insert(bodies.end(), std::begin(kNotARecord), std::end(kNotARecord));
    } else {
      bodies.insert(bodies.end(), std::begin(kNotAList), std::end(kNotAList));
    }
    for (const auto& [body, why] : bodies) {
      SCOPED_TRACE(body);
      const Ran ran = Run(row, Answer{200, body});
      EXPECT_EQ(ran.result.status, 1);
      EXPECT_EQ(ran.result.out, "");
      EXPECT_EQ(ran.result.err, "Error: invalid JSON in the answer: " + why + "\n");
      EXPECT_EQ(ran.sent, CallsUpTo(row, row.varied));
    }
  }
}

TEST_F(CommonCasesTest, InvalidTextInAnAnswerIsReadAsReplacementCharacters) {
  // A member no command reads, holding bytes that are not UTF-8 and a lone
  // surrogate, in the first object of the usual answer: the run must print
  // exactly what it prints for the usual answer.
  const std::string tainted =
      "\"zz\xff\":\"a\xc3\x28"
      "b\\ud800\"";
  std::size_t tried = 0;
  for (const CommandRow& row : Commands()) {
    if (row.reads != Reads::kRecord && row.reads != Reads::kList) continue;
    const Answer usual = row.calls[row.varied].answer;
    const std::size_t brace = usual.body.find('{');
    if (brace == std::string::npos) continue;
    SCOPED_TRACE(row.name);
    ++tried;
    Answer odd = usual;
    const bool empty = usual.body[usual.body.find_first_not_of(" \n", brace + 1)] == '}';
    odd.body.insert(brace + 1, tainted + (empty ? "" : ","));
    const Ran want = Run(row, usual);
    const Ran got = Run(row, odd);
    EXPECT_EQ(got.result.status, want.result.status) << got.result.err;
    EXPECT_EQ(got.result.out, want.result.out);
    EXPECT_EQ(got.result.err, want.result.err);
  }
  EXPECT_GE(tried, 6u);
}

// Commands that do not go through the signed-in request pipeline, and why.
const std::map<std::string, std::string> kNotInTheTable = {
    {"login", "signs in instead of needing a sign-in"},
    {"logout", "deletes the local sign-in, sends nothing"},
    {"connect", "wires MCP hosts"},
    {"doctor", "reports every probe as a check line of its own"},
    {"browse", "prints directions only"},
    {"import",
     "counts each element's answer in its summary instead of failing on it; its own tests "
     "cover the statuses, no sign-in and the unreachable service"},
    {"mcp install", "writes entries into host configuration files"},
    {"mcp uninstall", "removes entries from host configuration files"},
    {"mcp serve", "the bridge answers in JSON-RPC"},
    {"mcp list", "reads host configuration files only; calls no service"},
    {"mcp restore", "puts a host's file back from a local backup; calls no service"},
    {"upgrade", "asks the release host, not the service"},
    {"help", "the framework's"},
    {"completion bash", "the framework's"},
    {"completion fish", "the framework's"},
    {"completion powershell", "the framework's"},
    {"completion zsh", "the framework's"},
};

// Every command that can run is either in the table or named above, so a
// new command has to take a stand.
TEST(CommonCasesTableTest, EveryCommandIsInTheTableOrExempt) {
  std::set<std::string> runnable;
  const cli::Root root = cli::newRoot();
  std::function<void(const cli::Command&, const std::string&)> walk = [&](const cli::Command& cmd,
                                                                          const std::string& path) {
    if (cmd.Runnable() && !cmd.hidden && !path.empty()) runnable.insert(path);
    for (const auto& child : cmd.Children()) {
      walk(*child, path.empty() ? child->Name() : path + " " + child->Name());
    }
  };
  walk(*root.cmd, "");

  std::set<std::string> placed;
  for (const CommandRow& row : Commands()) {
    // The longest run of the row's first words that names a command.
    std::string path;
    std::string found;
    for (const std::string& word : row.args) {
      path += (path.empty() ? "" : " ") + word;
      if (runnable.count(path) > 0) found = path;
    }
    EXPECT_FALSE(found.empty()) << row.name;
    EXPECT_EQ(kNotInTheTable.count(found), 0u) << found;
    placed.insert(found);
  }
  for (const auto& [path, why] : kNotInTheTable) placed.insert(path);
  std::vector<std::string> unplaced;
  std::set_difference(runnable.begin(), runnable.end(), placed.begin(), placed.end(),
                      std::back_inserter(unplaced));
  EXPECT_TRUE(unplaced.empty()) << ::testing::PrintToString(unplaced);
  std::vector<std::string> unknown;
  std::set_difference(placed.begin(), placed.end(), runnable.begin(), runnable.end(),
                      std::back_inserter(unknown));
  EXPECT_TRUE(unknown.empty()) << ::testing::PrintToString(unknown);
}

}  // namespace
}  // namespace zindle::testing
