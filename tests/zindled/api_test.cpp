// The API's answers to bad input, and the vault's main paths through HTTP.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "served.h"
#include "zindled/api/routes.h"

namespace zindle::zindled::testing {
namespace {

// One request and the refusal it must get. The loop below picks the Served call by method and
// leaves the body unused for GET and DELETE.
struct BadCase {
  const char* name;
  const char* method;
  std::string path;
  std::string body;
  // Left empty, the request goes out with the credentials Served uses by default, which is how the
  // rows on bad bodies get past authentication. An empty X-API-Key sends none.
  httplib::Headers headers;
  int status;
  // Matched as a substring, so the wording around it may change without breaking the row.
  const char* detail;  // a piece of the "detail" text
};

TEST(ApiBadInput, EveryRefusalIsAClearJSONAnswer) {
  Served s;
  // As many characters as the limit allows for a whole body. The JSON around them adds 14 bytes,
  // so the oversized row is just over the limit.
  std::string big(api::kMaxBodyBytes, 'x');
  // The status tells the kinds of refusal apart: text that does not parse as JSON gets 400, JSON
  // that parses but breaks a rule 422, a body over the limit 413, and a well-formed id that
  // matches nothing 404.
  const BadCase cases[] = {
      {"no credentials", "GET", "/api/v1/me", "", {{"X-API-Key", ""}}, 401, "Not authenticated"},
      {"unknown key", "GET", "/api/v1/me", "", {{"X-API-Key", "zk_nope"}}, 401, "Invalid API key"},
      {"unknown bearer",
       "GET",
       "/api/v1/me",
       "",
       {{"Authorization", "Bearer zat_nope"}},
       401,
       "Invalid or expired"},
      {"org header not a uuid",
       "GET",
       "/api/v1/me",
       "",
       {{"X-Organization-ID", "acme"}},
       400,
       "UUID"},
      {"org not a member",
       "GET",
       "/api/v1/me",
       "",
       {{"X-Organization-ID", "00000000-0000-4000-8000-000000000000"}},
       403,
       "not a member"},
      {"malformed JSON", "POST", "/api/v1/memories", "{\"content\":", {}, 400, "not valid JSON"},
      {"body not an object", "POST", "/api/v1/memories", "[1,2]", {}, 422, "JSON object"},
      {"content missing", "POST", "/api/v1/memories", "{}", {}, 422, "content is required"},
      {"content blank",
       "POST",
       "/api/v1/memories",
       R"({"content":"  \n "})",
       {},
       422,
       "content is required"},
      {"content a number",
       "POST",
       "/api/v1/memories",
       R"({"content":5})",
       {},
       422,
       "content must be a string"},
      {"tags not strings",
       "POST",
       "/api/v1/memories",
       R"({"content":"a","metadata":{"tags":[1]}})",
       {},
       422,
       "list of strings"},
      {"ttl too short",
       "POST",
       "/api/v1/memories",
       R"({"content":"a","ttl_seconds":0})",
       {},
       422,
       "between 60"},
      {"ttl a text",
       "POST",
       "/api/v1/memories",
       R"({"content":"a","ttl_seconds":"60"})",
       {},
       422,
       "whole number"},
      {"bad visibility",
       "POST",
       "/api/v1/memories",
       R"({"content":"a","visibility":"Team"})",
       {},
       422,
       "visibility must be"},
      {"team without id",
       "POST",
       "/api/v1/memories",
       R"({"content":"a","visibility":"team"})",
       {},
       422,
       "team_id is required"},
      {"bad occurred_at",
       "POST",
       "/api/v1/memories",
       R"({"content":"a","occurred_at":"yesterday"})",
       {},
       422,
       "ISO-8601"},
      {"namespace with control",
       "POST",
       "/api/v1/memories",
       R"({"content":"a","namespace":"x\u001b[31m"})",
       {},
       422,
       "control or bidirectional formatting character"},
      {"oversized body",
       "POST",
       "/api/v1/memories",
       "{\"content\":\"" + big + "\"}",
       {},
       413,
       "larger than 1 MiB"},
      {"limit zero", "POST", "/api/v1/memories/search", R"({"limit":0})", {}, 422, "limit"},
      {"bad mode",
       "POST",
       "/api/v1/memories/search",
       R"({"search_mode":"FTS"})",
       {},
       422,
       "search_mode"},
      {"relevance above one",
       "POST",
       "/api/v1/memories/search",
       R"({"min_relevance":1.5})",
       {},
       422,
       "min_relevance"},
      {"malformed id", "GET", "/api/v1/memories/abc", "", {}, 422, "not a memory id"},
      {"id with a slash", "GET", "/api/v1/memories/a%2Fb", "", {}, 422, "not a memory id"},
      {"unknown id",
       "GET",
       "/api/v1/memories/6a73378f-83d1-42cc-839a-0016beb1f0b8",
       "",
       {},
       404,
       "No memory"},
      {"delete malformed id", "DELETE", "/api/v1/memories/abc", "", {}, 422, "not a memory id"},
      {"unknown namespace summary",
       "GET",
       "/api/v1/namespaces/nope/summary",
       "",
       {},
       404,
       "No namespace"},
      {"days zero", "GET", "/api/v1/analytics/recall/summary?days=0", "", {}, 422, "days"},
      {"days a word", "GET", "/api/v1/analytics/recall/summary?days=x", "", {}, 422, "days"},
      {"two usage views",
       "GET",
       "/api/v1/analytics/recall/memories?never_recalled=true&rated_down=true",
       "",
       {},
       422,
       "two different views"},
      {"ask without query", "POST", "/api/v1/ask", R"({"limit":3})", {}, 422, "query is required"},
      {"ask bad type",
       "POST",
       "/api/v1/ask",
       R"({"query":"q","types":["memo"]})",
       {},
       422,
       "types"},
      {"telemetry not a bool",
       "PUT",
       "/api/v1/user/telemetry-preference",
       R"({"opted_in":"yes"})",
       {},
       422,
       "opted_in"},
      {"agent without name",
       "POST",
       "/api/v1/agents",
       R"({"agent_description":"d"})",
       {},
       422,
       "agent_name"},
      {"agent bad scope",
       "POST",
       "/api/v1/agents",
       R"({"agent_name":"a","declared_scopes":[{"scope":"admin"}]})",
       {},
       422,
       "Unknown scope"},
      {"unknown agent", "POST", "/api/v1/agents/nope/revoke", "", {}, 404, "No agent"},
      {"unknown endpoint", "GET", "/api/v1/nothing", "", {}, 404, "No such endpoint"},
  };
  // One service takes the whole table in turn, so a refusal that left it in a bad state would show
  // in a later row or in the health check at the end.
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    // Copied into a string because == on two char pointers would compare addresses, not text.
    std::string m = c.method;
    if (m == "GET") a = s.Get(c.path, c.headers);
    if (m == "POST") a = s.Post(c.path, c.body, c.headers);
    if (m == "PUT") a = s.Put(c.path, c.body, c.headers);
    if (m == "DELETE") a = s.Delete(c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // These two stop the test before the text is read: looking up a key in JSON that is no object
    // throws, and so does get on a value that is no string. A missing "detail" reads as null and
    // fails the second check.
    ASSERT_TRUE(a.doc.is_object()) << a.body;
    ASSERT_TRUE(a.doc["detail"].is_string()) << a.body;
    EXPECT_NE(a.doc["detail"].get<std::string>().find(c.detail), std::string::npos) << a.body;
  }
  // After all that the service still answers.
  EXPECT_EQ(s.Get("/health/live").status, 200);
}

// Follows two separate checks on a new memory: its content against what is stored, which answers
// 200 with the existing id, and its namespace against the names in use, which answers 409 with a
// suggestion.
TEST(ApiVault, RememberDeduplicatesAndRefusesNearNamespaces) {
  Served s;
  Answer first =
      s.Post("/api/v1/memories",
             R"({"content":"we deploy through ArgoCD only","namespace":"infrastructure"})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.doc["namespace"], "infrastructure");
  EXPECT_EQ(first.doc["dedup"]["deduplicated"], false);

  // The same words with other spacing are the same content.
  Answer again = s.Post("/api/v1/memories", R"({"content":"  we deploy   through ArgoCD only\n"})");
  // 200 and not 201, since nothing new is stored. The request names no namespace, yet it finds the
  // memory kept under "infrastructure".
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.doc["memory_id"], first.doc["memory_id"]);
  EXPECT_EQ(again.doc["dedup"]["deduplicated"], true);
  EXPECT_EQ(again.doc["dedup"]["kind"], "exact");

  // The content is new here, so the conflict can come only from the name, which is close to
  // "infrastructure". The detail of this answer is an object with suggestions, not a text.
  Answer near = s.Post("/api/v1/memories", R"({"content":"other","namespace":"infra"})");
  EXPECT_EQ(near.status, 409);
  EXPECT_EQ(near.doc["detail"]["requested"], "infra");
  ASSERT_EQ(near.doc["detail"]["suggested"].size(), 1u);
  EXPECT_EQ(near.doc["detail"]["suggested"][0]["namespace"], "infrastructure");
  EXPECT_GE(near.doc["detail"]["suggested"][0]["similarity"].get<double>(), 0.8);

  // The same request with allow_duplicate set goes through, and the namespace keeps the name asked
  // for instead of the suggested one.
  Answer forced = s.Post("/api/v1/memories",
                         R"({"content":"other","namespace":"infra","allow_duplicate":true})");
  EXPECT_EQ(forced.status, 201);
  EXPECT_EQ(forced.doc["namespace"], "infra");
}

TEST(ApiVault, ShowHistorySimilarAndForget) {
  Served s;
  // The time is given with an offset of one hour and must come back in UTC: 08:00+01:00 is 07:00Z.
  std::string id = s.Remember({{"content", "the build uses ninja and ccache"},
                               {"namespace", "project:zindle"},
                               {"metadata", {{"tags", {"build", "ci"}}}},
                               {"occurred_at", "2025-01-31T08:00:00+01:00"}});
  s.Remember({{"content", "ninja builds faster than make"}, {"namespace", "project:zindle"}});
  Answer shown = s.Get("/api/v1/memories/" + id);
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.doc["content"], "the build uses ninja and ccache");
  // A braced list of two plain strings makes a JSON array, not a key with its value, both here and
  // in the stored metadata.
  EXPECT_EQ(shown.doc["metadata"]["tags"], json({"build", "ci"}));
  EXPECT_EQ(shown.doc["occurred_at"], "2025-01-31T07:00:00.000Z");
  EXPECT_EQ(shown.doc["version"], 1);

  Answer similar = s.Get("/api/v1/memories/" + id + "/similar");
  ASSERT_EQ(similar.status, 200);
  // Two memories exist and one comes back: a memory is not listed as similar to itself.
  ASSERT_EQ(similar.doc["items"].size(), 1u);
  EXPECT_EQ(similar.doc["items"][0]["content"], "ninja builds faster than make");

  // The first delete answers 204 without a body; after it, reading and deleting again both find
  // nothing.
  EXPECT_EQ(s.Delete("/api/v1/memories/" + id).status, 204);
  EXPECT_EQ(s.Get("/api/v1/memories/" + id).status, 404);
  EXPECT_EQ(s.Delete("/api/v1/memories/" + id).status, 404);
  Answer ns = s.Get("/api/v1/namespaces");
  ASSERT_EQ(ns.doc.size(), 1u);
  // The namespace stays because the second memory is still in it, but its count no longer includes
  // the deleted one.
  EXPECT_EQ(ns.doc[0]["count"], 1);
}

TEST(ApiVault, ExpiredMemoriesDisappearFromEveryAnswer) {
  Served s;
  // 60 seconds is the shortest lifetime the API accepts; the table of bad input above has the
  // refusal of a shorter one.
  std::string id = s.Remember({{"content", "a short-lived note"}, {"ttl_seconds", 60}});
  s.Remember({{"content", "a lasting note"}});
  // Taken after both memories are stored, so 61 seconds on is past the first one's end whatever
  // time the requests took. The clock then stands still at that moment.
  auto later = platform::Now() + std::chrono::seconds(61);
  platform::SetClock([later] { return later; });
  // Puts the real clock back through a destructor, since a failing ASSERT returns from the test
  // early and a plain call at the end would be skipped.
  struct Restore {
    ~Restore() { platform::ResetClock(); }
  } restore;
  EXPECT_EQ(s.Get("/api/v1/memories/" + id).status, 404);
  // An empty search lists the memories without a query. The checks after it go through the dense
  // search and the namespace count, which must leave the expired memory out as well.
  Answer listed = s.Post("/api/v1/memories/search", "{}");
  ASSERT_EQ(listed.doc["items"].size(), 1u);
  EXPECT_EQ(listed.doc["items"][0]["content"], "a lasting note");
  EXPECT_EQ(listed.doc["total"], 1);
  Answer found = s.Post("/api/v1/memories/search", R"({"query":"note","search_mode":"dense"})");
  EXPECT_EQ(found.doc["items"].size(), 1u);
  EXPECT_EQ(s.Get("/api/v1/namespaces").doc[0]["count"], 1);
}

TEST(ApiVault, StoredMemoriesSurviveAReopen) {
  zindle::testing::TempDir dir;
  std::string id;
  {
    // The inner block ends the first service before the second opens the same folder. The folder
    // is declared outside, so it outlives both.
    Served s({}, {}, dir.path());
    id = s.Remember({{"content", "kept on disk"}});
  }
  Served again({}, {}, dir.path());
  Answer a = again.Get("/api/v1/memories/" + id);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.doc["content"], "kept on disk");
}

TEST(ApiVault, ExportStreamsEveryActiveMemoryAsOneArray) {
  Served s;
  for (int i = 0; i < 600; ++i) {
    s.Remember({{"content", "memory number " + std::to_string(i)}, {"namespace", "bench:load"}});
  }
  // Stored last and then deleted, so a result of 601 would mean that the export includes deleted
  // memories.
  std::string gone = s.Remember({{"content", "deleted one"}});
  s.Delete("/api/v1/memories/" + gone);
  Answer a = s.Get("/api/v1/memories/export");
  ASSERT_EQ(a.status, 200);
  // The message is cut to 200 characters, as the body holds hundreds of memories.
  ASSERT_TRUE(a.doc.is_array()) << a.body.substr(0, 200);
  EXPECT_EQ(a.doc.size(), 600u);
  // The numbers run from 0 to 599, so finding the last one at the last index checks that the
  // export goes in the order of storing.
  EXPECT_EQ(a.doc[599]["content"], "memory number 599");
}

TEST(ApiAgents, KeysAreShownOnceAndObeyTheirScopeAndState) {
  Served s;
  Answer created =
      s.Post("/api/v1/agents", R"({"agent_name":"ci","agent_description":"[agent=cursor-cloud] CI",
      "declared_scopes":[{"scope":"memory:read","reason":"agent-default"}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string agent = created.doc["agent_id"];
  std::string key = created.doc["api_key"];
  EXPECT_EQ(created.doc["status"], "active");
  // A second agent cannot take a name that is in use, whatever else the request says.
  EXPECT_EQ(s.Post("/api/v1/agents", R"({"agent_name":"ci"})").status, 409);

  // The owner's own key is listed beside the agent's.
  Answer listed = s.Get("/api/v1/agents");
  ASSERT_EQ(listed.doc.size(), 2u);
  EXPECT_EQ(listed.doc[0]["agent_kind"], "user_key");
  EXPECT_EQ(listed.doc[1]["agent_id"], agent);
  EXPECT_FALSE(listed.doc[1].contains("api_key"));
  // The field check above would miss a key listed under another name, so the whole body is
  // searched for its text too.
  EXPECT_EQ(listed.body.find(key), std::string::npos);

  httplib::Headers asAgent = {{"X-API-Key", key}};
  EXPECT_EQ(s.Get("/api/v1/me", asAgent).status, 200);
  Answer write = s.Post("/api/v1/memories", R"({"content":"x"})", asAgent);
  EXPECT_EQ(write.status, 403);
  // The text must say why the key was refused: it is valid, as the 200 from /me shows, but it
  // lacks the write scope.
  EXPECT_NE(write.doc["detail"].get<std::string>().find("read-only"), std::string::npos);
  EXPECT_EQ(s.Get("/api/v1/agents", asAgent).status, 403);

  Answer rotated = s.Post("/api/v1/agents/" + agent + "/rotate-key", "");
  ASSERT_EQ(rotated.status, 200);
  // Rotation keeps the agent and replaces its key: the old one is now unknown, hence 401 and not
  // 403.
  EXPECT_EQ(s.Get("/api/v1/me", asAgent).status, 401);
  httplib::Headers rotatedKey = {{"X-API-Key", rotated.doc["api_key"].get<std::string>()}};
  EXPECT_EQ(s.Get("/api/v1/me", rotatedKey).status, 200);

  // An agent that is still active cannot be deleted. It has to be revoked first, which ends its
  // key, and then the delete goes through.
  EXPECT_EQ(s.Delete("/api/v1/agents/" + agent).status, 400);
  EXPECT_EQ(s.Post("/api/v1/agents/" + agent + "/revoke", "").status, 200);
  EXPECT_EQ(s.Get("/api/v1/me", rotatedKey).status, 401);
  EXPECT_EQ(s.Delete("/api/v1/agents/" + agent).status, 204);
  EXPECT_EQ(s.Get("/api/v1/agents").doc.size(), 1u);  // the owner's key remains
}

// A verified API key is remembered for a moment, so a busy caller is not
// looked up again on every request, and a request with a body is admitted
// on the connection's thread. A rotation or revocation made here refuses
// the old key at once all the same; one made by another process sharing
// the file, within a second.
TEST(ApiAgents, AKeyVerifiedAMomentAgoIsRefusedAtOnceOnceRevoked) {
  Served s;
  // Atomic because the service's threads read the clock while the test moves it.
  std::atomic<platform::TimePoint> clock{platform::Now()};
  // Time stands still until the test moves it, so the refusals right after the rotation and the
  // revocation cannot come from a remembered key running out. The clock is held by reference, and
  // restore, declared after it, lets go of it first.
  platform::SetClock([&clock] { return clock.load(); });
  struct Restore {
    ~Restore() { platform::ResetClock(); }
  } restore;
  // Makes an agent that may read and write and returns its id and key. A missing field gives an
  // empty string, so a failed creation shows up in the checks that follow.
  auto create = [&](const std::string& name) {
    Answer a = s.Post("/api/v1/agents", json{{"agent_name", name},
                                             {"declared_scopes",
                                              {{{"scope", "memory:read"}, {"reason", "r"}},
                                               {{"scope", "memory:write"}, {"reason", "w"}}}}}
                                            .dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return std::make_pair(a.doc.value("agent_id", ""), a.doc.value("api_key", ""));
  };
  auto search = [&](const std::string& key) {
    return s.Post("/api/v1/memories/search", R"({"query":"notes"})", {{"X-API-Key", key}}).status;
  };

  auto [agent, key] = create("ci");
  EXPECT_EQ(search(key), 200);
  // The first search verifies the key; the second can use the remembered result, so the rotation
  // below meets a key that is already remembered.
  EXPECT_EQ(search(key), 200);
  Answer rotated = s.Post("/api/v1/agents/" + agent + "/rotate-key", "");
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(search(key), 401);
  std::string newKey = rotated.doc["api_key"];
  EXPECT_EQ(search(newKey), 200);
  EXPECT_EQ(search(newKey), 200);
  ASSERT_EQ(s.Post("/api/v1/agents/" + agent + "/revoke", "").status, 200);
  EXPECT_EQ(search(newKey), 401);
  // The same refusal for a request without a body, which may be admitted by another way than the
  // searches.
  EXPECT_EQ(s.Get("/api/v1/me", {{"X-API-Key", newKey}}).status, 401);

  // Another process revokes an agent in the same file.
  auto [other, otherKey] = create("elsewhere");
  EXPECT_EQ(search(otherKey), 200);
  // Opens the database file directly, past the running service, which therefore gets no notice of
  // the change and can learn of it only from the file.
  store::Store second(s.dataDir() + "/zindled.db");
  // The id is copied under a new name because C++17 does not let a lambda capture a structured
  // binding. Status and key change within one Write.
  second.Write([&, id = other](store::Conn& c) {
    store::SetAgentStatus(c, id, "revoked");
    store::SetAgentKey(c, id, std::nullopt);
  });
  // Moves the clock 1.1 seconds on without sleeping, just past the second for which a change made
  // elsewhere may go unnoticed.
  clock = clock.load() + std::chrono::milliseconds(1100);
  EXPECT_EQ(search(otherKey), 401);
}

TEST(ApiAccount, OrganisationsAndTheTelemetryPreference) {
  Served s;
  store::Org extra = s.service().EnsureExtraOrg("Acme");
  Answer orgs = s.Get("/api/v1/me/orgs");
  ASSERT_EQ(orgs.doc.size(), 2u);
  EXPECT_EQ(orgs.doc[0]["org_type"], "personal");
  // "active" marks the organisation the request works in. Without the header that is the personal
  // one, so Acme is listed but not active.
  EXPECT_EQ(orgs.doc[0]["active"], true);
  EXPECT_EQ(orgs.doc[1]["name"], "Acme");
  EXPECT_EQ(orgs.doc[1]["active"], false);

  Answer me = s.Get("/api/v1/me", {{"X-Organization-ID", extra.id}});
  EXPECT_EQ(me.doc["org_id"], extra.id);
  EXPECT_EQ(me.doc["org_name"], "Acme");
  // Memories belong to the organisation they were stored in.
  s.Post("/api/v1/memories", R"({"content":"acme only"})", {{"X-Organization-ID", extra.id}});
  // This search sends no organisation header and so looks in the personal organisation, where
  // nothing has been stored.
  EXPECT_EQ(s.Post("/api/v1/memories/search", "{}").doc["total"], 0);

  EXPECT_EQ(s.Get("/api/v1/user/telemetry-preference").doc["opted_in"], true);
  // The change answers with the new value; the read after it shows that the value was kept and not
  // merely echoed.
  EXPECT_EQ(s.Put("/api/v1/user/telemetry-preference", R"({"opted_in":false})").doc["opted_in"],
            false);
  EXPECT_EQ(s.Get("/api/v1/user/telemetry-preference").doc["opted_in"], false);
}

TEST(ApiResidency, AnotherCellRefusesWithTheHomeCellsHosts) {
  zindle::testing::TempDir dir;
  json cells = {
      {"zurich", {{"api", "https://api.zindlehq.net"}, {"dashboard", "https://app.zindlehq.net"}}},
      {"mumbai",
       {{"api", "https://api.in.zindlehq.net"}, {"dashboard", "https://app.in.zindlehq.net"}}}};
  api::Config home;
  home.cell = "mumbai";
  home.cells = cells;
  // The order matters: this service opens the empty folder first, and the organisation then has
  // its home in mumbai. The second service shares the folder and the map of cells and differs only
  // in its own name.
  Served mumbai(home, {}, dir.path());
  api::Config other = home;
  other.cell = "zurich";
  Served zurich(other, {}, dir.path());

  httplib::Headers key = {{"X-API-Key", mumbai.key()}};
  EXPECT_EQ(mumbai.Get("/api/v1/me", key).status, 200);
  // The key is known in zurich too, since both services share the data. The refusal is therefore
  // 403, about the place, and it names the hosts the client should turn to.
  Answer refused = zurich.Post("/api/v1/memories", R"({"content":"x"})", key);
  ASSERT_EQ(refused.status, 403);
  EXPECT_EQ(refused.doc["detail"]["code"], "ORG_WRONG_RESIDENCY_CELL");
  EXPECT_EQ(refused.doc["detail"]["this_cell"], "zurich");
  EXPECT_EQ(refused.doc["detail"]["target_hosts"]["api"], "https://api.in.zindlehq.net");

  // This endpoint answers even in the wrong cell, so a client can ask there where its home is.
  Answer cell = zurich.Get("/api/v1/residency/cell", key);
  ASSERT_EQ(cell.status, 200);
  EXPECT_EQ(cell.doc["is_home_cell"], false);
  EXPECT_EQ(cell.doc["cell_hosts"]["api"], "https://api.in.zindlehq.net");
  EXPECT_EQ(mumbai.Get("/api/v1/residency/cell", key).doc["is_home_cell"], true);

  // The directory of cells is readable without credentials: the empty key sends none.
  Answer directory = zurich.Get("/.well-known/zindle-cells", {{"X-API-Key", ""}});
  EXPECT_EQ(directory.doc["cells"], cells);
}

}  // namespace
}  // namespace zindle::zindled::testing
