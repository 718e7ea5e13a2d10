// `zindle recall` and `zindle ls` against a stand-in service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

using nlohmann::json;

// Runs `zindle recall` and `zindle ls`, which post to the same search route, and follows one
// search from its options to the body sent and from the answer to the printed text. Answers
// scripts the fixture's service_ and Run starts the program, in that order; the request-body test
// uses a service per case instead. Results go to standard output as a table with a totals line,
// while the explanation of an empty result and all errors go to standard error. An unavailable
// service must never look like an empty result.
constexpr const char* kSearchPath = "/api/v1/memories/search";
// Begins with a blank because it is appended directly to the counts, as in "3 of 10".
constexpr const char* kSyntheticNote =
    " (excludes synthetic loadtest:/bench: namespaces; `zindle export` includes them)";

class SearchTest : public VaultTest {
 protected:
  // Serves both commands, since they share the route. The headers are taken by value so they can
  // be moved into the Answer; only the 503 test passes any.
  void Answers(int status, const std::string& body, httplib::Headers headers = {}) {
    service_.On("POST", kSearchPath, Answer{status, body, std::move(headers)});
  }
  RunResult Run(const std::vector<std::string>& args) { return RunZindle(args, "", true); }
};

// Limit, offset and mode are sent even when not given, as 20, 0 and "hybrid"; the other members
// appear only for given options. A given relevance of 0 therefore differs from none. Query words
// are joined with one blank but not trimmed, unlike the text of `remember`: " a " and "b" become "
// a  b".
TEST_F(SearchTest, SendsTheSearchBody) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    json body;
    const char* command;
  } cases[] = {
      {"recall defaults",
       {"recall", "residency", "cell"},
       {{"limit", 20}, {"offset", 0}, {"search_mode", "hybrid"}, {"query", "residency cell"}},
       "recall"},
      {"query joined, not trimmed",
       {"recall", " a ", "b"},
       {{"limit", 20}, {"offset", 0}, {"search_mode", "hybrid"}, {"query", " a  b"}},
       "recall"},
      {"every option",
       {"recall", "q", "-n", "project:zindle", "--type", "code", "--tag", "x", "--tag", "y,z",
        "--limit", "100", "--offset", "3", "--mode", "fts", "--min-relevance", "0.25"},
       {{"limit", 100},
        {"offset", 3},
        {"search_mode", "fts"},
        {"query", "q"},
        {"namespace", "project:zindle"},
        {"content_type", "code"},
        {"tags", {"x", "y,z"}},
        {"min_relevance", 0.25}},
       "recall"},
      {"a given zero relevance is sent",
       {"recall", "q", "--min-relevance", "0", "--mode", "dense", "--limit", "1"},
       {{"limit", 1},
        {"offset", 0},
        {"search_mode", "dense"},
        {"query", "q"},
        {"min_relevance", 0.0}},
       "recall"},
      {"ls has no query", {"ls"}, {{"limit", 20}, {"offset", 0}, {"search_mode", "hybrid"}}, "ls"},
      {"ls with the shared options",
       {"ls", "-n", "ops", "--limit", "50", "--tag", "t", "--type", "text", "--offset", "40"},
       {{"limit", 50},
        {"offset", 40},
        {"search_mode", "hybrid"},
        {"namespace", "ops"},
        {"tags", {"t"}},
        {"content_type", "text"}},
       "ls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("POST", kSearchPath, Answer{200, R"({"items":[]})"});

    const RunResult r = Run(c.args);

    EXPECT_EQ(r.status, 0) << r.err;
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, kSearchPath);
    EXPECT_EQ(sent[0].query, "");
    // Stricter than the parsed comparison below: 0 and 0.0 are equal as json values but differ as
    // text, so the relevance must be sent as a floating-point number and the limit as an integer.
    EXPECT_EQ(sent[0].body, c.body.dump());
    EXPECT_EQ(json::parse(sent[0].body), c.body);
    // Both commands use one path, so this header tells the service which of them ran.
    EXPECT_EQ(sent[0].header("X-Zindle-Command"), c.command);
  }
}

// Signing out first makes the order visible: bad options still give status 2, and only the last
// two cases, whose options are valid, reach the credentials error with status 3. The limit is
// tested at its edges: 0 and 101 are refused, 100 passes.
TEST_F(SearchTest, ChecksOptionsBeforeCredentials) {
  SignOut();
  const struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"recall", "q", "--mode", "FTS"},
       "Error: invalid --mode \"FTS\" (choose: hybrid, fts, dense)\n",
       2},
      {{"recall", "q", "--min-relevance", "1.5"},
       "Error: --min-relevance must be between 0 and 1\n",
       2},
      {{"recall", "q", "--min-relevance=-0.1"},
       "Error: --min-relevance must be between 0 and 1\n",
       2},
      {{"recall", "q", "--limit", "0"}, "Error: --limit must be between 1 and 100\n", 2},
      {{"recall", "q", "--limit", "101"}, "Error: --limit must be between 1 and 100\n", 2},
      {{"ls", "--limit", "0"}, "Error: --limit must be between 1 and 100\n", 2},
      {{"ls", "--offset=-1"}, "Error: --offset must not be negative\n", 2},
      {{"recall"}, "Error: requires at least 1 arg(s), only received 0\n", 2},
      {{"ls", "extra"}, "Error: unknown command \"extra\" for \"zindle ls\"\n", 2},
      {{"recall", "q", "--limit", "100"},
       "Error: No valid credentials. Run `zindle login` first.\n",
       3},
      {{"ls"}, "Error: No valid credentials. Run `zindle login` first.\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SearchTest, PrintsHitsAsATableWithTotals) {
  // The first item has both dates, and occurred_at must win over created_at; the second falls back
  // to created_at. The id 42 is a number and is printed like a string. The third item lacks date
  // and content and must still get a row.
  Answers(200, R"({"items":[
      {"memory_id":"m-1","namespace":"ns","occurred_at":"2024-05-01T10:00:00Z",
       "created_at":"2023-01-01T00:00:00Z","content":"hello\n\n   world\t!"},
      {"memory_id":42,"namespace":"other","created_at":"2024-06-02T00:00:00Z","content":"x"},
      {"memory_id":"m-3","namespace":"n"}],
    "total":10})");

  const RunResult r = Run({"recall", "q"});

  EXPECT_EQ(r.status, 0);
  // Every column but the last is padded to its widest cell plus two blanks, so the row of m-3 ends
  // in blanks: 5 for the id, 11 for the namespace and 12 for the date make 28 characters.
  EXPECT_EQ(r.out,
            "ID   NAMESPACE  WHEN        CONTENT\n"
            "m-1  ns         2024-05-01  hello world !\n"
            "42   other      2024-06-02  x\n"
            "m-3  n                      \n"
            "3 of 10" +
                std::string(kSyntheticNote) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SearchTest, CutsContentToOneLineOf140Characters) {
  std::string content;
  // Stops at 300 bytes or more, which takes 26 words, wörd0 to wörd25. Collapsed, they still make
  // 171 characters, so there is something to cut.
  for (int i = 0; content.size() < 300; ++i) content += "wörd" + std::to_string(i) + " \n\t  ";
  Answers(200, json{{"items", {{{"memory_id", "m"}, {"namespace", "n"}, {"content", content}}}},
                    {"total_mode", "page"}}
                   .dump());

  const RunResult r = Run({"ls", "--quiet"});

  ASSERT_EQ(r.status, 0);
  // White space collapsed, then 140 code points (the umlaut is two bytes).
  const std::string cut =
      "wörd0 wörd1 wörd2 wörd3 wörd4 wörd5 wörd6 wörd7 wörd8 wörd9 wörd10 wörd11 wörd12 wörd13 "
      "wörd14 wörd15 wörd16 wörd17 wörd18 wörd19 wörd20 wör";
  EXPECT_EQ(r.out, "ID  NAMESPACE  WHEN  CONTENT\nm   n                " + cut + "\n");
}

// In page mode the total of 99 is ignored and only the number shown is printed. Otherwise a null
// or absent total is replaced by the number of items. The note about synthetic namespaces is left
// out once `-n` picks a namespace, and quiet removes the whole line.
TEST_F(SearchTest, TotalsLineFollowsTheAnswer) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string extra;
    std::string totals;
  } cases[] = {
      {"page mode ignores the total",
       {},
       R"(,"total":99,"total_mode":"page")",
       "1 shown (top-K; there is no corpus count in hybrid mode)\n"},
      {"null total counts the items",
       {},
       R"(,"total":null)",
       "1 of 1" + std::string(kSyntheticNote) + "\n"},
      {"absent total counts the items", {}, "", "1 of 1" + std::string(kSyntheticNote) + "\n"},
      {"a namespace drops the note",
       {"-n", "ns"},
       R"(,"total":7,"total_mode":"corpus")",
       "1 of 7\n"},
      {"quiet drops the line", {"-q"}, R"(,"total":7)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `extra` brings its own leading comma, so an empty one still leaves valid JSON. The route is
    // scripted again in each round, and the loop depends on the newest answer being served.
    Answers(200, R"({"items":[{"memory_id":"m","namespace":"ns","content":"c"}])" + c.extra + "}");
    std::vector<std::string> args = {"ls"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ID  NAMESPACE  WHEN  CONTENT\nm   ns               c\n" + c.totals);
    EXPECT_EQ(r.err, "");
  }
}

// Without a total, both numbers of the line come from the items, giving "3 of 3", whether the
// member is absent or null.
TEST_F(SearchTest, RecallWithoutATotalCountsItsItemsTwice) {
  const std::string items = R"("items":[{"memory_id":"a","namespace":"n","content":"one"},)"
                            R"({"memory_id":"b","namespace":"n","content":"two"},)"
                            R"({"memory_id":"c","namespace":"n","content":"three"}])";
  const std::string table =
      "ID  NAMESPACE  WHEN  CONTENT\n"
      "a   n                one\n"
      "b   n                two\n"
      "c   n                three\n";
  // The list holds plain character pointers; the std::string loop variable converts each one.
  for (const std::string extra : {"", R"(,"total":null)"}) {
    SCOPED_TRACE(extra);
    Answers(200, "{" + items + extra + "}");
    const RunResult r = Run({"recall", "numbers"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, table + "3 of 3" + kSyntheticNote + "\n");
  }
}

// An absent or null "items" is treated like an empty list. The reason continues the first line,
// the guidance gets an indented line of its own, and the inconclusive flag adds a hint. All of it
// survives `-q`, as it explains why standard output is empty.
TEST_F(SearchTest, ExplainsAnEmptyResult) {
  const struct {
    const char* name;
    std::string body;
    std::string err;
  } cases[] = {
      {"bare", R"({"items":[],"total":0})", "Nothing matched.\n"},
      {"null items", R"({"items":null})", "Nothing matched.\n"},
      {"everything",
       R"({"items":[],"no_results_reason":"No memory in ops.","no_results_guidance":"Drop -n.",
           "no_results_inconclusive":true})",
       "Nothing matched. No memory in ops.\n"
       "  Drop -n.\n"
       "  This was inconclusive rather than empty — try `zindle recall --mode fts` with an exact "
       "phrase, or widen --min-relevance.\n"},
      {"guidance only", R"({"no_results_guidance":"Try fts."})", "Nothing matched.\n  Try fts.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(200, c.body);
    const RunResult r = Run({"recall", "q", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The 503 carries an empty "items" list on purpose: the status must win over the body and lead to
// exit status 9, in JSON mode too. Retry-After prints as "30s"; without a usable value the text is
// "a few s".
TEST_F(SearchTest, AnUnavailableVaultIsNeverAnEmptyResult) {
  const std::string head =
      "Error: Search is temporarily unavailable for an encrypted vault (a dependency is down). "
      "Retry in ";
  const struct {
    const char* name;
    httplib::Headers headers;
    std::vector<std::string> flags;
    std::string retry;
  } cases[] = {
      {"seconds", {{"Retry-After", " 30 "}}, {}, "30s"},
      {"in JSON mode", {{"Retry-After", "30"}}, {"--json"}, "30s"},
      {"output json", {}, {"--output", "json"}, "a few s"},
      {"no header", {}, {}, "a few s"},
      {"blank header", {{"Retry-After", "  "}}, {}, "a few s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(503, R"({"items":[]})", c.headers);
    std::vector<std::string> args = {"recall", "q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, head + c.retry + " — this is not an empty result.\n");
  }
}

}  // namespace
}  // namespace zindle::testing
