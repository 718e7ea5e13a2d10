/*
 * Answers JSON-RPC requests that let a client list and call the memory tools. The POST handler set
 * up by Mount checks the body in stages, identifies the caller and passes the parsed request to
 * Handle, which picks a branch by method name. A tools/call goes on to callTool, which reshapes
 * the arguments into what the service expects and turns its reply into text plus structured data.
 * Failures take two forms: a malformed request gets a JSON-RPC error, while an ApiError raised
 * inside a tool becomes an ordinary result marked isError.
 */
#include "zindled/mcp/mcp.h"

#include "zindled/api/routes.h"
#include "zindled/guard/input.h"

namespace zindle::zindled::mcp {

namespace {

using api::json;

// Sent in the answer to initialize. The tool names in it must agree with those in tools() and
// callTool.
const char* kInstructions =
    "Zindle keeps memories for you across sessions. Before answering questions about earlier "
    "decisions or facts, call zindle_recall_memory. Store durable facts, decisions and "
    "preferences with zindle_store_memory. After using a recalled memory, rate it with "
    "zindle_rate_memory (up if it helped, down if it was wrong or stale).";

// The names must match the strings compared in callTool. The schemas inform the client and are not
// enforced here: callTool copies most values as they come, so a ttl_seconds of 5 still reaches the
// service despite the minimum of 60.
json tools() {
  auto object = [](json properties, json required) {
    return json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)}};
  };
  return json::array({
      {{"name", "zindle_store_memory"},
       {"description",
        "Remember: store one memory (a fact, decision or preference) in the user's vault. "
        "Identical content is recognised and not stored twice."},
       {"inputSchema",
        object({{"content", {{"type", "string"}, {"description", "The text to remember."}}},
                {"namespace",
                 {{"type", "string"}, {"description", "Where to file it; omit to file by topic."}}},
                {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                {"content_type", {{"type", "string"}}},
                {"ttl_seconds", {{"type", "integer"}, {"minimum", 60}}},
                {"visibility",
                 {{"type", "string"},
                  {"enum", {"agent-private", "user-private", "team", "org-public"}}}},
                {"occurred_at",
                 {{"type", "string"}, {"description", "ISO-8601 time the content happened."}}}},
               {"content"})}},
      {{"name", "zindle_recall_memory"},
       {"description", "Search the user's memories; returns the best matches with their ids."},
       {"inputSchema",
        object({{"query", {{"type", "string"}}},
                {"namespace", {{"type", "string"}}},
                {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}}},
                {"mode", {{"type", "string"}, {"enum", {"hybrid", "fts", "dense"}}}}},
               {"query"})}},
      {{"name", "zindle_list_namespaces"},
       {"description", "List the user's namespaces and how many memories each holds."},
       {"inputSchema", object(json::object(), json::array())}},
      {{"name", "zindle_rate_memory"},
       {"description",
        "Rate a memory returned by zindle_recall_memory: up when it helped, down when it was "
        "wrong or stale. Only the latest rating of a memory counts."},
       {"inputSchema", object({{"memory_id", {{"type", "string"}}},
                               {"rating", {{"type", "string"}, {"enum", {"up", "down"}}}},
                               {"reason", {{"type", "string"}}}},
                              {"memory_id", "rating"})}},
  });
}

// When `structured` is null its key is left out rather than sent as null, which is how the error
// results below carry text alone.
json textResult(const std::string& text, const json& structured, bool isError = false) {
  json r = {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
  if (!structured.is_null()) r["structuredContent"] = structured;
  return r;
}

// Runs one tool, chosen by name. An ApiError, whether from the service or thrown here, is caught
// below and becomes a result with isError set, so the model can read the reason; other exceptions
// pass through to the caller.
json callTool(api::Service& s, const api::Caller& c, const std::string& name, const json& args) {
  try {
    if (name == "zindle_store_memory") {
      json body = json::object();
      // Absent arguments are left out of the body instead of being sent as null, and names outside
      // this list are dropped.
      for (const char* k :
           {"content", "namespace", "content_type", "ttl_seconds", "visibility", "occurred_at"}) {
        if (args.contains(k)) body[k] = args[k];
      }
      // The tool takes tags at the top level, but the service gets them under metadata: tags ["a"]
      // becomes metadata {"tags": ["a"]}.
      if (args.contains("tags")) body["metadata"] = {{"tags", args["tags"]}};
      auto [status, out] = s.Remember(c, body);
      std::string text = status == 201 ? "Stored in " + out["namespace"].get<std::string>() +
                                             " as " + out["memory_id"].get<std::string>() + "."
                                       : "Already known: kept the existing memory " +
                                             out["memory_id"].get<std::string>() + ".";
      return textResult(text, out);
    }
    if (name == "zindle_recall_memory") {
      // The defaults are wrapped in json so that value() returns the argument whatever its type;
      // with a plain int or string default, an argument of another type would throw a type error
      // instead of reaching the checks.
      json body = {{"query", args.value("query", json(nullptr))},
                   {"limit", args.value("limit", json(5))},
                   {"search_mode", args.value("mode", json("hybrid"))}};
      if (!body["query"].is_string()) throw api::Refuse(422, "query is required.");
      // A limit above 20 is lowered, not refused: 50 becomes 20. Values that are not integers go
      // to the service unchanged.
      if (body["limit"].is_number_integer() && body["limit"].get<std::int64_t>() > 20)
        body["limit"] = 20;
      if (args.contains("namespace")) body["namespace"] = args["namespace"];
      json out = s.Search(c, body);
      std::string text;
      if (out["items"].empty()) {
        text = "Nothing matched. " + out.value("no_results_reason", std::string());
      } else {
        for (const json& m : out["items"]) {
          text += "- [" + m["memory_id"].get<std::string>() + "] (" +
                  m["namespace"].get<std::string>() + ") " + m["content"].get<std::string>() + "\n";
        }
      }
      return textResult(text, out);
    }
    if (name == "zindle_list_namespaces") {
      json out = s.Namespaces(c);
      std::string text;
      for (const json& n : out) {
        text += n["namespace"].get<std::string>() + ": " +
                std::to_string(n["count"].get<std::int64_t>()) + "\n";
      }
      if (text.empty()) text = "No namespaces yet.";
      // The list is wrapped in an object because MCP's structuredContent has to be one.
      return textResult(text, {{"namespaces", out}});
    }
    if (name == "zindle_rate_memory") {
      json out = s.Rate(c, args);
      return textResult("Rated " + out["memory_id"].get<std::string>() + " " +
                            out["rating"].get<std::string>() + ".",
                        out);
    }
  } catch (const api::ApiError& e) {
    // If the body has no detail string, the whole body is shown as JSON, so the model still gets a
    // reason.
    std::string detail = e.body.contains("detail") && e.body["detail"].is_string()
                             ? e.body["detail"].get<std::string>()
                             : e.body.dump();
    return textResult(detail, nullptr, true);
  }
  return textResult("Unknown tool '" + name + "'.", nullptr, true);
}

json rpcError(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

json Handle(api::Service& s, const api::Caller& c, const json& request) {
  // A bad envelope is answered even when it has no id, with id null; the notification rule below
  // applies to well-formed requests.
  if (!request.is_object() || !request.contains("jsonrpc") || request["jsonrpc"] != "2.0" ||
      !request.contains("method") || !request["method"].is_string()) {
    return rpcError(request.is_object() && request.contains("id") ? request["id"] : json(nullptr),
                    -32600, "Invalid Request");
  }
  // The test is for the key, not its value: a request with "id": null is still answered.
  if (!request.contains("id")) return nullptr;  // a notification
  const json& id = request["id"];
  std::string method = request["method"].get<std::string>();
  json params = request.value("params", json::object());
  if (!params.is_object()) return rpcError(id, -32602, "params must be an object");
  auto ok = [&](json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  };

  if (method == "initialize") {
    std::string asked = params.contains("protocolVersion") && params["protocolVersion"].is_string()
                            ? params["protocolVersion"].get<std::string>()
                            : "";
    // A version from the list is echoed back; an unknown or missing one gets the first entry.
    // Asking for "2025-03-26" returns that, asking for "1.0" returns "2025-11-25".
    std::string version = kProtocolVersions[0];
    for (const char* v : kProtocolVersions) {
      if (asked == v) version = v;
    }
    return ok({{"protocolVersion", version},
               {"capabilities",
                {{"tools", {{"listChanged", false}}},
                 {"prompts", json::object()},
                 {"resources", json::object()}}},
               {"serverInfo", {{"name", "zindled"}, {"version", ZINDLE_VERSION}}},
               {"instructions", kInstructions}});
  }
  if (method == "ping") return ok(json::object());
  if (method == "tools/list") return ok({{"tools", tools()}});
  if (method == "tools/call") {
    if (!params.contains("name") || !params["name"].is_string()) {
      return rpcError(id, -32602, "tools/call needs a tool name");
    }
    json args = params.value("arguments", json::object());
    // value() falls back only when the key is missing, so an explicit null has to be turned into
    // an empty object here.
    if (args.is_null()) args = json::object();
    if (!args.is_object()) return rpcError(id, -32602, "arguments must be an object");
    return ok(callTool(s, c, params["name"].get<std::string>(), args));
  }
  if (method == "prompts/list") return ok({{"prompts", json::array()}});
  if (method == "resources/list") return ok({{"resources", json::array()}});
  if (method == "resources/templates/list") return ok({{"resourceTemplates", json::array()}});
  // The echoed method name is cut to 100 bytes, so a huge one does not come back in full.
  return rpcError(id, -32601, "Method not found: " + method.substr(0, 100));
}

// The handler captures the service by reference, so the service must outlive the server.
void Mount(server::Server& server, api::Service& s) {
  server.Post("/mcp/v1", [&s](const httplib::Request& req, httplib::Response& res) {
    api::Guard(res, [&] {
      // The nesting is checked before parsing: the parser recurses once
      // per level, and any key (a read-only one too) reaches this point.
      if (!guard::NestingWithin(req.body)) {
        api::SendJSON(res, 400,
                      rpcError(nullptr, -32600,
                               "Invalid Request: nested deeper than " +
                                   std::to_string(guard::kMaxJSONDepth) + " levels"));
        return;
      }
      // With exceptions turned off, bad JSON yields a discarded value, which gets its own answer.
      json request = json::parse(req.body, nullptr, false);
      if (request.is_discarded()) {
        api::SendJSON(res, 400, rpcError(nullptr, -32700, "Parse error"));
        return;
      }
      if (request.is_array()) {
        api::SendJSON(res, 400,
                      rpcError(nullptr, -32600, "Invalid Request: batches are not supported"));
        return;
      }
      api::Caller c = s.Authenticate(api::HeadersOf(req));
      if (c.entryPoint == "api") c.entryPoint = "mcp";
      json answer = Handle(s, c, request);
      // Handle returns null for a notification, which gets status 202 and no body.
      if (answer.is_null()) {
        res.status = 202;
        return;
      }
      bool stream = request.is_object() && request.contains("method") &&
                    request["method"] == "tools/call" &&
                    req.get_header_value("Accept").find("text/event-stream") != std::string::npos;
      // Without indentation the JSON stays on one line, which the event stream needs because a
      // line break ends a data field. Invalid UTF-8, such as a method name cut in the middle of a
      // character, is replaced; the default handler would throw.
      std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
      res.status = 200;
      if (stream) {
        res.set_content("event: message\r\ndata: " + text + "\r\n\r\n", "text/event-stream");
      } else {
        res.set_content(text, "application/json");
      }
    });
  });
}

}  // namespace zindle::zindled::mcp
