// Recall records are stored behind the answers: in batches by a writer
// thread, all of them on stop, and before any analytics read.
#include "zindled/store/recall_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "served.h"
#include "support/testenv.h"

namespace zindle::zindled {
namespace {

using store::RecallLog;

std::int64_t count(store::Store& s, const char* table) {
  return s.Read([&](store::Conn& c) {
    store::Stmt& st = c.Prepare(std::string("SELECT COUNT(*) FROM ") + table);
    st.Bind().Step();
    return st.Int(0);
  });
}

store::RecallRecord record(std::int64_t row) {
  store::RecallRecord r;
  r.orgID = "org";
  r.mode = "fts";
  r.entryPoint = "api";
  r.rowids = {row, row + 1};
  return r;
}

class RecallLogTest : public ::testing::Test {
 protected:
  zindle::testing::TempDir dir;
  store::Store db{dir.path() + "/zindled.db"};
};

TEST_F(RecallLogTest, TheStopStoresEverythingStillQueued) {
  {
    RecallLog log(db);
    log.Hold(true);
    for (int i = 0; i < 1200; ++i) log.Add(record(i), 1000.0 + i);
    EXPECT_EQ(count(db, "recalls"), 0);
  }
  EXPECT_EQ(count(db, "recalls"), 1200);
  EXPECT_EQ(count(db, "recall_items"), 2400);
}

TEST_F(RecallLogTest, FlushStoresWhatCameBeforeItEvenWhileTheWriterIsHeld) {
  RecallLog log(db);
  log.Hold(true);
  for (int i = 0; i < 3; ++i) log.Add(record(i), 1000.0);
  log.Flush();
  EXPECT_EQ(count(db, "recalls"), 3);
  EXPECT_EQ(log.Dropped(), 0);
}

TEST_F(RecallLogTest, AFullQueueWaitsBrieflyThenCountsTheDrop) {
  RecallLog::Limits limits;
  limits.capacity = 2;
  limits.addWait = std::chrono::milliseconds(20);
  RecallLog log(db, limits);
  log.Hold(true);
  for (int i = 0; i < 3; ++i) log.Add(record(i), 1000.0);  // the third finds no room
  EXPECT_EQ(log.Dropped(), 1);
  log.Flush();
  EXPECT_EQ(count(db, "recalls"), 2);
}

TEST_F(RecallLogTest, ManySearchersAtOnceLoseNothing) {
  RecallLog::Limits limits;
  limits.capacity = 64;  // small, so adders also wait for room
  limits.batch = 16;
  limits.addWait = std::chrono::seconds(30);  // bounded; never reached here
  RecallLog log(db, limits);
  std::vector<std::thread> searchers;
  for (int t = 0; t < 8; ++t) {
    searchers.emplace_back([&log, t] {
      for (int i = 0; i < 150; ++i) log.Add(record(t * 1000 + i), 1000.0);
    });
  }
  for (auto& s : searchers) s.join();
  log.Flush();
  EXPECT_EQ(count(db, "recalls"), 1200);
  EXPECT_EQ(log.Dropped(), 0);
}

// Both analytics reads count a search answered just before them, even
// when the writer thread has not stored it yet.
TEST(RecallAnalytics, AReadSeesTheSearchesAnsweredBeforeIt) {
  struct Case {
    const char* path;
    const char* member;
  } cases[] = {{"/api/v1/analytics/recall/summary?days=7", "recalls"},
               {"/api/v1/analytics/recall/memories?days=7", "rows"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    api::Config cfg;
    cfg.holdRecalls = true;
    testing::Served s(cfg);
    s.Remember({{"content", "we deploy through ArgoCD only"}});
    ASSERT_EQ(s.Post("/api/v1/memories/search", R"({"query":"argocd","search_mode":"fts"})").status,
              200);
    testing::Answer a = s.Get(c.path);
    ASSERT_EQ(a.status, 200) << a.body;
    if (std::string(c.member) == "rows") {
      ASSERT_EQ(a.doc["rows"].size(), 1u) << a.body;
      EXPECT_EQ(a.doc["rows"][0]["recalls"], 1);
    } else {
      EXPECT_EQ(a.doc["recalls"], 1) << a.body;
    }
  }
}

}  // namespace
}  // namespace zindle::zindled
