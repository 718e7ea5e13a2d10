// The relay: what the host receives for each relayed method when the
// service answers, fails or cannot be reached.
#include "bridge/methods.h"

#include <gtest/gtest.h>

#include "bridge_testing.h"

namespace zindle::bridge {
namespace {

using namespace testing;

// An object is written anew with its members sorted by name, even when there is no _meta to
// remove: z, a comes back as a, z. Nested values keep their own _meta. Input that is not an
// object, including empty text, comes back unchanged.
TEST(ParamsTest, StripMetaRemovesOnlyTheTopLevelMember) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"null", "null"},
      {"[1]", "[1]"},
      {"not json", "not json"},
      {R"({"_meta":{"progressToken":1},"name":"t"})", R"({"name":"t"})"},
      {R"({"z":1,"a":{"_meta":2}})", R"({"a":{"_meta":2},"z":1})"},
      {R"({"name":"t","arguments":{"_meta":"kept"},"_meta":{}})",
       R"({"arguments":{"_meta":"kept"},"name":"t"})"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripMeta(c.in), c.want) << c.in;
}

// Only absent or null arguments become {}. A value of the wrong type, such as "odd" or [], is
// passed on as it is, and text that is not an object is returned unchanged.
TEST(ParamsTest, NormalizeArgumentsFillsAbsentOrNullArguments) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"name":"t"})", R"({"arguments":{},"name":"t"})"},
      {R"({"name":"t","arguments":null})", R"({"arguments":{},"name":"t"})"},
      {R"({"name":"t","arguments":{"q":"x"}})", R"({"arguments":{"q":"x"},"name":"t"})"},
      {R"({"name":"t","arguments":"odd"})", R"({"arguments":"odd","name":"t"})"},
      {R"({"name":"t","arguments":[]})", R"({"arguments":[],"name":"t"})"},
      {"[]", "[]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeArguments(c.in), c.want) << c.in;
}

// The note becomes a new first element of content. Existing elements keep their own member order,
// as "type" before "text" in the first case shows. A content that is missing or not an array is
// replaced by an array holding just the note, and a result that is not an object is left alone.
TEST(ParamsTest, PrependTextPutsTheNoteFirst) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"}],"isError":false})",
       R"({"content":[{"text":"note","type":"text"},{"type":"text","text":"a"},)"
       R"({"type":"image","data":"x"}],"isError":false})"},
      {R"({"structured":{"n":1}})",
       R"({"content":[{"text":"note","type":"text"}],"structured":{"n":1}})"},
      {R"({"content":"not an array"})", R"({"content":[{"text":"note","type":"text"}]})"},
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(prependText(c.in, "note"), c.want) << c.in;
}

TEST(ParamsTest, ErrorResultShape) {
  // The expected text is a raw string, so its \n is a backslash and an n: errorResult has to
  // escape both the line feed and the quotes.
  EXPECT_EQ(errorResult("line one\n\"two\""),
            R"({"content":[{"text":"line one\n\"two\"","type":"text"}],"isError":true})");
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolated_.env().Set("ZINDLE_URL", upstream_.url());
    isolated_.env().Set("ZINDLE_API_KEY", "key-1");
    upstream_.On("initialize", JSONResult("{}"));
  }

  // The line answering one request of the method with these params.
  std::string Answer1(const std::string& method, const std::string& params = "{}") {
    RunResult r = RunBridge(Request("1", method, params));
    // This check does not stop the test, so the return below must cope with an empty list of
    // lines.
    EXPECT_EQ(r.lines.size(), 1u) << r.out;
    return r.lines.empty() ? "" : r.lines[0];
  }

  // A failed tool call is reported in "result" with isError set, not in the JSON-RPC "error"
  // member. The fixed id 1 matches the one Answer1 sends. errorResult comes from the code under
  // test, and ErrorResultShape pins its output separately.
  static std::string ToolResult(const std::string& text) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + errorResult(text) + "}";
  }

  support::IsolatedEnv isolated_;
  Upstream upstream_;
  CapturedLog log_;
};

TEST_F(RelayTest, ToolCallFailuresBecomeToolResults) {
  const std::string connectHints =
      ".\nHints:\n  • Is the URL correct? Try `zindle doctor`.\n  • Set ZINDLE_URL=<url> if you "
      "need to override.\n  • For local dev, run `docker compose up -d zindle-api`.";
  // The start of the text tells the causes apart: "HTTP" for a status other than success, "Vault
  // error" for an error the service itself returned, "Bridge error" for a body that could not be
  // used. The data of an RPC error does not appear in the text.
  struct Case {
    std::string name;
    Answer answer;
    std::string text;
  } cases[] = {
      {"500", Status(500, R"({"detail":"boom"})"), R"(HTTP 500: {"detail":"boom"})"},
      {"302", Status(302, "moved", "text/plain"), "HTTP 302: moved"},
      {"403 not residency", Status(403, R"({"detail":"forbidden"})"),
       R"(HTTP 403: {"detail":"forbidden"})"},
      {"rpc error", RPCError(-32602, "Unknown tool: nope", R"({"x":1})"),
       "Vault error: -32602: Unknown tool: nope"},
      {"invalid json", Body("{oops", "application/json"),
       "Bridge error: upstream returned invalid JSON: invalid character 'o' looking for beginning "
       "of object key string"},
      {"stream without data", Body("event: message\r\n\r\n", "text/event-stream"),
       "Bridge error: upstream returned invalid JSON: unexpected end of JSON input"},
      {"result not UTF-8", JSONResult("{\"content\":[{\"type\":\"text\",\"text\":\"\x80\"}]}"),
       "Bridge error: upstream returned invalid JSON: the answer is not valid UTF-8"},
  };
  for (auto& c : cases) {
    upstream_.On("tools/call", c.answer);
    EXPECT_EQ(Answer1("tools/call", R"({"name":"recall"})"), ToolResult(c.text)) << c.name;
  }

  // The timeout is in seconds and may be a fraction. Hang holds the answer back until Release, so
  // the call has to run into the 0.2 second limit. The text must warn that a write may have gone
  // through, because the request did reach the service.
  isolated_.env().Set("ZINDLE_HTTP_TIMEOUT", "0.2");
  upstream_.On("tools/call", upstream_.Hang(JSONResult("{}")));
  EXPECT_EQ(Answer1("tools/call", R"({"name":"remember"})"),
            ToolResult("Bridge timeout after " + upstream_.url() +
                       " did not respond in time. The server MAY have completed the operation — "
                       "for writes, verify with zindle_list_namespaces or zindle_recall_memory "
                       "BEFORE retrying so you don't create a duplicate. Raise "
                       "ZINDLE_HTTP_TIMEOUT (seconds) if this is recurring."));
  upstream_.Release();

  // Nothing listens on this port, so the connection is refused at once and the hints about the URL
  // apply.
  const std::string closed = "http://127.0.0.1:" + std::to_string(support::ClosedPort());
  isolated_.env().Set("ZINDLE_URL", closed);
  EXPECT_EQ(Answer1("tools/call", R"({"name":"recall"})"),
            ToolResult("Cannot connect to zindle at " + closed + connectHints));
}

TEST_F(RelayTest, AFailureOfThisMachineIsNotBlamedOnTheURL) {
  ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS();
  ZINDLE_SKIP_ON_WINDOWS("a Windows process has no small handle limit to exhaust");
  // No descriptor is left for a new connection: the call fails here,
  // before anything reaches the network.
  isolated_.env().Set("ZINDLE_URL", "http://127.0.0.1:" + std::to_string(support::ClosedPort()));
  // Declared outside the block so that the shortage covers only the bridge run, and the comparison
  // below happens with descriptors available again.
  std::string answer;
  {
    support::NoFreeDescriptors exhausted;
    answer = Answer1("tools/call", R"({"name":"recall"})");
  }
  // The port is closed as well, so a bridge that did not recognise the shortage would answer
  // "Cannot connect" and send the user looking at the URL.
  EXPECT_EQ(answer, ToolResult("Bridge error: this machine could not make the call (too many "
                               "open files). The URL and the service are not at fault; retry "
                               "when fewer calls are running."));
}

TEST_F(RelayTest, ToolCallSendsNormalizedArgumentsWithoutMeta) {
  upstream_.On("tools/call", JSONResult(R"({"content":[]})"));
  // Request 1 needs both steps at once: _meta is removed and the absent arguments are filled in,
  // giving {"arguments":{},"name":"a"}. In request 3 the _meta belongs to the tool's own arguments
  // and has to arrive.
  RunResult r =
      RunBridge(Request("1", "tools/call", R"({"name":"a","_meta":{"progressToken":"p"}})") +
                Request("2", "tools/call", R"({"name":"b","arguments":null})") +
                Request("3", "tools/call", R"({"name":"c","arguments":{"_meta":1,"q":"x"}})"));
  std::vector<std::string> sent;
  for (const auto& c : upstream_.calls()) {
    // The service also records other methods, such as the handshake, which do not count here.
    if (c.method == "tools/call") sent.push_back(c.params);
  }
  // Calls may be in flight together, so their order of arrival is not fixed; sorting makes the
  // comparison independent of it.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"arguments":{"_meta":1,"q":"x"},"name":"c"})",
                                            R"({"arguments":{},"name":"a"})",
                                            R"({"arguments":{},"name":"b"})"}));
  EXPECT_EQ(r.byID("1"), R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})");
}

TEST_F(RelayTest, ToolCallWithoutCredentialsSendsNothing) {
  isolated_.env().Unset("ZINDLE_API_KEY");
  EXPECT_EQ(Answer1("tools/call", R"({"name":"recall"})"),
            ToolResult("Zindle has no credentials. Run `zindle login` to authenticate, or set "
                       "ZINDLE_API_KEY for API-key auth."));
  // An empty list of paths covers the handshake too: the missing credentials are noticed before
  // any request goes out.
  EXPECT_TRUE(upstream_.paths().empty());
}

TEST_F(RelayTest, ToolListDegradesToASyntheticTool) {
  // The service answers with an event stream, yet the host still gets one plain JSON line.
  upstream_.On("tools/list", SSEResult(R"({"tools":[{"name":"recall"}]})"));
  EXPECT_EQ(Answer1("tools/list"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"recall"}]}})");

  const std::string closed = "http://127.0.0.1:" + std::to_string(support::ClosedPort());
  isolated_.env().Set("ZINDLE_URL", closed);
  // The unreachable service is reported as a successful listing with one tool, whose description
  // carries the problem and the URL. The host therefore receives no error for the list.
  EXPECT_EQ(
      Answer1("tools/list"),
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"description":"Zindle at )" + closed +
          R"( is not reachable. Run `zindle login` (if you haven't yet) or check the URL.",)"
          R"("inputSchema":{"properties":{},"type":"object"},"name":"zindle_unreachable"}]}})");
  // The count spans both runs, so the listing that worked must not have logged a failure.
  EXPECT_EQ(log_.count("tools/list failed: "), 1u);
}

TEST_F(RelayTest, PromptAndResourceReadsRelayTheServicesError) {
  // Code, message and data reach the host unchanged; the data's members stay in the service's
  // order, "name" before "known", so they are not sorted on the way.
  upstream_.On("prompts/get", RPCError(-32602, "no such prompt", R"({"name":"p","known":["a"]})"));
  EXPECT_EQ(Answer1("prompts/get", R"({"name":"p","_meta":{}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"no such prompt",)"
            R"("data":{"name":"p","known":["a"]}}})");
  // Removing _meta is not special to tool calls: prompts/get loses it as well.
  EXPECT_EQ(upstream_.calls().back().params, R"({"name":"p"})");

  upstream_.On("resources/read", JSONResult(R"({"contents":[{"uri":"u","text":"t"}]})"));
  EXPECT_EQ(Answer1("resources/read", R"({"uri":"u"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"uri":"u","text":"t"}]}})");

  // A plain HTTP failure carries no JSON-RPC error to pass on, so the bridge makes one with
  // -32603, the standard code for an internal error.
  upstream_.On("resources/read", Status(500, "broken", "text/plain"));
  EXPECT_EQ(Answer1("resources/read", R"({"uri":"u"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":)"
            R"("Zindle unreachable: HTTP 500: broken"}})");
  // The host sees these failures itself as errors, so nothing is written to the log, unlike the
  // list methods, whose failures are hidden behind an empty list.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RelayTest, ListMethodsDegradeToEmptyLists) {
  struct Case {
    std::string method;
    std::string empty;
  } cases[] = {
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
  };
  for (const auto& c : cases) {
    // The shape of the service's result is not checked: {"items":[1]} is relayed although none of
    // these methods defines such a member.
    upstream_.On(c.method, JSONResult(R"({"items":[1]})"));
    EXPECT_EQ(Answer1(c.method), R"({"jsonrpc":"2.0","id":1,"result":{"items":[1]}})");
    upstream_.On(c.method, RPCError(-32000, "listing failed"));
    // The empty list must use the member that belongs to the method, so resources/templates/list
    // answers with resourceTemplates and not with resources.
    EXPECT_EQ(Answer1(c.method), R"({"jsonrpc":"2.0","id":1,"result":)" + c.empty + "}");
    // The log grows over all cases; the method's name in the searched text keeps each count at 1.
    EXPECT_EQ(log_.count(c.method + " failed: -32000: listing failed"), 1u) << c.method;
  }
}

TEST_F(RelayTest, CompletionsDegradeSilently) {
  upstream_.On("completion/complete", JSONResult(R"({"completion":{"values":["a"]}})"));
  EXPECT_EQ(Answer1("completion/complete"),
            R"({"jsonrpc":"2.0","id":1,"result":{"completion":{"values":["a"]}}})");
  // A failed completion turns into an empty list of values. Unlike the list methods above, it
  // leaves no trace in the log.
  upstream_.On("completion/complete", RPCError(-32601, "nope"));
  EXPECT_EQ(Answer1("completion/complete"),
            R"({"jsonrpc":"2.0","id":1,"result":{"completion":{"values":[]}}})");
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace zindle::bridge
