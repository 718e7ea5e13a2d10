// What the service answered stays answered: writers in flight, kill -9,
// restart, and every memory that got a 2xx is there with its content; the
// searches answered before an orderly stop are all counted after it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace zindle::e2e {
namespace {

constexpr const char* kKey = "zk_durability-key-0123456789";

int portOf(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

httplib::Headers auth() {
  return {{"X-API-Key", kKey}};
}

TEST(ZindledDurability, EveryAnsweredWriteSurvivesAKillMidRun) {
  zindle::testing::TempDir data;
  // Held by pointer so that a second process can later take over the same data folder.
  auto z = std::make_unique<Zindled>(
      data.path(), std::vector<std::string>{"--api-key", kKey, "--no-idp", "--no-dashboard"});
  int port = portOf(z->api());

  constexpr int kWriters = 8;
  constexpr int kMaxPerWriter = 1500;  // bounded even if the kill came late
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> stored;  // id, content
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer has its own client and connection, so the service sees truly parallel
      // requests. The timeouts below keep a writer from hanging once the service is killed.
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_connection_timeout(5, 0);
      cli.set_read_timeout(10, 0);
      for (int i = 0; i < kMaxPerWriter && !stop; ++i) {
        std::string content = "writer " + std::to_string(w) + " note " + std::to_string(i);
        json body = {{"content", content}, {"namespace", "crash"}, {"allow_duplicate", true}};
        auto r = cli.Post("/api/v1/memories", auth(), body.dump(), "application/json");
        if (!r) break;  // the service is gone
        // Only a 2xx is a promise to keep, so other answers are not recorded.
        if (r->status / 100 != 2) continue;
        json doc = json::parse(r->body, nullptr, false);
        std::lock_guard<std::mutex> lock(mu);
        stored.emplace_back(doc.value("memory_id", ""), content);
        // Counted after the entry is added, so 300 answered means at least 300 entries to check.
        ++answered;
      }
    });
  }
  // Kill while every writer still has requests in flight.
  bool enough = WaitFor(60, [&] { return answered >= 300; });
  z->Kill();
  // Set only after the kill, so that the writers are still sending when it strikes.
  stop = true;
  for (auto& t : writers) t.join();
  // Asserted after the joins, because returning with a joinable thread would end the whole test
  // program. The joins also make it fine to read `stored` without the lock.
  ASSERT_TRUE(enough) << "only " << answered << " writes were answered in 60 s";

  z = std::make_unique<Zindled>(
      data.path(), std::vector<std::string>{"--api-key", kKey, "--no-idp", "--no-dashboard"});
  // The restarted service picks a new port, so it is read again.
  httplib::Client cli("127.0.0.1", portOf(z->api()));
  cli.set_keep_alive(true);
  int missing = 0;
  for (const auto& [id, content] : stored) {
    auto r = cli.Get("/api/v1/memories/" + id, auth());
    ASSERT_TRUE(r) << "the restarted service does not answer";
    json doc = json::parse(r->body, nullptr, false);
    if (r->status != 200 || doc.value("content", "") != content) {
      // Only the first five losses are listed one by one, but `missing` counts them all.
      if (missing++ < 5) ADD_FAILURE() << "answered write lost: " << id << " " << content;
    }
  }
  EXPECT_EQ(missing, 0) << "of " << stored.size() << " answered writes";
}

TEST(ZindledDurability, SearchesAnsweredBeforeAStopAreAllCountedAfterIt) {
  zindle::testing::TempDir data;
  // Held, the records stay queued until the stop: only the stop can store them.
  auto z = std::make_unique<Zindled>(
      data.path(),
      std::vector<std::string>{"--api-key", kKey, "--no-idp", "--no-dashboard", "--hold-recalls"});
  httplib::Client cli("127.0.0.1", portOf(z->api()));
  auto remember =
      cli.Post("/api/v1/memories", auth(),
               R"({"content":"the build uses ninja","namespace":"notes"})", "application/json");
  ASSERT_TRUE(remember && remember->status == 201);
  constexpr int kSearches = 40;
  for (int i = 0; i < kSearches; ++i) {
    auto r = cli.Post("/api/v1/memories/search", auth(),
                      R"({"query":"ninja build","search_mode":"fts"})", "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  // Status 0 means the service handled the signal and ended by itself; dying of SIGTERM would give
  // 143. Stop also waits for the exit, so the data folder is free for the next process.
  EXPECT_EQ(z->process().Stop(SIGTERM), 0) << z->process().Output();

  z = std::make_unique<Zindled>(
      data.path(), std::vector<std::string>{"--api-key", kKey, "--no-idp", "--no-dashboard"});
  httplib::Client after("127.0.0.1", portOf(z->api()));
  auto summary = after.Get("/api/v1/analytics/recall/summary?days=1", auth());
  ASSERT_TRUE(summary && summary->status == 200);
  // Exact equality catches a search counted twice as well as one that was lost.
  EXPECT_EQ(json::parse(summary->body)["recalls"], kSearches) << summary->body;
}

}  // namespace
}  // namespace zindle::e2e
