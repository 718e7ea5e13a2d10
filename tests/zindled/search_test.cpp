// Full-text queries built from a person's words, the local vector
// similarity, and the three search modes through the API.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "served.h"
#include "zindled/search/embed.h"
#include "zindled/search/fts.h"
#include "zindled/search/index.h"

namespace zindle::zindled::testing {
namespace {

TEST(FtsQuery, EveryWordBecomesAQuotedTerm) {
  struct Case {
    const char* text;
    search::Join join;
    const char* want;
  };
  const Case cases[] = {
      {"residency cell", search::Join::kAll, R"("residency" AND "cell")"},
      {"residency cell", search::Join::kAny, R"("residency" OR "cell")"},
      {R"(NEAR(" AND *)", search::Join::kAll, R"("NEAR(""" AND "AND")"},
      {"content:secret ^start", search::Join::kAll, R"("content:secret" AND "^start")"},
      {"  * - ( ) \"  ", search::Join::kAll, ""},
      {"", search::Join::kAny, ""},
      {"Zürich", search::Join::kAll, R"("Zürich")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search::FtsQuery(c.text, c.join), c.want) << c.text;
  }
  EXPECT_EQ(search::FtsTerms(" a:b  \"x\" * "),
            (std::vector<std::string>{R"("a:b")", R"("""x""")"}));
}

// The index scans byte-coded vectors and rescores only what may reach the
// top; its answers must be those of a plain float scan, score for score,
// also where many memories score alike (a small vocabulary).
TEST(DenseIndex, AnswersExactlyAsAFullFloatScan) {
  const std::vector<std::string> vocab = {
      "deploy",  "argocd", "build",  "ninja",   "cache", "residency", "cell",    "token",
      "login",   "export", "memory", "vault",   "agent", "key",       "rotate",  "search",
      "ranking", "hybrid", "dense",  "cluster", "node",  "backup",    "restore", "quota"};
  std::mt19937 rng(5);
  auto text = [&](int words) {
    std::string t;
    for (int w = 0; w < words; ++w) t += vocab[rng() % vocab.size()] + " ";
    return t;
  };
  search::DenseIndex index;
  struct Row {
    std::int64_t rowid;
    std::string ns;
    search::Vec vec;
  };
  std::vector<Row> rows;
  for (std::int64_t i = 1; i <= 3000; ++i) {
    std::string t = text(2 + static_cast<int>(rng() % 9));
    store::Memory m;
    m.rowid = i;
    m.orgID = "org";
    m.ownerID = "me";
    m.ns = i % 3 == 0 ? "infra" : "notes";
    m.contentType = "text";
    m.visibility = "org-public";
    m.embedding = search::Pack(search::Embed(t));
    index.Add(m);
    rows.push_back({i, m.ns, search::Embed(t)});
  }
  // A removed memory moves the last one into its place.
  index.Remove(17);
  rows.erase(rows.begin() + 16);
  ASSERT_EQ(index.size(), 2999u);

  store::Viewer viewer{"org", "me", std::nullopt};
  for (int q = 0; q < 12; ++q) {
    search::Vec query = search::Embed(text(1 + q % 4));
    for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{40}}) {
      for (float floor : {0.0f, 0.5f}) {
        for (bool onlyInfra : {false, true}) {
          std::vector<search::Hit> want;
          for (const Row& r : rows) {
            if (onlyInfra && r.ns != "infra") continue;
            float score = search::Cosine(r.vec, query);
            if (score >= floor) want.push_back({r.rowid, score});
          }
          std::sort(want.begin(), want.end(), [](const search::Hit& a, const search::Hit& b) {
            return a.score != b.score ? a.score > b.score : a.rowid > b.rowid;
          });
          if (want.size() > k) want.resize(k);
          store::Filter filter;
          if (onlyInfra) filter.ns = "infra";
          auto got = index.Search(viewer, filter, query, k, floor, 0);
          ASSERT_EQ(got.size(), want.size()) << "query " << q << ", k " << k;
          for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].rowid, want[i].rowid) << "query " << q << ", k " << k << ", #" << i;
            EXPECT_EQ(got[i].score, want[i].score) << "query " << q << ", k " << k << ", #" << i;
          }
        }
      }
    }
  }
}

TEST(Embed, IsDeterministicAndRanksSharedWordsHigher) {
  search::Vec a = search::Embed("we deploy through ArgoCD only");
  EXPECT_EQ(a, search::Embed("we deploy through ArgoCD only"));
  EXPECT_NEAR(search::Cosine(a, a), 1.0f, 1e-5f);
  // Case and punctuation do not matter; unrelated words are far.
  EXPECT_NEAR(search::Cosine(a, search::Embed("WE DEPLOY, through argocd only!")), 1.0f, 1e-5f);
  float related = search::Cosine(search::Embed("deploy with ArgoCD"), a);
  float unrelated = search::Cosine(search::Embed("the build uses ninja"), a);
  EXPECT_GT(related, 0.5f);
  EXPECT_LT(unrelated, related);
  EXPECT_EQ(search::Unpack(search::Pack(a)), a);
  EXPECT_EQ(search::Cosine(search::Embed(""), a), 0.0f);
}

class SearchModes : public ::testing::Test {
 protected:
  void SetUp() override {
    s.Remember({{"content", "we deploy through ArgoCD only"}, {"namespace", "infra"}});
    s.Remember({{"content", "the build uses ninja and ccache"},
                {"namespace", "build"},
                {"metadata", {{"tags", {"ci"}}}}});
    s.Remember({{"content", "load test row"}, {"namespace", "loadtest:one"}});
  }
  json search(const json& body) {
    Answer a = s.Post("/api/v1/memories/search", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.doc;
  }
  Served s;
};

TEST_F(SearchModes, EachModeFindsTheMatchingMemoryFirst) {
  for (const char* mode : {"fts", "dense", "hybrid"}) {
    SCOPED_TRACE(mode);
    json r = search({{"query", "argocd deploy"}, {"search_mode", mode}});
    ASSERT_FALSE(r["items"].empty());
    EXPECT_EQ(r["items"][0]["content"], "we deploy through ArgoCD only");
    EXPECT_GT(r["items"][0]["relevance"].get<double>(), 0.3);
  }
  json fts = search({{"query", "ninja"}, {"search_mode", "fts"}});
  EXPECT_EQ(fts["total"], 1);
  EXPECT_EQ(fts["total_mode"], "count");
  json hybrid = search({{"query", "ninja"}});
  EXPECT_EQ(hybrid["total_mode"], "page");
  EXPECT_TRUE(hybrid["total"].is_null());
}

// The vector index follows only what is stored: a remember or a forget
// whose commit fails (as on a full disk) leaves the index as it was, so a
// dense search still ranks the stored memories and nothing else.
TEST(SearchIndex, FollowsOnlyCommittedChanges) {
  Served s;
  std::string berlin =
      s.Remember({{"content", "deploy notes for the berlin office"}, {"namespace", "ops"}});
  auto dense = [&](const std::string& query) {
    Answer a = s.Post("/api/v1/memories/search",
                      json{{"query", query}, {"search_mode", "dense"}, {"limit", 1}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.doc["items"];
  };
  ASSERT_EQ(dense("berlin office").size(), 1u);  // the index is loaded
  // From here on every commit of a memory's change fails: a deferred
  // foreign key that nothing satisfies is checked at COMMIT, after the
  // change itself ran.
  s.service().store().Write([](store::Conn& c) {
    c.db().Exec(
        "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TEMP TRIGGER fail_insert AFTER INSERT ON main.memories "
        "BEGIN INSERT INTO child VALUES(1); END;"
        "CREATE TEMP TRIGGER fail_update AFTER UPDATE ON main.memories "
        "BEGIN INSERT INTO child VALUES(1); END;");
  });

  Answer stored =
      s.Post("/api/v1/memories",
             json{{"content", "deploy notes for the paris office"}, {"namespace", "ops"}}.dump());
  EXPECT_EQ(stored.status, 503) << stored.body;
  json items = dense("deploy notes for the paris office");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["memory_id"], berlin);

  Answer forgot = s.Delete("/api/v1/memories/" + berlin);
  EXPECT_EQ(forgot.status, 503) << forgot.body;
  items = dense("berlin office");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["memory_id"], berlin);
}

// The full-text total counts only the matches the filters let through,
// whether the page took every match (counted on the way) or not (counted
// apart).
TEST(SearchTotals, TheFtsTotalCountsWhatTheFiltersLetThrough) {
  Served s;
  for (int i = 0; i < 5; ++i) {
    s.Remember({{"content", "quokka sighting " + std::to_string(i)}, {"namespace", "wild"}});
  }
  for (int i = 0; i < 3; ++i) {
    s.Remember({{"content", "quokka plush " + std::to_string(i)},
                {"namespace", "toys"},
                {"allow_duplicate", true}});
  }
  for (int limit : {2, 4, 5, 20}) {
    SCOPED_TRACE(limit);
    json r = s.Post("/api/v1/memories/search", json{{"query", "quokka"},
                                                    {"search_mode", "fts"},
                                                    {"namespace", "wild"},
                                                    {"limit", limit}}
                                                   .dump())
                 .doc;
    EXPECT_EQ(r["total"], 5);
    EXPECT_EQ(r["items"].size(), static_cast<std::size_t>(std::min(limit, 5)));
  }
}

// Pages of a full-text search, the filter dropping better-ranked matches
// (more of them than the first ranking window holds), join up into the
// whole answer: the same memories, in the same order, with the same
// figures.
TEST(SearchTotals, FtsPagesJoinUpIntoTheWholeAnswer) {
  Served s;
  for (int i = 0; i < 6; ++i) {
    s.Remember(
        {{"content", "wombat burrow report number " + std::to_string(i)}, {"namespace", "wild"}});
  }
  // Shorter texts with the word twice rank ahead of every "wild" one.
  for (int i = 0; i < 130; ++i) {
    s.Remember({{"content", "wombat wombat " + std::to_string(i)},
                {"namespace", "toys"},
                {"allow_duplicate", true}});
  }
  auto page = [&](int limit, int offset) {
    return s
        .Post("/api/v1/memories/search", json{{"query", "wombat"},
                                              {"search_mode", "fts"},
                                              {"namespace", "wild"},
                                              {"limit", limit},
                                              {"offset", offset}}
                                             .dump())
        .doc;
  };
  json whole = page(20, 0);
  EXPECT_EQ(whole["total"], 6);
  ASSERT_EQ(whole["items"].size(), 6u);
  json joined = json::array();
  for (int offset = 0; offset < 8; offset += 2) {
    json p = page(2, offset);
    EXPECT_EQ(p["total"], 6) << offset;
    for (const json& item : p["items"]) joined.push_back(item);
  }
  EXPECT_EQ(joined, whole["items"]);
  for (const json& item : whole["items"]) {
    EXPECT_EQ(item["namespace"], "wild");
    EXPECT_TRUE(item.contains("score"));
    EXPECT_TRUE(item.contains("relevance"));
  }
}

TEST_F(SearchModes, SearchSyntaxInAQueryIsOnlyText) {
  for (const char* q : {R"(NEAR(" AND *)", "\"", "ninja OR", "content:ninja", "(", "^ninja",
                        "a\"b\"c", "ninja*", "NOT ninja"}) {
    SCOPED_TRACE(q);
    for (const char* mode : {"fts", "hybrid"}) {
      Answer a =
          s.Post("/api/v1/memories/search", json{{"query", q}, {"search_mode", mode}}.dump());
      EXPECT_EQ(a.status, 200) << a.body;
    }
  }
  // "OR" alone is a word to look for, not an operator: no memory holds it.
  json r = search({{"query", "OR"}, {"search_mode", "fts"}});
  EXPECT_EQ(r["total"], 0);
}

TEST_F(SearchModes, FiltersAndSyntheticNamespaces) {
  json all = search(json::object());
  EXPECT_EQ(all["total"], 2);  // the loadtest: namespace is left out
  EXPECT_EQ(search({{"namespace", "loadtest:one"}})["total"], 1);
  EXPECT_EQ(search({{"tags", {"ci"}}})["items"][0]["namespace"], "build");
  // The tag filter holds in vector search too: the ArgoCD memory is not tagged.
  json tagged = search({{"tags", {"ci"}}, {"query", "deploy"}, {"search_mode", "dense"}});
  for (const json& item : tagged["items"]) {
    EXPECT_EQ(item["namespace"], "build");
  }
  EXPECT_EQ(search({{"content_type", "text"}, {"limit", 1}, {"offset", 1}})["items"].size(), 1u);
}

TEST_F(SearchModes, EmptyResultsSayWhy) {
  json floor = search({{"query", "kubernetes"}, {"search_mode", "dense"}, {"min_relevance", 0.99}});
  EXPECT_TRUE(floor["items"].empty());
  EXPECT_EQ(floor["no_results_inconclusive"], true);
  EXPECT_NE(floor["no_results_reason"].get<std::string>().find("minimum relevance"),
            std::string::npos);
  json ns = search({{"query", "x"}, {"namespace", "nowhere"}});
  EXPECT_NE(ns["no_results_reason"].get<std::string>().find("nowhere"), std::string::npos);
  json words = search({{"query", "kubernetes"}, {"search_mode", "fts"}});
  EXPECT_EQ(words["no_results_inconclusive"], false);
  EXPECT_FALSE(words["no_results_reason"].get<std::string>().empty());
}

TEST(SearchShedding, TheTestSwitchAnswers503WithRetryAfter) {
  api::Config cfg;
  cfg.shedSeconds = 30;
  Served s(cfg);
  Answer a = s.Post("/api/v1/memories/search", R"({"query":"x"})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header("Retry-After"), "30");
  EXPECT_EQ(s.Get("/health/live").status, 200);
}

TEST(SearchAnalytics, RecallsAndRatingsFeedTheSummaryAndTheMemoryViews) {
  Served s;
  std::string deploy = s.Remember({{"content", "we deploy through ArgoCD only"}});
  std::string build = s.Remember({{"content", "the build uses ninja"}});
  s.Post("/api/v1/memories/search", R"({"query":"deploy argocd","search_mode":"fts"})",
         {{"X-Zindle-Client", "cli/0.7.4 (linux; amd64)"}});
  s.Post("/api/v1/memories/search", R"({"query":"kubernetes","search_mode":"fts"})");
  s.Post("/api/v1/memories/search", "{}");  // a listing is not a recall
  json summary = s.Get("/api/v1/analytics/recall/summary?days=7").doc;
  EXPECT_EQ(summary["window_days"], 7);
  EXPECT_EQ(summary["recalls"], 2);
  EXPECT_EQ(summary["empty_recalls"], 1);
  EXPECT_EQ(summary["matched_recalls"], 1);
  EXPECT_EQ(summary["distinct_memories_recalled"], 1);
  EXPECT_EQ(summary["tokens_injected"], 8);  // 29 bytes, four to a token, rounded up
  json callers = summary["by_entry_point"];
  ASSERT_EQ(callers.size(), 2u);
  EXPECT_EQ(callers[0]["recalls"], 1);

  json recalled = s.Get("/api/v1/analytics/recall/memories?days=30").doc;
  EXPECT_EQ(recalled["total_memories"], 2);
  EXPECT_EQ(recalled["never_recalled"], 1);
  ASSERT_EQ(recalled["rows"].size(), 1u);
  EXPECT_EQ(recalled["rows"][0]["memory_id"], deploy);
  EXPECT_EQ(recalled["rows"][0]["recalls"], 1);

  json never = s.Get("/api/v1/analytics/recall/memories?never_recalled=true&sort=age").doc;
  ASSERT_EQ(never["rows"].size(), 1u);
  EXPECT_EQ(never["rows"][0]["memory_id"], build);

  ASSERT_EQ(
      s.Post("/api/v1/memories/" + deploy + "/rating", R"({"rating":"down","reason":"stale"})")
          .status,
      200);
  json down = s.Get("/api/v1/analytics/recall/memories?rated_down=true").doc;
  EXPECT_EQ(down["rated_down_total"], 1);
  ASSERT_EQ(down["rows"].size(), 1u);
  EXPECT_EQ(down["rows"][0]["last_rating_reason"], "stale");
  s.Post("/api/v1/memories/" + deploy + "/rating", R"({"rating":"up"})");
  EXPECT_EQ(s.Get("/api/v1/analytics/recall/memories?rated_down=true").doc["rows"].size(), 0u);
}

}  // namespace
}  // namespace zindle::zindled::testing
