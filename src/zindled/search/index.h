// The in-memory vector index: every stored memory's vector with the few
// attributes a search filters on, scanned in full for each dense query; the
// rows themselves stay in SQLite.
//
// Each vector is kept twice, side by side in contiguous arrays: as floats
// (512 bytes) and as one byte per dimension with its own scale (128 bytes).
// A search scans the bytes (integer dot products the compiler vectorises,
// a few milliseconds for 100,000 memories) and knows, for each memory, how
// far the byte score can be from the float score. Only the memories whose
// best possible score can still reach the top are scored again in floats,
// so the answer is exactly that of a float scan, found at a fraction of its
// cost. 100,000 memories take about 70 MB.
//
// The index follows the store's change counter (`gen`). Writes of this
// process are applied directly; a change made by another process sharing
// the file shows up as a counter the index has not seen, and the index is
// then rebuilt from the store before the next search.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zindled/search/embed.h"
#include "zindled/store/memories.h"

namespace zindle::zindled::search {

struct Hit {
  std::int64_t rowid = 0;
  float score = 0;
};

class DenseIndex {
 public:
  // Adds or replaces a memory.
  void Add(const store::Memory& m);
  void Remove(std::int64_t rowid);
  // The best `k` memories for the query vector among those the viewer may
  // read and the filter lets through, best first, each at least `minScore`.
  // `exclude` is left out (a memory's own row when looking for similar ones).
  std::vector<Hit> Search(const store::Viewer& v, const store::Filter& f, const Vec& q,
                          std::size_t k, float minScore, double now,
                          std::int64_t exclude = 0) const;
  std::size_t size() const;

  // Replaces the whole content with what `load` feeds in.
  void Rebuild(const std::function<void(const std::function<void(const store::Memory&)>&)>& load,
               std::int64_t gen);
  std::int64_t gen() const { return gen_.load(); }
  void setGen(std::int64_t gen) { gen_.store(gen); }

 private:
  // What a search filters on; the vector of entry i is at i * kDims in the
  // arrays below.
  struct Entry {
    std::int64_t rowid;
    int org;
    int owner;
    int agent;  // -1 when none
    int ns;
    int contentType;
    std::uint8_t visibility;  // 0 shared, 1 user-private, 2 agent-private
    std::optional<double> expires;
    std::vector<int> tags;
  };
  int intern(const std::string& s);
  std::optional<int> lookup(const std::string& s) const;
  void addLocked(const store::Memory& m);
  void clearLocked();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, int> ids_;
  std::vector<std::string> names_;
  std::vector<Entry> entries_;
  std::vector<float> vecs_;                            // kDims floats per entry
  std::vector<std::uint8_t> codes_;                    // kDims bytes per entry: round(x / scale)
  std::vector<float> scales_;                          // per entry: its largest value / 255
  std::vector<float> sums_;                            // per entry: the sum of its values
  std::unordered_map<std::int64_t, std::size_t> pos_;  // rowid → index in entries_
  std::atomic<std::int64_t> gen_{-1};
};

// Reciprocal-rank fusion of two ranked lists (best first): each item scores
// the sum of 1/(60 + rank) over the lists it appears in.
std::vector<std::pair<std::int64_t, double>> Fuse(const std::vector<std::int64_t>& a,
                                                  const std::vector<std::int64_t>& b);

}  // namespace zindle::zindled::search
