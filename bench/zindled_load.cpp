// Load for the local service (bench/zindled_bench.sh), over HTTP on
// 127.0.0.1 like any client:
//   zindled_load seed  PORT KEY COUNT CLIENTS   stores COUNT memories from CLIENTS
//                                               threads; prints memories/s
//   zindled_load recall PORT KEY MODE COUNT     COUNT searches one after another;
//                                               prints p50, p99 and max in ms
//                                               (ZINDLED_SLOW_MS=N also prints
//                                               each search slower than N ms)
//   zindled_load first PORT ZINDLED ARGS...     starts zindled (listening on
//                                               PORT) and polls /health/live
//                                               every millisecond until it answers
//   zindled_load floor DBFILE COUNT             the queries of `recall … fts COUNT`
//                                               run straight on the service's
//                                               SQLite file as the bare bm25
//                                               ranking (ORDER BY bm25 LIMIT 20):
//                                               the floor an API search stands on
// Texts are made of words from a fixed pseudo-random vocabulary, so runs are
// repeatable.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> vocabulary() {
  static const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa",
                               "do", "gu", "fi", "be", "xo", "ry", "wa", "qu", "jo", "he"};
  std::mt19937 rng(42);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) w += syll[rng() % 20];
    words.push_back(w);
  }
  return words;
}

std::string text(std::mt19937& rng, const std::vector<std::string>& words, int n) {
  std::string t;
  for (int i = 0; i < n; ++i) {
    if (i) t += ' ';
    // A skewed pick, so some words are common and most are rare.
    std::size_t r = rng() % words.size();
    t += words[(r * r) / words.size()];
  }
  return t;
}

std::string escape(const std::string& s) {
  return s;
}  // the vocabulary needs no escaping

int seed(int port, const std::string& key, int count, int clients) {
  auto words = vocabulary();
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      httplib::Headers h = {{"X-API-Key", key}};
      std::mt19937 rng(1000 + c);
      for (int i; (i = next++) < count;) {
        std::string body = "{\"content\":\"memory " + std::to_string(i) + ": " +
                           escape(text(rng, words, 20 + static_cast<int>(rng() % 20))) +
                           "\",\"namespace\":\"project:p" + std::to_string(i % 20) +
                           "\",\"allow_duplicate\":true}";
        auto r = cli.Post("/api/v1/memories", h, body, "application/json");
        if (!r || (r->status != 201 && r->status != 200)) {
          if (failed++ == 0) {
            std::fprintf(stderr, "remember failed: %d %s\n", r ? r->status : -1,
                         r ? r->body.c_str() : httplib::to_string(r.error()).c_str());
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("stored %d memories with %d clients in %.2f s: %.0f memories/s (%d failed)\n", count,
              clients, secs, count / secs, failed.load());
  return failed.load() == 0 ? 0 : 1;
}

// The words of the i-th search of a run: every run asks the same ones.
std::string queryText(std::mt19937& rng, const std::vector<std::string>& words) {
  return text(rng, words, 2 + static_cast<int>(rng() % 2));
}

struct Latency {
  std::vector<double> ms;
  void print(const char* what, int count, int empty) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    std::printf("%-6s %d searches: p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%d empty)\n", what,
                count, at(0.5), at(0.99), ms.back(), empty);
  }
};

int recall(int port, const std::string& key, const std::string& mode, int count) {
  auto words = vocabulary();
  std::mt19937 rng(7);
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  // The first dense search waits for the vector index to load.
  cli.set_read_timeout(300, 0);
  httplib::Headers h = {{"X-API-Key", key}};
  Latency lat;
  auto& ms = lat.ms;
  int empty = 0;
  const char* slow = std::getenv("ZINDLED_SLOW_MS");
  double slowMs = slow != nullptr ? std::atof(slow) : 0;
  for (int i = 0; i < count + 20; ++i) {
    std::string body = "{\"query\":\"" + queryText(rng, words) + "\",\"search_mode\":\"" + mode +
                       "\",\"limit\":20,\"namespace\":null}";
    auto t0 = Clock::now();
    auto r = cli.Post("/api/v1/memories/search", h, body, "application/json");
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "search failed: %d\n", r ? r->status : -1);
      return 1;
    }
    if (r->body.find("\"items\":[]") != std::string::npos) ++empty;
    if (i >= 20) ms.push_back(d);  // the first ones warm the caches
    if (slowMs > 0 && d > slowMs) std::fprintf(stderr, "slow: %.1f ms for %s\n", d, body.c_str());
  }
  lat.print(mode.c_str(), count, empty);
  return 0;
}

// The same queries as `recall`, as the bare ranking query on the file: each
// word a quoted term, all of them required (what an fts search matches).
int floorQueries(const std::string& dbFile, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", dbFile.c_str(), sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT rowid, bm25(memories_fts) FROM memories_fts WHERE memories_fts MATCH ? "
      "ORDER BY bm25(memories_fts) LIMIT 20";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  auto words = vocabulary();
  std::mt19937 rng(7);
  Latency lat;
  int empty = 0;
  for (int i = 0; i < count + 20; ++i) {
    std::string q = queryText(rng, words);
    std::set<std::string> seen;
    std::string match;
    for (std::size_t at = 0, end; at <= q.size(); at = end + 1) {
      end = q.find(' ', at);
      if (end == std::string::npos) end = q.size();
      std::string w = q.substr(at, end - at);
      if (w.empty() || !seen.insert(w).second) continue;
      if (!match.empty()) match += " AND ";
      match += "\"" + w + "\"";
    }
    auto t0 = Clock::now();
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    int rows = 0, rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "query failed: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    if (rows == 0) ++empty;
    if (i >= 20) lat.ms.push_back(d);
  }
  lat.print("floor", count, empty);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}

// The API port in zindled's ready file ({"api":"http://127.0.0.1:PORT",…});
// 0 while the file is missing or incomplete.
int readyPort(const std::string& readyFile) {
  std::ifstream in(readyFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  static const std::regex api(R"re("api"\s*:\s*"http://127\.0\.0\.1:([0-9]+)")re");
  return std::regex_search(text, m, api) ? std::stoi(m[1].str()) : 0;
}

// Starts zindled (argv, which must write `readyFile` and listen on a port
// of its own choosing) and measures the time to its first answer.
int first(const std::string& readyFile, char** argv) {
  auto start = Clock::now();
  pid_t pid = 0;
  // The service's output goes nowhere, so a caller reading ours is not
  // kept waiting by the service holding the same pipe.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 1;
  int port = 0;
  for (;;) {
    if (port == 0) port = readyPort(readyFile);
    if (port != 0) {
      httplib::Client cli("127.0.0.1", port);
      cli.set_connection_timeout(0, 100000);
      auto r = cli.Get("/health/live");
      if (r && r->status == 200) break;
    }
    if (Clock::now() - start > std::chrono::seconds(10)) {
      std::fprintf(stderr, "zindled did not answer within 10 s (pid %d)\n", pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("start to first answer: %.1f ms (pid %d, port %d)\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count(), pid, port);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "seed")
    return seed(std::stoi(a[1]), a[2], std::stoi(a[3]), std::stoi(a[4]));
  if (a.size() == 5 && a[0] == "recall")
    return recall(std::stoi(a[1]), a[2], a[3], std::stoi(a[4]));
  if (a.size() >= 3 && a[0] == "first") return first(a[1], argv + 3);
  if (a.size() == 3 && a[0] == "floor") return floorQueries(a[1], std::stoi(a[2]));
  std::fprintf(stderr,
               "usage: zindled_load seed PORT KEY COUNT CLIENTS | recall PORT KEY MODE COUNT | "
               "first READY_FILE ZINDLED ARGS... | floor DBFILE COUNT\n");
  return 2;
}
