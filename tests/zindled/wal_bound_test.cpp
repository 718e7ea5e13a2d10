// The write-ahead log stays bounded under a sustained burst of writes from
// many threads: checkpoints run beside the writers, and a commit that
// leaves the log past 10,000 pages (writers faster than the checkpointer
// thread) copies it back before it returns, so the next write starts the log
// from the top.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.h"
#include "zindled/search/embed.h"
#include "zindled/store/memories.h"
#include "zindled/store/store.h"

namespace zindle::zindled {
namespace {

long long fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

TEST(WalBound, ASustainedBurstKeepsTheLogUnderItsBound) {
  // 10,000 pages of 4 KiB and the last batch before the log restarts.
  constexpr long long kBound = 48LL << 20;
  zindle::testing::TempDir dir;
  std::string path = dir.path() + "/zindled.db";
  store::Store db(path);

  std::atomic<bool> done{false};
  std::atomic<long long> largest{0};
  std::thread sampler([&] {
    while (!done) {
      long long n = fileSize(path + "-wal");
      if (n > largest) largest = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // About 90 MB of log frames in all: well past the bound if nothing were
  // copied back.
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 900;
  std::string filler;
  for (int i = 0; i < 300; ++i) filler += "word" + std::to_string(i * 7919 % 1000) + " ";
  std::string vec = search::Pack(search::Embed(filler));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        store::Memory m;
        m.id = store::NewUUID();
        m.orgID = "org";
        m.ownerID = "owner";
        m.ns = "burst";
        m.contentType = "text";
        m.content = "writer" + std::to_string(w) + " n" + std::to_string(i) + " " + filler;
        m.contentHash = store::Sha256Hex(m.content);
        m.visibility = "user-private";
        m.createdAt = store::IsoTime(1000);
        m.createdUnix = 1000;
        m.sourceType = "api";
        m.embedding = vec;
        db.Write([&](store::Conn& c) { store::InsertMemory(c, m, "owner", "user", "burst"); });
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  sampler.join();

  std::int64_t rows = db.Read([](store::Conn& c) {
    store::Stmt& s = c.Prepare("SELECT COUNT(*) FROM memories_fts");
    s.Bind().Step();
    return s.Int(0);
  });
  EXPECT_EQ(rows, kWriters * kPerWriter);
  EXPECT_LT(largest.load(), kBound) << "the log reached " << (largest.load() >> 20) << " MiB";
}

}  // namespace
}  // namespace zindle::zindled
