// Who may do what: every caller against every request of the API, the MCP
// endpoint and the approval page, with the status each must get. A new
// endpoint or tool adds a row here.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "served.h"

namespace zindle::zindled::testing {
namespace {

enum Caller { kOwner, kReadOnly, kWriter, kForeignOrg, kOtherAgent, kNobody, kCallers };
const char* const kCallerNames[] = {"owner",         "read-only key", "write key",
                                    "other org key", "other agent",   "no credentials"};

// The vault the table runs against: the owner's memory, a memory private
// to the writing agent, and keys for every kind of caller.
class AccessTable : public ::testing::Test {
 protected:
  void SetUp() override {
    otherOrg = s.service().EnsureExtraOrg("elsewhere").id;
    readOnly = newKey("reader", false);
    writer = newKey("writer", true);
    otherAgent = newKey("bystander", true);
    foreignOrg = newKey("foreigner", true, otherOrg);
    ownerMemory = s.Remember({{"content", "owner note about the lighthouse keeper"}});
    Answer p = s.Post(
        "/api/v1/memories",
        json{{"content", "agent secret about the lighthouse lamp"}, {"visibility", "agent-private"}}
            .dump(),
        {{"X-API-Key", writer}});
    ASSERT_EQ(p.status, 201) << p.body;
    privateMemory = p.doc["memory_id"];
  }

  std::string newKey(const std::string& name, bool write, const std::string& org = "") {
    json scopes = json::array({{{"scope", "memory:read"}}});
    if (write) scopes.push_back({{"scope", "memory:write"}});
    httplib::Headers h;
    if (!org.empty()) h.emplace("X-Organization-ID", org);
    Answer a =
        s.Post("/api/v1/agents", json{{"agent_name", name}, {"declared_scopes", scopes}}.dump(), h);
    EXPECT_EQ(a.status, 201) << a.body;
    agentIDs[name] = a.doc["agent_id"];
    return a.doc["api_key"];
  }

  httplib::Headers as(Caller c) {
    switch (c) {
      case kOwner:
        return {{"X-API-Key", s.key()}};
      case kReadOnly:
        return {{"X-API-Key", readOnly}};
      case kWriter:
        return {{"X-API-Key", writer}};
      case kForeignOrg:
        return {{"X-API-Key", foreignOrg}};
      case kOtherAgent:
        return {{"X-API-Key", otherAgent}};
      default:
        return {{"X-API-Key", ""}};  // sends none
    }
  }

  Served s;
  std::string otherOrg, readOnly, writer, otherAgent, foreignOrg, ownerMemory, privateMemory;
  std::map<std::string, std::string> agentIDs;
};

struct Row {
  std::string what;
  std::string method;
  std::string path;
  std::string body;
  std::vector<int> status;  // per caller, in the order of Caller
  // Text that must not be in a successful answer (what a caller must not see).
  std::string hidden;
};

json tool(const std::string& name, json args) {
  return {{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", std::move(args)}}}};
}

TEST_F(AccessTable, EveryCallerEveryRequest) {
  const std::string M = ownerMemory;
  const std::string P = privateMemory;
  // The "other org" key is refused by residency-free checks: its memories
  // are its organisation's, so the owner's memory is not found (404).
  std::vector<Row> rows = {
      {"me", "GET", "/api/v1/me", "", {200, 200, 200, 200, 200, 401}, ""},
      {"orgs", "GET", "/api/v1/me/orgs", "", {200, 200, 200, 200, 200, 401}, ""},
      {"read a memory", "GET", "/api/v1/memories/" + M, "", {200, 200, 200, 404, 200, 401}, ""},
      {"read an agent-private memory",
       "GET",
       "/api/v1/memories/" + P,
       "",
       {200, 404, 200, 404, 404, 401},
       ""},
      {"history",
       "GET",
       "/api/v1/memories/" + M + "/history",
       "",
       {200, 200, 200, 404, 200, 401},
       ""},
      {"remember",
       "POST",
       "/api/v1/memories",
       R"({"content":"table row memory"})",
       {200, 403, 200, 201, 201, 401},
       ""},  // the same content again is found (200)
      {"dense search hides agent-private memories",
       "POST",
       "/api/v1/memories/search",
       R"({"query":"agent secret about the lighthouse lamp","search_mode":"dense"})",
       {200, 200, 200, 200, 200, 401},
       "agent secret"},
      {"fts search hides agent-private memories",
       "POST",
       "/api/v1/memories/search",
       R"({"query":"lighthouse lamp","search_mode":"fts"})",
       {200, 200, 200, 200, 200, 401},
       "agent secret"},
      {"rate",
       "POST",
       "/api/v1/memories/" + M + "/rating",
       R"({"rating":"down"})",
       {200, 403, 200, 404, 200, 401},
       ""},
      {"namespaces", "GET", "/api/v1/namespaces", "", {200, 200, 200, 200, 200, 401}, ""},
      {"export", "GET", "/api/v1/memories/export", "", {200, 200, 200, 200, 200, 401}, ""},
      {"telemetry read",
       "GET",
       "/api/v1/user/telemetry-preference",
       "",
       {200, 200, 200, 200, 200, 401},
       ""},
      {"telemetry change",
       "PUT",
       "/api/v1/user/telemetry-preference",
       R"({"opted_in":false})",
       {200, 403, 403, 403, 403, 401},
       ""},
      {"list keys", "GET", "/api/v1/agents", "", {200, 403, 403, 403, 403, 401}, ""},
      {"create a key",
       "POST",
       "/api/v1/agents",
       R"({"agent_name":"made by a caller"})",
       {201, 403, 403, 403, 403, 401},
       ""},
      {"recall summary",
       "GET",
       "/api/v1/analytics/recall/summary",
       "",
       {200, 200, 200, 200, 200, 401},
       ""},
      // The other agent (the first caller with the right, see below)
      // deletes it; the callers after it find nothing.
      {"delete a memory",
       "DELETE",
       "/api/v1/memories/" + M,
       "",
       {404, 403, 404, 404, 204, 401},
       ""},
  };
  // Each row runs against the state the rows before it left, the callers
  // from no credentials up to the owner, so the refused ones try first;
  // the deleting row comes last.
  for (const Row& row : rows) {
    for (int c = kCallers - 1; c >= 0; --c) {
      httplib::Headers h = as(static_cast<Caller>(c));
      Answer a;
      if (row.method == "GET") {
        a = s.Get(row.path, h);
      } else if (row.method == "POST") {
        a = s.Post(row.path, row.body, h);
      } else if (row.method == "PUT") {
        a = s.Put(row.path, row.body, h);
      } else {
        a = s.Delete(row.path, h);
      }
      int want = row.status[static_cast<std::size_t>(c)];
      EXPECT_EQ(a.status, want) << row.what << " as " << kCallerNames[c] << ": " << a.body;
      if (!row.hidden.empty() && c != kOwner && c != kWriter) {
        EXPECT_EQ(a.body.find(row.hidden), std::string::npos)
            << row.what << " as " << kCallerNames[c];
      }
    }
  }
}

TEST_F(AccessTable, ForeignOrganisationHeader) {
  // An agent's key is bound to its organisation; a person may name only
  // organisations they belong to.
  EXPECT_EQ(s.Get("/api/v1/me", {{"X-API-Key", writer}, {"X-Organization-ID", otherOrg}}).status,
            403);
  EXPECT_EQ(
      s.Get("/api/v1/me", {{"X-Organization-ID", "00000000-0000-4000-8000-000000000000"}}).status,
      403);
  EXPECT_EQ(s.Get("/api/v1/me", {{"X-Organization-ID", otherOrg}}).status, 200);
}

TEST_F(AccessTable, AgentsCannotManageKeys) {
  std::string id = agentIDs["reader"];
  for (Caller c : {kReadOnly, kWriter, kOtherAgent}) {
    for (const char* action : {"rotate-key", "approve", "revoke"}) {
      EXPECT_EQ(s.Post("/api/v1/agents/" + id + "/" + std::string(action), "", as(c)).status, 403)
          << action << " as " << kCallerNames[c];
    }
    EXPECT_EQ(s.Delete("/api/v1/agents/" + id, as(c)).status, 403) << kCallerNames[c];
  }
}

TEST_F(AccessTable, McpTools) {
  struct McpRow {
    std::string what;
    json request;
    std::vector<bool> isError;  // per caller (no credentials: 401 instead)
  };
  std::vector<McpRow> rows = {
      {"store",
       tool("zindle_store_memory", {{"content", "stored over mcp"}}),
       {false, true, false, false, false}},
      {"recall",
       tool("zindle_recall_memory", {{"query", "lighthouse"}}),
       {false, false, false, false, false}},
      {"list namespaces",
       tool("zindle_list_namespaces", json::object()),
       {false, false, false, false, false}},
      {"rate",
       tool("zindle_rate_memory", {{"memory_id", ownerMemory}, {"rating", "up"}}),
       {false, true, false, true, false}},
  };
  for (const McpRow& row : rows) {
    for (int c = 0; c < kCallers; ++c) {
      Answer a = s.Post("/mcp/v1", row.request.dump(), as(static_cast<Caller>(c)));
      if (c == kNobody) {
        EXPECT_EQ(a.status, 401) << row.what;
        continue;
      }
      ASSERT_EQ(a.status, 200) << row.what << " as " << kCallerNames[c] << ": " << a.body;
      EXPECT_EQ(a.doc["result"]["isError"], row.isError[static_cast<std::size_t>(c)])
          << row.what << " as " << kCallerNames[c] << ": " << a.body;
      if (c != kOwner && c != kWriter) {
        EXPECT_EQ(a.body.find("agent secret"), std::string::npos) << row.what;
      }
    }
  }
}

TEST_F(AccessTable, ApprovalPageAndDashboard) {
  // Only the owner's secret (or a session opened with it) approves or reads;
  // no API key of any caller does.
  for (int c = 0; c < kCallers; ++c) {
    httplib::Headers h = as(static_cast<Caller>(c));
    h.erase("X-API-Key");
    if (c != kNobody) h.emplace("X-API-Key", c == kOwner ? s.key() : readOnly);
    EXPECT_EQ(s.PostForm("/realms/vyr-mvp/device", "user_code=BCDF-GHJK&action=approve", h).status,
              401)
        << kCallerNames[c];
    EXPECT_EQ(s.GetDash("/", h).status, 401) << kCallerNames[c];
  }
  EXPECT_EQ(s.PostForm("/realms/vyr-mvp/device", "user_code=BCDF-GHJK&action=approve",
                       Served::OwnerAuth())
                .status,
            400);  // the owner gets as far as the code, which is unknown
  EXPECT_EQ(s.GetDash("/", Served::OwnerAuth()).status, 200);
}

}  // namespace
}  // namespace zindle::zindled::testing
