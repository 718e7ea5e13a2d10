// The store's writes: concurrent writers share commits, and each one's
// change is kept or undone on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.h"
#include "zindled/store/store.h"

namespace zindle::zindled::testing {
namespace {

// The pattern goes to SQL LIKE, so one without wildcards, such as "k3-4", finds at most that key.
// Sorting lets callers compare the result with a literal list; no match gives an empty one.
std::vector<std::string> keysLike(store::Store& st, const std::string& pattern) {
  return st.Read([&](store::Conn& c) {
    std::vector<std::string> keys;
    auto& s = c.Prepare("SELECT key FROM meta WHERE key LIKE ? ORDER BY key");
    s.Bind(pattern);
    while (s.Step()) keys.push_back(s.Text(0));
    return keys;
  });
}

TEST(StoreWrites, ConcurrentWritesEachCommitOrUndoOnlyThemselves) {
  zindle::testing::TempDir dir;
  store::Store st(dir.file("zindled.db"));
  // Stored before the threads start, so that thread 0's first insert (t = 0, i = 0) is certain to
  // collide with it.
  st.Write(
      [](store::Conn& c) { c.Prepare("INSERT INTO meta(key, value) VALUES('k0-0', 'x')").Run(); });
  std::atomic<int> refused{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        try {
          int got = st.Write([&](store::Conn& c) {
            // The insert runs before the throw, so a refused write has a change of its own to
            // undo.
            c.Prepare("INSERT INTO meta(key, value) VALUES(?, 'v')").Bind(key).Run();
            // Every fifth write changes its mind after writing.
            if (i % 5 == 4) throw std::runtime_error("refused");
            return i;
          });
          EXPECT_EQ(got, i);
        } catch (const std::runtime_error&) {
          // This handler is tried first, so the two counts stay apart only while zindle::Error
          // does not derive from std::runtime_error.
          ++refused;
        } catch (const zindle::Error&) {
          ++conflicts;  // k0-0 exists already: a constraint failure
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread refuses i = 4, 9, 14, 19 and 24: 5 times 8 threads.
  EXPECT_EQ(refused.load(), 40);
  EXPECT_EQ(conflicts.load(), 1);
  // 200 writes: 40 refused, one conflict, the first row stored before.
  auto keys = keysLike(st, "k%");
  EXPECT_EQ(keys.size(), 160u);
  EXPECT_EQ(keysLike(st, "k3-4"), std::vector<std::string>{});
  EXPECT_EQ(keysLike(st, "k3-3"), std::vector<std::string>{"k3-3"});
  auto value = st.Read([](store::Conn& c) {
    auto& s = c.Prepare("SELECT value FROM meta WHERE key = 'k0-0'");
    s.Bind();
    return s.Step() ? s.Text(0) : std::string();
  });
  // The threads insert 'v', so 'x' shows that the failed insert left the earlier row alone.
  EXPECT_EQ(value, "x");
}

TEST(StoreWrites, WorkQueuedForTheCommitGoesWithItsChange) {
  zindle::testing::TempDir dir;
  store::Store st(dir.file("zindled.db"));
  auto write = [&](const std::string& key, bool fail) {
    try {
      st.Write([&](store::Conn& c) {
        // Queued before the insert and the throw, so the failing call has pending work to discard
        // as well as a row.
        c.AtCommit([key](store::Conn& conn) {
          conn.Prepare("INSERT INTO meta(key, value) VALUES(?, 'late')").Bind(key + "-late").Run();
        });
        c.Prepare("INSERT INTO meta(key, value) VALUES(?, 'now')").Bind(key).Run();
        if (fail) throw std::runtime_error("refused");
      });
    } catch (const std::runtime_error&) {
    }
  };
  write("kept", false);
  write("dropped", true);
  EXPECT_EQ(keysLike(st, "kept%"), (std::vector<std::string>{"kept", "kept-late"}));
  EXPECT_EQ(keysLike(st, "dropped%"), std::vector<std::string>{});
}

// A time stored from its text (an imported memory's occurred_at) reads
// back as the same text, whatever its milliseconds.
TEST(StoreTimes, ATimeReadFromItsTextKeepsItsText) {
  // Most thousandths have no exact binary fraction, so cutting off instead of rounding could print
  // some of them one millisecond low.
  for (int ms = 0; ms < 1000; ++ms) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-12-17T22:41:50.%03dZ", ms);
    const auto t = store::ParseIsoTime(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(store::IsoTime(*t), text);
  }
  // 0.4 ms before the new year: rounding up to 1000 ms has to carry through the seconds into the
  // date and year.
  EXPECT_EQ(store::IsoTime(1767225599.9996), "2026-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace zindle::zindled::testing
