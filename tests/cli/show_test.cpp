// `zindle show` and `zindle forget` against a stand-in service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

using nlohmann::json;

constexpr const char* kPath = "/api/v1/memories/m-1";

// The double space, the blank line and the indent in `content` make a `show` that tidies
// whitespace fail. The tags mix a string and a number, which must print as `a, 7`.
constexpr const char* kMemory = R"({
  "memory_id": "m-1", "namespace": "ns", "content_type": "text",
  "metadata": {"tags": ["a", 7]}, "created_at": "2024-05-01T10:00:00Z",
  "occurred_at": "2024-04-30", "version": 3, "compression_tier": "hot",
  "source_type": "cli", "content": "line one\nline  two\n\n  indented"})";

// Values start in column 12: the longest label, `namespace`, has nine letters and two spaces
// follow. One newline is added after the content.
constexpr const char* kShown =
    "id         m-1\n"
    "namespace  ns\n"
    "type       text\n"
    "tags       a, 7\n"
    "created    2024-05-01T10:00:00Z\n"
    "occurred   2024-04-30\n"
    "version    3\n"
    "tier       hot\n"
    "source     cli\n"
    "\n"
    "line one\nline  two\n\n  indented\n";

// Three rows for three fallbacks: a full one, one with empty strings, and one with no members.
constexpr const char* kHistory = R"([
  {"created_at": "2024-05-01T10:00:00.123Z", "event_type": "created", "actor_id": "u-1",
   "actor_type": "user", "reason": "first\nstore"},
  {"created_at": "2024-05-02", "event_type": "", "actor_id": "", "actor_type": "system",
   "reason": ""},
  {}])";

// Times are cut to the second, with a space for the `T`, and a bare date stays as it is. The
// second row's empty `actor_id` gives way to `actor_type`, hence `system`. A missing time stays
// blank, while the other columns print `-`.
constexpr const char* kHistoryShown =
    "\nHistory\n"
    "WHEN                 EVENT    ACTOR   REASON\n"
    "2024-05-01 10:00:00  created  u-1     first store\n"
    "2024-05-02           -        system  -\n"
    "                     -        -       -\n";

constexpr const char* kSimilar =
    R"({"items": [{"memory_id": "m-2", "namespace": "ns", "content": "near\nduplicate"}]})";

// In a table row the newline inside the content becomes a space; the memory's own content above
// keeps its newlines.
constexpr const char* kSimilarShown =
    "\nSimilar\n"
    "ID   NAMESPACE  CONTENT\n"
    "m-2  ns         near duplicate\n";

// A bare `?` marks a request that had a query, so a list of plain paths also asserts that no query
// was sent. The order of arrival is kept.
std::vector<std::string> Paths(const std::vector<SentRequest>& sent) {
  std::vector<std::string> out;
  for (const auto& r : sent) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?"));
  return out;
}

class ShowTest : public VaultTest {
 protected:
  // `in` is what the prompt of `forget` reads. Left empty, the prompt meets the end of input,
  // which counts as no.
  RunResult Run(const std::vector<std::string>& args, const std::string& in = "") {
    return RunZindle(args, in, true);
  }
};

TEST_F(ShowTest, PrintsTheAttributesAndTheWholeContent) {
  service_.On("GET", kPath, Answer{200, kMemory});
  const RunResult r = Run({"show", "m-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kShown);
  EXPECT_EQ(r.err, "");
  const SentRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, kPath);
  EXPECT_EQ(sent.query, "");
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.hasHeader("Content-Type"));
  EXPECT_EQ(sent.header("X-Zindle-Command"), "show");
}

// Missing attributes keep their label and padding but print nothing; tags and occurred print `-`
// instead. A numeric id takes exponent form, 12345678 becoming `1.2345678e+07`, and a `null`
// answer prints like an empty object.
TEST_F(ShowTest, FallsBackOnlyForTagsAndOccurred) {
  const struct {
    const char* name;
    const char* memory;
    const char* out;
  } cases[] = {
      {"bare memory", R"({"memory_id":"m-1"})",
       "id         m-1\nnamespace  \ntype       \ntags       -\ncreated    \noccurred   -\n"
       "version    \ntier       \nsource     \n\n\n"},
      {"empty tags and numbers",
       R"({"memory_id":12345678,"metadata":{"tags":[]},"version":2.5,"content":"c"})",
       "id         1.2345678e+07\nnamespace  \ntype       \ntags       -\ncreated    \n"
       "occurred   -\nversion    2.5\ntier       \nsource     \n\nc\n"},
      {"metadata without tags", R"({"metadata":{"pinned":true},"occurred_at":null})",
       "id         \nnamespace  \ntype       \ntags       -\ncreated    \noccurred   -\n"
       "version    \ntier       \nsource     \n\n\n"},
      {"null answer", "null",
       "id         \nnamespace  \ntype       \ntags       -\ncreated    \noccurred   -\n"
       "version    \ntier       \nsource     \n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is registered again in each round, so the test relies on the newest answer
    // being the one served.
    service_.On("GET", kPath, Answer{200, c.memory});
    const RunResult r = Run({"show", "m-1", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

// An unescaped slash would split the id into two path segments and ask for a different resource.
// Characters allowed within a segment, such as `:` and `@`, stay as they are, and `é` is escaped
// as its two UTF-8 bytes.
TEST_F(ShowTest, EscapesTheIdAsOnePathSegment) {
  const struct {
    std::string id;
    std::string path;
  } cases[] = {
      {"a/b c", "/api/v1/memories/a%2Fb%20c"},
      {"x;y,z?w#v%u", "/api/v1/memories/x%3By%2Cz%3Fw%23v%25u"},
      {"k:@&=+$-_.~", "/api/v1/memories/k:@&=+$-_.~"},
      {"é", "/api/v1/memories/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("GET", c.path, Answer{404, R"({"detail":"gone"})"});

    const RunResult r = Run({"show", c.id});

    EXPECT_EQ(r.status, 6);
    // The message quotes the id as the user typed it, not in its escaped form.
    EXPECT_EQ(r.err, "Error: No memory " + json(c.id).dump() + " — it may already be deleted.\n");
    EXPECT_EQ(r.out, "");
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, c.path);
  }
}

TEST_F(ShowTest, PrintsHistoryThenSimilar) {
  service_.On("GET", kPath, Answer{200, kMemory});
  service_.On("GET", std::string(kPath) + "/history", Answer{200, kHistory});
  service_.On("GET", std::string(kPath) + "/similar", Answer{200, kSimilar});

  // The flags are given in reverse on purpose: requests and output must still come as memory,
  // history, similar.
  const RunResult r = Run({"show", "m-1", "--similar", "--history"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kShown) + kHistoryShown + kSimilarShown);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      Paths(service_.requests()),
      (std::vector<std::string>{"GET /api/v1/memories/m-1", "GET /api/v1/memories/m-1/history",
                                "GET /api/v1/memories/m-1/similar"}));
}

// A list may come bare or under `items`. Anything else answered with 200, even text that is not
// JSON or a list without objects, counts as no entries and not as an error.
TEST_F(ShowTest, SubListShapes) {
  const struct {
    const char* name;
    std::string body;
    std::string out;
  } cases[] = {
      {"object with items", R"({"items":)" + std::string(kHistory) + "}", kHistoryShown},
      {"empty list", "[]", "\n(history: none)\n"},
      {"empty items", R"({"items":[]})", "\n(history: none)\n"},
      {"null", "null", "\n(history: none)\n"},
      {"not JSON", "<html>", "\n(history: none)\n"},
      {"a list of numbers", "[1,2]", "\n(history: none)\n"},
      {"items that are not a list", R"({"items":"x"})", "\n(history: none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.On("GET", kPath, Answer{200, kMemory});
    service_.On("GET", std::string(kPath) + "/history", Answer{200, c.body});
    const RunResult r = Run({"show", "m-1", "--history"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kShown + c.out);
    EXPECT_EQ(r.err, "");
  }
}

// The blank line that opens the section stays; just the `(similar: none)` text goes.
TEST_F(ShowTest, QuietDropsTheNoneLine) {
  service_.On("GET", kPath, Answer{200, kMemory});
  service_.On("GET", std::string(kPath) + "/similar", Answer{200, "[]"});
  const RunResult r = Run({"show", "m-1", "--similar", "-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kShown) + "\n");
}

// A 404 for the memory itself ends with status 6, but for a sub-list it leaves status 0 and the
// printed memory intact. The failed history does not stop the request for similar memories.
TEST_F(ShowTest, ASubListThatFailsOnlyWarns) {
  service_.On("GET", kPath, Answer{200, kMemory});
  service_.On("GET", std::string(kPath) + "/history", Answer{500, "boom"});
  service_.On("GET", std::string(kPath) + "/similar", Answer{404, ""});
  const RunResult r = Run({"show", "m-1", "--history", "--similar"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kShown);
  EXPECT_EQ(r.err, "could not load history: 500\ncould not load similar: 404\n");
}

TEST_F(ShowTest, AnUnreachableSubListOnlyWarns) {
  // The memory is answered; the history request gets its connection closed
  // without an answer.
  RawServer server([](int fd, const std::string& head, RawServer&) {
    // The space after `m-1` ends the request target, so `/m-1/history` does not match and falls
    // into the early return.
    if (head.rfind("GET /api/v1/memories/m-1 ", 0) != 0) return;
    const std::string body = kMemory;
    // `Connection: close` keeps the client from reusing this connection for the history request.
    RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                               body);
  });
  SignInAt(server.url());
  const RunResult r = Run({"show", "m-1", "--history"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kShown);
  EXPECT_EQ(r.err, "could not load history: unreachable\n");
}

TEST_F(ShowTest, NeedsExactlyOneId) {
  const struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"show"}, "Error: accepts 1 arg(s), received 0\n", 2},
      {{"forget", "a", "b"}, "Error: accepts 1 arg(s), received 2\n", 2},
  };
  // Without a sign-in, status 2 shows that the arguments are counted before credentials are looked
  // at.
  SignOut();
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

// Adds nothing to `ShowTest`; it gives the `forget` tests a suite name of their own.
class ForgetTest : public ShowTest {};

// The answer is trimmed and its case ignored, so ` Y ` deletes, and a `y` without a newline is
// enough. `ye` is not taken as a short `yes`, and end of input aborts.
TEST_F(ForgetTest, AsksFirstAndDeletesOnlyOnYes) {
  const struct {
    const char* answer;
    bool deletes;
  } cases[] = {
      {"y\n", true}, {"yes\n", true}, {" Y \n", true}, {"y", true},
      {"\n", false}, {"n\n", false},  {"", false},     {"ye\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("GET", "/api/v1/memories/a%2Fb", Answer{200, kMemory});
    service.On("DELETE", "/api/v1/memories/a%2Fb", Answer{204, ""});

    const RunResult r = Run({"forget", "a/b"}, c.answer);

    EXPECT_EQ(r.status, 0);
    // The prompt goes to standard error, which leaves the preview and the result alone on standard
    // output.
    EXPECT_EQ(r.err, "Delete this memory? [y/N]: ");
    // The preview folds each run of whitespace in `content` into one space.
    const std::string preview = "ns  line one line two indented\n";
    EXPECT_EQ(r.out, preview + (c.deletes ? "Deleted a/b\n" : "Aborted.\n"));
    std::vector<std::string> want = {"GET /api/v1/memories/a%2Fb"};
    if (c.deletes) want.push_back("DELETE /api/v1/memories/a%2Fb");
    EXPECT_EQ(Paths(service.requests()), want);
    if (c.deletes) {
      const SentRequest del = service.requests().back();
      EXPECT_EQ(del.body, "");
      EXPECT_FALSE(del.hasHeader("Content-Type"));
      EXPECT_EQ(del.header("X-Zindle-Command"), "forget");
    }
  }
}

// The preview survives `-q` because the question refers to it.
TEST_F(ForgetTest, QuietAbortPrintsOnlyThePreview) {
  service_.On("GET", kPath, Answer{200, R"({"namespace":"ns","content":"c"})"});
  const RunResult r = Run({"forget", "m-1", "-q"}, "n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ns  c\n");
}

// `--yes` drops both the prompt and the preview, yet the memory is still fetched before the
// DELETE.
TEST_F(ForgetTest, YesSkipsThePromptButNotTheRead) {
  const struct {
    int status;
    std::string out;
    std::string err;
    int exit;
  } cases[] = {
      {204, "Deleted m-1\n", "", 0},
      {200, "Deleted m-1\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("GET", kPath, Answer{200, kMemory});
    // The 200 case carries a body that is not JSON, so the deletion must be judged by the status
    // alone.
    service.On("DELETE", kPath, Answer{c.status, c.status == 204 ? "" : "queued"});

    const RunResult r = Run({"forget", "m-1", "--yes"});

    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Paths(service.requests()), (std::vector<std::string>{"GET /api/v1/memories/m-1",
                                                                   "DELETE /api/v1/memories/m-1"}));
  }
}

TEST_F(ForgetTest, QuietDeletionPrintsNothing) {
  service_.On("GET", kPath, Answer{200, kMemory});
  service_.On("DELETE", kPath, Answer{204, ""});
  const RunResult r = Run({"forget", "m-1", "-y", "--quiet"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zindle::testing
