// `zindle ask` against a stand-in service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

using nlohmann::json;

// Checks the request that the command line turns into, the order of the checks made before
// anything is sent, and how answer, evidence and notices are divided between standard output and
// standard error. Tests set the service's reply, run the command through Run and compare the
// output as whole strings. kItems is a list of evidence as the service sends it and kTable is what
// must be printed for it, so a change to one needs a change to the other.
constexpr const char* kItems = R"([
  {"type":"memory","title":"Deploy notes","namespace":"ops","captured_at":"2025-01-31T08:00:00Z",
   "snippet":"we  deploy\n"},
  {"type":"chat","title":"","namespace":"ops","snippet":"x"},
  {"captured_at":"2024","snippet":"y"}])";

// The rows show the fallbacks. A timestamp is cut to its date, though a bare "2024" stays, and
// runs of white space in a snippet become one space. An empty title gives way to the namespace,
// then to "-"; a missing type is "?", and a missing time leaves its column blank.
constexpr const char* kTable =
    "Evidence (3)\n"
    "TYPE    SOURCE        WHEN        SNIPPET\n"
    "memory  Deploy notes  2025-01-31  we deploy\n"
    "chat    ops                       x\n"
    "?       -             2024        y\n";

class AskTest : public VaultTest {
 protected:
  void Answers(int status, const std::string& body) {
    service_.On("POST", "/api/v1/ask", Answer{status, body});
  }
  RunResult Run(const std::vector<std::string>& args) { return RunZindle(args, "", true); }
};

// An option goes into the body when it was given, whatever its value: limit 0 is sent, while no
// limit means no member. The words of the question are joined with single spaces, and repeated
// types are kept in order.
TEST_F(AskTest, SendsTheQuestionWithTheGivenOptions) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Compared through dump(), which writes object keys in sorted order, so the order in which
    // they are listed here does not matter.
    json body;
  } cases[] = {
      {"question only", {"ask", "what", "did", "we", "decide"}, {{"query", "what did we decide"}}},
      {"not trimmed", {"ask", " why "}, {{"query", " why "}}},
      {"limit zero is sent", {"ask", "q", "--limit", "0"}, {{"query", "q"}, {"limit", 0}}},
      {"limit unchecked", {"ask", "q", "--limit=-3"}, {{"query", "q"}, {"limit", -3}}},
      {"types in order",
       {"ask", "q", "--type", "file", "--type", "memory", "--type", "file"},
       {{"query", "q"}, {"types", {"file", "memory", "file"}}}},
      {"no synthesis", {"ask", "q", "--no-synth"}, {{"query", "q"}, {"synthesize", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service for each case, so that the count of one request below covers this case alone.
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("POST", "/api/v1/ask", Answer{200, R"({"synthesized":true,"answer":"A."})"});

    const RunResult r = Run(c.args);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A.\n");
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/api/v1/ask");
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].body, c.body.dump());
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("X-Zindle-Command"), "ask");
  }
}

TEST_F(AskTest, ChecksTypesBeforeCredentials) {
  // Signed out, the command can get no further than the credentials check. Status 3 in the last
  // case thus shows that its type was accepted, and status 2 in the others that the arguments were
  // refused first.
  SignOut();
  const struct {
    std::vector<std::string> args;
    // Only the first wrong type is named. A comma does not separate types, and their letter case
    // matters.
    std::string err;
    int status;
  } cases[] = {
      {{"ask", "q", "--type", "memory", "--type", "bogus", "--type", "worse"},
       "Error: invalid --type \"bogus\" (choose: memory, chat, file)\n",
       2},
      {{"ask", "q", "--type", "memory,chat"},
       "Error: invalid --type \"memory,chat\" (choose: memory, chat, file)\n",
       2},
      {{"ask", "q", "--type", "Memory"},
       "Error: invalid --type \"Memory\" (choose: memory, chat, file)\n",
       2},
      {{"ask"}, "Error: requires at least 1 arg(s), only received 0\n", 2},
      {{"ask", "q", "--type", "chat"},
       "Error: No valid credentials. Run `zindle login` first.\n",
       3},
  };
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AskTest, PrintsTheAnswerAndItsEvidence) {
  const struct {
    const char* name;
    std::string body;
    // The case with -q shows that the notice about a missing answer is still printed under that
    // flag.
    std::vector<std::string> flags;
    // A blank line always comes before the table, even when no answer stands above it. The notices
    // go to standard error and leave this output to the answer and evidence. The "draft" answer is
    // dropped, because the service did not mark it as synthesized.
    std::string out;
    std::string err;
  } cases[] = {
      {"answer and evidence",
       R"({"synthesized":true,"answer":"We deploy\nwith ArgoCD.","items":)" + std::string(kItems) +
           "}",
       {},
       "We deploy\nwith ArgoCD.\n\n" + std::string(kTable),
       ""},
      {"synthesized but empty",
       R"({"synthesized":true,"answer":"","items":)" + std::string(kItems) + "}",
       {},
       "\n" + std::string(kTable),
       "No synthesized answer — showing the evidence instead.\n"},
      {"an answer not synthesized",
       R"({"synthesized":false,"answer":"draft","items":)" + std::string(kItems) + "}",
       {"-q"},
       "\n" + std::string(kTable),
       "No synthesized answer — showing the evidence instead.\n"},
      {"nothing at all",
       R"({"synthesized":false,"items":[]})",
       {},
       "",
       "No synthesized answer, and nothing matched. Try different phrasing.\n"},
      {"answer without evidence", R"({"synthesized":true,"answer":"Yes."})", {}, "Yes.\n", ""},
      {"null",
       "null",
       {},
       "",
       "No synthesized answer, and nothing matched. Try different phrasing.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(200, c.body);
    std::vector<std::string> args = {"ask", "q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = Run(args);
    // Finding nothing is not a failure, and a body of null is treated like an empty result.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(AskTest, CutsSnippetsToOneLineOf160Characters) {
  std::string snippet;
  // 60 times five characters make 300, well over the limit, with a newline in every group that has
  // to become a space.
  for (int i = 0; i < 60; ++i) snippet += "abcd\n";
  Answers(200, json{{"items", {{{"type", "file"}, {"title", "t"}, {"snippet", snippet}}}}}.dump());
  const RunResult r = Run({"ask", "q"});
  std::string cut;
  // 32 groups of five are exactly 160 characters, so the cut falls just after a space, and that
  // space is kept.
  for (int i = 0; i < 32; ++i) cut += "abcd ";
  // The body has no synthesized member, so the output starts with the blank line. After "t" come
  // 13 spaces: 5 to fill SOURCE, 2 between columns, 4 for the empty WHEN and 2 more.
  EXPECT_EQ(r.out, "\nEvidence (1)\nTYPE  SOURCE  WHEN  SNIPPET\nfile  t             " +
                       cut.substr(0, 160) + "\n");
}

}  // namespace
}  // namespace zindle::testing
