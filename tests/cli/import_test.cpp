// `zindle import` against a stand-in service.
#include "cli/import.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"

namespace zindle::testing {
namespace {

using nlohmann::json;

// The tests send this body with status 201 and kPresent with status 200, so a stored memory and
// one already there differ in both status and body, as the summary counts expect.
constexpr const char* kStored = R"({"memory_id":"m-new","namespace":"ops"})";
constexpr const char* kPresent =
    R"({"memory_id":"m-old","namespace":"ops","dedup":{"deduplicated":true,"kind":"exact"}})";

// One exported memory as the service writes it.
json exported(const std::string& content, const std::string& ns) {
  // The null members and the empty metadata and tags are dropped without a word, and created_at
  // travels as occurred_at. Four members have no place in the request and must be reported
  // instead: memory_id, version, compression_tier and source_type. The "Not carried" counts below
  // depend on this set, so adding a member here can change them.
  return {{"memory_id", "m-" + content},
          {"namespace", ns},
          {"content_type", "text"},
          {"content", content},
          {"metadata", json::object()},
          {"tags", json::array()},
          {"visibility", "user-private"},
          {"team_id", nullptr},
          {"session_id", nullptr},
          {"created_at", "2025-03-01T10:00:00Z"},
          {"occurred_at", nullptr},
          {"expires_at", nullptr},
          {"version", 1},
          {"compression_tier", "none"},
          {"source_type", "cli"}};
}

class ImportTest : public VaultTest {
 protected:
  // Writes `text` to a file in the temporary home and returns its path.
  std::string File(const std::string& text, const std::string& name = "export.json") {
    // With the default name a second call in the same test overwrites the first file, so a test
    // that needs two inputs at once has to name them.
    const std::string path = iso_.home() + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the command opens it. Binary mode keeps the bytes exact, which the byte positions in the
    // error tests rely on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  void AnswerAll(int status, const std::string& body) {
    service_.On("POST", "/api/v1/memories", Answer{status, body});
  }

  // The bodies sent, decoded, in the order they arrived.
  std::vector<json> Bodies() const {
    // Arrival order equals file order just when one request is sent at a time. Tests that index
    // the result therefore send a single element per run or use --concurrency 1.
    std::vector<json> out;
    for (const SentRequest& r : service_.requests()) out.push_back(json::parse(r.body));
    return out;
  }
};

TEST_F(ImportTest, MapsEveryCarriedMemberIntoTheRememberRequest) {
  AnswerAll(201, kStored);
  const struct {
    const char* name;
    // What the export file holds for this case; it is wrapped in an array before it is written.
    json element;
    std::vector<std::string> options;
    // The whole request expected, so an extra member fails the case as surely as a missing one. A
    // missing content_type becomes "text", allow_duplicate is true in each case, and absent or
    // null members are left out. Tags move into metadata unless metadata already has its own tags,
    // and a given occurred_at wins over created_at.
    json body;
  } cases[] = {
      {"an export of this service",
       exported("we deploy on fridays", "ops"),
       {},
       {{"content", "we deploy on fridays"},
        {"content_type", "text"},
        {"namespace", "ops"},
        {"visibility", "user-private"},
        {"occurred_at", "2025-03-01T10:00:00Z"},
        {"allow_duplicate", true}}},
      {"tags beside metadata join it; the original time wins over the stored one",
       {{"content", "x"},
        {"content_type", "code"},
        {"namespace", "a"},
        {"metadata", {{"source", "pr-12"}}},
        {"tags", {"deploy", "ci"}},
        {"visibility", "team"},
        {"team_id", "t-1"},
        {"session_id", "s-1"},
        {"created_at", "2025-03-01T10:00:00Z"},
        {"occurred_at", "2024-01-01T00:00:00+02:00"}},
       {},
       {{"content", "x"},
        {"content_type", "code"},
        {"namespace", "a"},
        {"metadata", {{"source", "pr-12"}, {"tags", {"deploy", "ci"}}}},
        {"visibility", "team"},
        {"team_id", "t-1"},
        {"session_id", "s-1"},
        {"occurred_at", "2024-01-01T00:00:00+02:00"},
        {"allow_duplicate", true}}},
      {"tags in metadata are kept as they are",
       {{"content", "x"}, {"metadata", {{"tags", {"m"}}}}, {"tags", {"t"}}},
       {},
       {{"content", "x"},
        {"content_type", "text"},
        {"metadata", {{"tags", {"m"}}}},
        {"allow_duplicate", true}}},
      {"one namespace for all",
       exported("x", "ops"),
       {"--namespace", "restored"},
       {{"content", "x"},
        {"content_type", "text"},
        {"namespace", "restored"},
        {"visibility", "user-private"},
        {"occurred_at", "2025-03-01T10:00:00Z"},
        {"allow_duplicate", true}}},
      {"a prefix for each namespace",
       exported("x", "ops"),
       {"--namespace-prefix", "old/"},
       {{"content", "x"},
        {"content_type", "text"},
        {"namespace", "old/ops"},
        {"visibility", "user-private"},
        {"occurred_at", "2025-03-01T10:00:00Z"},
        {"allow_duplicate", true}}},
      {"no namespace: the service files it, prefix or not",
       {{"content", "x"}},
       {"--namespace-prefix", "old/"},
       {{"content", "x"}, {"content_type", "text"}, {"allow_duplicate", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own for each case makes the request count and index 0 below belong to that
    // case alone; signing in at its address is what sends the command there.
    ServiceStandIn fresh;
    fresh.On("POST", "/api/v1/memories", Answer{201, kStored});
    SignInAt(fresh.url());
    std::vector<std::string> args = {"import", File(json::array({c.element}).dump())};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = RunZindle(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Stops the test here on a wrong count, because the next lines index the first request.
    ASSERT_EQ(fresh.requests().size(), 1u);
    EXPECT_EQ(json::parse(fresh.requests()[0].body), c.body);
    EXPECT_EQ(fresh.requests()[0].header("Authorization"), std::string("Bearer ") + kVaultToken);
  }
}

TEST_F(ImportTest, SummarisesStoredAndPresentAndNamesWhatWasNotCarried) {
  // Atomic because the handler may run on several server threads at once when the import sends in
  // parallel.
  std::atomic<int> n{0};
  service_.On("POST", "/api/v1/memories", [&](const httplib::Request&, httplib::Response& res) {
    // Even calls store and odd ones report a duplicate, so six requests give three of each
    // whatever order they arrive in.
    res.status = n++ % 2 == 0 ? 201 : 200;
    res.set_content(res.status == 201 ? kStored : kPresent, "application/json");
  });
  json file = json::array();
  for (int i = 0; i < 6; ++i) file.push_back(exported("m" + std::to_string(i), "ops"));
  // Indented output puts line breaks and spaces between the elements, so the reader also has to
  // cope with an export that is not compact.
  const RunResult r = RunZindle({"import", File(file.dump(2))});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each of the six elements has the same four members that cannot be sent, hence the 6 beside
  // each name. Leaving them out is a note on standard output, not an error, and the exit status
  // stays 0.
  EXPECT_EQ(r.out,
            "✓ Imported 6 memories: 3 stored, 3 already present.\n"
            "  Not carried (no place in a memory request): compression_tier (6), memory_id (6), "
            "source_type (6), version (6).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service_.requests().size(), 6u);
}

TEST_F(ImportTest, RefusalsAreGroupedListedAndDecideTheExit) {
  service_.On("POST", "/api/v1/memories", [](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    const std::string content = body["content"];
    // Contents beginning with "bad" get the 422, so "bad 1", "bad 2" and "bad 3" differ as
    // elements but fall into one group by their shared reason.
    if (content.rfind("bad", 0) == 0) {
      res.status = 422;
      res.set_content(R"({"detail":"visibility must be one of the four."})", "application/json");
    } else if (content == "deny") {
      res.status = 403;
      res.set_content(R"({"detail":"read-only key"})", "application/json");
    } else {
      res.status = 201;
      res.set_content(kStored, "application/json");
    }
  });
  const std::string report = iso_.home() + "/refused.jsonl";
  // Seven elements, one of which is stored. Indexes 1, 4 and 6 are refused with 422 and index 5
  // with 403. Index 2 is no object and index 3 has blank content, so these two are turned down
  // before sending, which leaves five requests.
  const std::string text = json::array({{{"content", "good"}, {"namespace", "a"}},
                                        {{"content", "bad 1"}, {"namespace", "a"}},
                                        "not an object",
                                        {{"content", "  "}, {"namespace", "b"}},
                                        {{"content", "bad 2"}, {"namespace", "b"}},
                                        {{"content", "deny"}},
                                        {{"content", "bad 3"}}})
                               .dump();
  const RunResult r = RunZindle({"import", File(text), "--concurrency", "1", "--report", report});
  // Three 422 refusals (exit 1 each) outnumber the rest.
  EXPECT_EQ(r.status, 1);
  // Groups come with the largest count first, and the three groups of one follow in the order of
  // their reason text. Refusals made by the command and by the service share one list.
  EXPECT_EQ(r.out,
            "  3 × 422 visibility must be one of the four.\n"
            "  1 × 403 read-only key\n"
            "  1 × no content\n"
            "  1 × not an object\n"
            "  The refused elements are listed in " +
                report + ".\n");
  // With refusals the summary line moves to the error stream and counts 1 stored plus 6 refused as
  // the 7 read. The error after it quotes the largest group, the same one that sets the exit
  // status.
  EXPECT_EQ(r.err,
            "⚠ Imported 1 of 7 memories read: 1 stored, 0 already present, 6 refused.\n"
            "Error: 6 of 7 memories were refused (most often: 422 visibility must be one of the "
            "four.); they are listed in " +
                report + ".\n");
  // One line each, written as the refusals come (local ones at once).
  std::vector<json> lines;
  std::istringstream in(ReadFile(report));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // Local refusals can overtake those waiting for an answer, so the lines are put in index order
  // before they are compared.
  std::sort(lines.begin(), lines.end(),
            [](const json& a, const json& b) { return a["index"] < b["index"]; });
  // The index is the element's place in the array counted from 0, with stored elements counted
  // too: "good" holds 0 and has no line. A namespace that is absent or cannot be read is written
  // as an empty string.
  EXPECT_EQ(json(lines), json::parse(R"([
    {"index":1,"namespace":"a","reason":"422 visibility must be one of the four."},
    {"index":2,"namespace":"","reason":"not an object"},
    {"index":3,"namespace":"b","reason":"no content"},
    {"index":4,"namespace":"b","reason":"422 visibility must be one of the four."},
    {"index":5,"namespace":"","reason":"403 read-only key"},
    {"index":6,"namespace":"","reason":"422 visibility must be one of the four."}])"));
  // Elements refused here are never sent.
  EXPECT_EQ(service_.requests().size(), 5u);
}

TEST_F(ImportTest, TheMostFrequentRefusalSetsTheExitStatus) {
  service_.On("POST", "/api/v1/memories", [](const httplib::Request& req, httplib::Response& res) {
    // "x" gets 404 while "y" and "z" get 409, so the first element and the most frequent refusal
    // disagree on the exit status.
    const bool conflict = json::parse(req.body)["content"] != "x";
    res.status = conflict ? 409 : 404;
    res.set_content("{}", "application/json");
  });
  const RunResult r = RunZindle(
      {"import", File(R"([{"content":"x"},{"content":"y"},{"content":"z"}])"), "--output", "json"});
  // The two 409 answers map to exit 7 and outweigh the single 404, which would give 6.
  EXPECT_EQ(r.status, 7) << r.err;
  const json summary = json::parse(r.out);
  EXPECT_EQ(summary["refused"], 3);
  EXPECT_EQ(summary["stored"], 0);
  EXPECT_EQ(summary["complete"], true);  // every element was answered
  // An answer without a detail member is quoted by its body, so the reason reads "409 {}". Each
  // group also carries the exit status it would give.
  EXPECT_EQ(summary["refusals"], json::parse(R"([{"count":2,"exit":7,"reason":"409 {}"},
                            {"count":1,"exit":6,"reason":"404 {}"}])"));
  EXPECT_EQ(r.err,
            "Error: 3 of 3 memories were refused (most often: 409 {}); --report FILE lists "
            "them.\n");
}

TEST_F(ImportTest, InvalidJSONStopsAtTheFirstBadByteAndKeepsWhatWasSent) {
  AnswerAll(201, kStored);
  // Positions count from 0: the bracket is byte 0, the elements start at 1, 17 and 33, and the
  // brace after the stray comma is byte 48.
  const std::string path = File(R"([{"content":"a"},{"content":"b"},{"content":"c",}])");
  // One request at a time keeps the run simple to follow: the two good elements are handled, then
  // the broken third one ends the import.
  const RunResult r = RunZindle({"import", path, "--concurrency", "1"});
  EXPECT_EQ(r.status, 1);
  // The broken element is not counted as read, so the summary says 2 of 2 although the array had
  // begun a third.
  EXPECT_EQ(r.err,
            "⚠ Imported 2 of 2 memories read: 2 stored, 0 already present, 0 refused.\n"
            "Error: Invalid JSON in " +
                path +
                " at byte 48 (array index 2): invalid character '}' looking for beginning of "
                "object key string. Stopped there; the 2 elements before it were handled as "
                "summarised, and what was stored stays.\n");
  EXPECT_EQ(service_.requests().size(), 2u);
}

TEST_F(ImportTest, ReadsAPipeOrDashAndRefusesAConsole) {
  AnswerAll(201, kStored);
  const std::string text = R"([{"content":"piped"}])";
  EXPECT_EQ(RunZindle({"import"}, text).status, 0);
  // The last argument makes standard input a console. A dash asks for it explicitly, so it is
  // read; without the dash the same console is refused below with a usage error.
  EXPECT_EQ(RunZindle({"import", "-"}, text, true).status, 0);
  EXPECT_EQ(service_.requests().size(), 2u);
  const RunResult console = RunZindle({"import"}, "", true);
  EXPECT_EQ(console.status, 2);
  EXPECT_EQ(console.err, "Error: Nothing to import. Pass an export file, or pipe one in.\n");
}

TEST_F(ImportTest, OptionsAndInputAreCheckedBeforeAnythingIsSent) {
  // A valid, empty export, so the failures in the cases that name it come from the options and not
  // from the file.
  const std::string path = File("[]");
  const struct {
    std::vector<std::string> args;
    int status;
    // Left empty when the message is not compared; the report that cannot be created is checked by
    // its status alone.
    std::string err;
  } cases[] = {
      {{"import", path, "--concurrency", "0"},
       2,
       "Error: invalid --concurrency 0 (choose 1 to 16)\n"},
      {{"import", path, "--concurrency", "17"},
       2,
       "Error: invalid --concurrency 17 (choose 1 to 16)\n"},
      {{"import", path, "-n", "a", "--namespace-prefix", "b"},
       2,
       "Error: --namespace and --namespace-prefix cannot be used together\n"},
      {{"import", iso_.home() + "/missing.json"},
       1,
       "Error: cannot read " + iso_.home() + "/missing.json: No such file or directory\n"},
      {{"import", path, "--report", iso_.home() + "/no/such/dir/r.jsonl"}, 1, ""},
      {{"import", "a", "b"}, 2, "Error: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = RunZindle(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ImportTest, NotSignedInFailsBeforeReading) {
  // The file written next is valid, so exit 3 can come from the missing sign-in alone.
  SignOut();
  const RunResult r = RunZindle({"import", File("[{\"content\":\"x\"}]")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Error: No valid credentials. Run `zindle login` first.\n");
}

TEST_F(ImportTest, AnUnreachableServiceStopsTheImportWithItsStatus) {
  // A loopback address where no service is expected to listen, so the connection fails without any
  // outside network.
  SignInAt("http://127.0.0.1:9");
  const RunResult r = RunZindle({"import", File(R"([{"content":"a"},{"content":"b"}])")});
  EXPECT_EQ(r.status, 4);
  // The messages are searched for fragments because the cause in brackets and the number of
  // elements read are not fixed by the test.
  EXPECT_NE(r.err.find("Error: Cannot reach http://127.0.0.1:9 ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The import stopped after 0 of "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Run the same import again to finish"), std::string::npos) << r.err;
}

TEST_F(ImportTest, RateLimitsAreRetriedAfterTheServicesWait) {
  std::atomic<int> calls{0};
  service_.On("POST", "/api/v1/memories", [&](const httplib::Request&, httplib::Response& res) {
    // The old value is compared and the new one chooses the status: the first call gets 429, the
    // second 503, and the third falls through to the success below. With one element in the file
    // these calls follow one another.
    if (calls++ < 2) {
      res.status = calls == 1 ? 429 : 503;
      // A wait of zero seconds lets the retries run without slowing the test.
      res.set_header("Retry-After", "0");
      res.set_content(R"({"detail":"slow down"})", "application/json");
      return;
    }
    res.status = 201;
    res.set_content(kStored, "application/json");
  });
  const RunResult r = RunZindle({"import", File(R"([{"content":"a"}])")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Two refusals for load plus the try that succeeded.
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ImportTest, RateLimitsBeyondTheBoundAreRefusals) {
  std::atomic<int> calls{0};
  service_.On("POST", "/api/v1/memories", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 429;
    res.set_header("Retry-After", "0");
    res.set_content(R"({"detail":"slow down"})", "application/json");
  });
  const RunResult r = RunZindle({"import", File(R"([{"content":"a"}])")});
  // Once the tries are used up the last 429 counts as an ordinary refusal of the element, with its
  // own exit status.
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(calls.load(), 6);  // the first try and five more
  EXPECT_NE(r.out.find("  1 × 429 slow down\n"), std::string::npos) << r.out;
}

TEST_F(ImportTest, DryRunCountsPerNamespaceAndSendsNothing) {
  // Three full exports, one element without a namespace and one that is not an object, so four
  // would be sent and one refused.
  const std::string text = json::array({exported("a", "ops"),
                                        exported("b", "ops"),
                                        exported("c", "notes"),
                                        {{"content", "d"}},
                                        42})
                               .dump();
  const RunResult r = RunZindle({"import", File(text), "--dry-run", "--namespace-prefix", "x/"});
  EXPECT_EQ(r.status, 1);
  // The prefix goes on named namespaces; the element without one stays unprefixed in a row of its
  // own. The members not carried are counted 3 times, not 4, because the bare element has none of
  // them.
  EXPECT_EQ(r.out,
            "NAMESPACE         MEMORIES\n"
            "(filed by topic)  1\n"
            "x/notes           1\n"
            "x/ops             2\n"
            "Dry run: 4 memories would be sent, 1 refused here; nothing was sent.\n"
            "  1 × not an object\n"
            "  Not carried (no place in a memory request): compression_tier (3), memory_id (3), "
            "source_type (3), version (3).\n");
  EXPECT_EQ(r.err, "Error: 1 of 5 elements would be refused.\n");
  EXPECT_TRUE(service_.requests().empty());

  const RunResult asJSON =
      RunZindle({"import", File("[{\"content\":\"a\"}]"), "--dry-run", "--output", "json"});
  EXPECT_EQ(asJSON.status, 0) << asJSON.err;
  // For scripts the missing namespace is an empty string instead of the words shown in the table.
  EXPECT_EQ(json::parse(asJSON.out),
            json::parse(R"({"dry_run":true,"namespaces":[{"count":1,"namespace":""}],"read":1,
                            "refused":0,"refusals":[],"skipped_members":{},"would_send":1})"));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ImportTest, DryRunChecksTheWholeFile) {
  // The text ends after the comma, 17 bytes in, so the fault is found at byte 17 where the second
  // element should begin.
  const RunResult r = RunZindle({"import", File("[{\"content\":\"a\"},"), "--dry-run"});
  EXPECT_EQ(r.status, 1);
  // The first element was good, yet no table is printed, because the counts would describe just a
  // part of the file.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find("at byte 17 (array index 1): unexpected end of JSON input. Stopped there.\n"),
      std::string::npos)
      << r.err;
}

TEST_F(ImportTest, AnotherOrganisationIsConfirmedFirst) {
  // Asks for the stored credentials and throws if there are none, which ends the test before the
  // changed organisation could be missed.
  config::Credentials c = config::LoadCredentials("prod").value();
  c.OrgID = "org-home";
  // Saved to disk because each run of the command loads the credentials afresh.
  c.Save();
  AnswerAll(201, kStored);
  const std::string path = File(R"([{"content":"a","org_id":"org-source"}])");

  // Answers the question with no on a console; the error follows the prompt on the same line
  // because the typed newline is not part of the captured output.
  const RunResult declined = RunZindle({"import", path}, "n\n", true);
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(declined.err,
            "This export comes from organisation org-source; you are importing into org-home. "
            "Import anyway? [y/N]: Error: Import cancelled; nothing was sent.\n");
  EXPECT_TRUE(service_.requests().empty());

  // The export itself occupies standard input here, so there is nowhere to read an answer from and
  // the command asks for --yes with a usage error.
  const RunResult piped = RunZindle({"import"}, R"([{"content":"a","org_id":"org-source"}])");
  EXPECT_EQ(piped.status, 2);
  EXPECT_NE(piped.err.find("Pass --yes to import it anyway."), std::string::npos) << piped.err;
  EXPECT_TRUE(service_.requests().empty());

  EXPECT_EQ(RunZindle({"import", path}, "y\n", true).status, 0);
  EXPECT_EQ(RunZindle({"import", path, "--yes"}).status, 0);
  // One request for the confirmed run and one for the run with --yes; the declined and piped runs
  // added none.
  EXPECT_EQ(service_.requests().size(), 2u);
  // The organisation is not a member of the request.
  EXPECT_EQ(Bodies()[0],
            json::parse(R"({"content":"a","content_type":"text","allow_duplicate":true})"));
}

TEST_F(ImportTest, AnExpiryBecomesTheTimeLeft) {
  AnswerAll(201, kStored);
  const RunResult r =
      RunZindle({"import", File(R"([{"content":"a","expires_at":"2999-01-01T00:00:00Z"},
                {"content":"b","expires_at":"2001-01-01T00:00:00Z"}])"),
                 "--concurrency", "1"});
  EXPECT_EQ(r.status, 1);
  // The second element expired in 2001 and is refused before sending, so one request remains and
  // index 0 is the first element.
  ASSERT_EQ(service_.requests().size(), 1u);
  // The bound is about 950 years in seconds, less than the time left until 2999 for as long as the
  // clock reads earlier than about 2048. The value does not fit 32 bits, hence long long.
  EXPECT_GT(Bodies()[0]["ttl_seconds"].get<long long>(), 30000000000LL);
  EXPECT_NE(r.out.find("  1 × expired before the import\n"), std::string::npos) << r.out;
}

// Ctrl-C: what is in flight is answered, nothing more is sent, and the
// summary so far is printed.
TEST_F(ImportTest, AnInterruptStopsSendingAndReportsWhatWasDone) {
  std::atomic<int> calls{0};
  service_.On("POST", "/api/v1/memories", [&](const httplib::Request&, httplib::Response& res) {
    // Raised while the third request is still being handled, so that request is in flight and must
    // yet be answered and counted.
    if (++calls == 3) RaiseInterrupt();
    res.status = 201;
    res.set_content(kStored, "application/json");
  });
  json file = json::array();
  // Far more elements than are sent before the interrupt, so stopping early is clearly visible in
  // the call count.
  for (int i = 0; i < 200; ++i) file.push_back({{"content", "m" + std::to_string(i)}});
  const RunResult r = RunZindle({"import", File(file.dump()), "--concurrency", "1"});
  // 128 plus 2, the number of the interrupt signal, as shells report it.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_NE(r.err.find("⚠ Imported 3 of "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: Interrupted after 3 of "), std::string::npos) << r.err;
}

TEST_F(ImportTest, SendsSeveralAtOnceUpToTheConcurrency) {
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  service_.On("POST", "/api/v1/memories", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++inFlight;
    int seen = most.load();
    // Raises the recorded maximum to now. A failed exchange loads the current maximum into seen,
    // so the loop ends once this thread has stored its value or another has stored one at least as
    // high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds each request open long enough for others to overlap it; instant answers could make
    // parallel sending look sequential.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Counted down before the answer goes out. Otherwise the client could send its next request
    // while this one still counted, and the maximum could exceed 3.
    --inFlight;
    res.status = 201;
    res.set_content(kStored, "application/json");
  });
  json file = json::array();
  for (int i = 0; i < 24; ++i) file.push_back({{"content", "m" + std::to_string(i)}});
  const RunResult r = RunZindle({"import", File(file.dump()), "--concurrency", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(service_.requests().size(), 24u);
  EXPECT_LE(most.load(), 3);
  // Reaching the full 3 depends on thread timing, so two at once is enough to prove that sending
  // is parallel.
  EXPECT_GE(most.load(), 2);
}

TEST(ImportProgressTest, ShowsDoneTotalRateAndTimeLeft) {
  using std::chrono::seconds;
  // 1,200 in 3 seconds is 400 a second, and the 8,800 left at that rate take 22 seconds.
  EXPECT_EQ(cli::importProgressLine(1200, 10000, seconds(3)),
            "  1,200 / 10,000 memories  ·  400/s  ·  0:22 left");
  // A total of 0 stands for unknown, so neither the total nor the time left is shown.
  EXPECT_EQ(cli::importProgressLine(1200, 0, seconds(3)), "  1,200 memories  ·  400/s");
  // With no time passed the rate is shown as 0 and the time left is dropped, since there is no
  // rate to divide by.
  EXPECT_EQ(cli::importProgressLine(0, 5, seconds(0)), "  0 / 5 memories  ·  0/s");
  // 7,200 memories left at one a second is two hours, which switches the time to hours, minutes
  // and seconds.
  EXPECT_EQ(cli::importProgressLine(1, 7201, seconds(1)),
            "  1 / 7,201 memories  ·  1/s  ·  2:00:00 left");
}

}  // namespace
}  // namespace zindle::testing
