// The MCP endpoint: JSON-RPC over HTTP POST, JSON or event-stream answers.
#include <gtest/gtest.h>

#include "served.h"
#include "zindled/api/routes.h"

namespace zindle::zindled::testing {
namespace {

// Sends one call as a POST with the default test key. The Accept value decides the form of the
// answer: with the default, Answer.doc holds the parsed reply, while an event stream is not plain
// JSON, so doc is null and the caller must parse body itself.
Answer rpc(Served& s, const json& call, const std::string& accept = "application/json") {
  return s.Post("/mcp/v1", call.dump(), {{"Accept", accept}});
}

// The id is 7 in each call, which lets a test check that the reply echoes it. Each call is its own
// HTTP request, so repeating the id causes no mix-up.
json call(const std::string& method, const json& params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}};
}

TEST(Mcp, InitializeAndTools) {
  Served s;
  Answer init = rpc(s, call("initialize", {{"protocolVersion", "2025-03-26"}}));
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.doc["id"], 7);
  EXPECT_EQ(init.doc["result"]["protocolVersion"], "2025-03-26");
  EXPECT_FALSE(init.doc["result"]["instructions"].get<std::string>().empty());
  // A protocol version the server does not know is no error: it answers with one it does speak.
  EXPECT_EQ(rpc(s, call("initialize", {{"protocolVersion", "1999-01-01"}}))
                .doc["result"]["protocolVersion"],
            "2025-11-25");
  json names = json::array();
  Answer listed = rpc(s, call("tools/list"));
  for (const json& t : listed.doc["result"]["tools"]) names.push_back(t["name"]);
  // Arrays compare element by element, so the order of the tools is checked as well as their
  // names.
  EXPECT_EQ(names, json({"zindle_store_memory", "zindle_recall_memory", "zindle_list_namespaces",
                         "zindle_rate_memory"}));
}

TEST(Mcp, ToolCallsAnswerAsJSONOrAsAnEventStream) {
  Served s;
  Answer stored = rpc(
      s, call("tools/call",
              {{"name", "zindle_store_memory"},
               {"arguments", {{"content", "we deploy through ArgoCD"}, {"namespace", "infra"}}}}));
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.doc["result"]["isError"], false);
  std::string id = stored.doc["result"]["structuredContent"]["memory_id"];

  Answer streamed = rpc(
      s,
      call("tools/call", {{"name", "zindle_recall_memory"}, {"arguments", {{"query", "argocd"}}}}),
      "application/json, text/event-stream");
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("Content-Type").rfind("text/event-stream", 0), 0u);
  std::size_t data = streamed.body.find("data: ");
  ASSERT_NE(data, std::string::npos);
  // The JSON runs from just after "data: " (6 characters) to the next carriage return. With data
  // at 20 and the return at 100, this takes 74 characters from 26, so the whole message must sit
  // on one line.
  json message =
      json::parse(streamed.body.substr(data + 6, streamed.body.find('\r', data) - data - 6));
  std::string text = message["result"]["content"][0]["text"];
  EXPECT_NE(text.find(id), std::string::npos);

  Answer rated = rpc(s, call("tools/call", {{"name", "zindle_rate_memory"},
                                            {"arguments", {{"memory_id", id}, {"rating", "up"}}}}));
  EXPECT_EQ(rated.doc["result"]["isError"], false);
  Answer listed = rpc(s, call("tools/call", {{"name", "zindle_list_namespaces"}}));
  EXPECT_EQ(listed.doc["result"]["content"][0]["text"], "infra: 1\n");
  // The recall above is the only search on this instance, so the first entry point must be the one
  // it was logged under.
  json summary = s.Get("/api/v1/analytics/recall/summary").doc;
  EXPECT_EQ(summary["by_entry_point"][0]["entry_point"], "mcp");
}

TEST(Mcp, FailuresAreToolErrorsOrJSONRPCErrors) {
  Served s;
  Answer badArgs = rpc(
      s, call("tools/call", {{"name", "zindle_store_memory"}, {"arguments", {{"content", 3}}}}));
  EXPECT_EQ(badArgs.doc["result"]["isError"], true);
  EXPECT_EQ(badArgs.doc["result"]["content"][0]["text"], "content must be a string.");
  // An unknown tool name is a tool error inside a result, whereas a missing name, below, is a
  // JSON-RPC error for bad params.
  EXPECT_EQ(rpc(s, call("tools/call", {{"name", "nope"}})).doc["result"]["isError"], true);
  EXPECT_EQ(rpc(s, call("nothing/here")).doc["error"]["code"], -32601);
  EXPECT_EQ(rpc(s, call("tools/call", {{"arguments", json::object()}})).doc["error"]["code"],
            -32602);
  EXPECT_EQ(rpc(s, json{{"id", 1}}).doc["error"]["code"], -32600);
  Answer parse = s.Post("/mcp/v1", "{not json");
  EXPECT_EQ(parse.status, 400);
  EXPECT_EQ(parse.doc["error"]["code"], -32700);
  // Built by hand because call() adds an id, and a message without one is a notification: it gets
  // 202.
  Answer note = rpc(s, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(note.status, 202);
  // The empty value makes Served drop the key header, so this request carries no credentials.
  Answer anonymous = s.Post("/mcp/v1", call("tools/list").dump(), {{"X-API-Key", ""}});
  EXPECT_EQ(anonymous.status, 401);
}

}  // namespace
}  // namespace zindle::zindled::testing
