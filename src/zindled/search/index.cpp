/*
 * Keeps memory vectors and their filter attributes in parallel arrays and finds the nearest ones
 * to a query. Strings are interned to small integers, so filtering compares numbers. Search first
 * bounds each visible entry's score with byte arithmetic, then computes exact scores for those
 * that could still qualify. Writers hold the mutex exclusively and searches share it; the Locked
 * methods expect the caller to hold it already. Fuse stands apart and merges two ranked id lists.
 */
#include "zindled/search/index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zindle::zindled::search {

// Gives a string its number, adding it if new. The id is the position in names_, so names_[id]
// leads back to the string. Orgs, owners, agents, namespaces, types and tags share one numbering,
// and Remove does not release ids.
int DenseIndex::intern(const std::string& s) {
  auto it = ids_.find(s);
  if (it != ids_.end()) return it->second;
  int id = static_cast<int>(names_.size());
  names_.push_back(s);
  ids_.emplace(s, id);
  return id;
}

// Unlike intern this adds nothing, so Search can call it under the shared lock. No id means that
// no entry can carry the string.
std::optional<int> DenseIndex::lookup(const std::string& s) const {
  auto it = ids_.find(s);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The byte form of a vector: each value (never negative) as a multiple of
// `scale`, the largest value / 255, rounded to the nearest.
struct Coded {
  std::array<std::uint8_t, kDims> codes{};
  float scale = 0;
  // Search needs this sum to bound the rounding error of the byte score.
  float sum = 0;
};

Coded encode(const Vec& v) {
  Coded c;
  float top = 0;
  for (float x : v) {
    top = std::max(top, x);
    c.sum += x;
  }
  // A zero vector keeps scale 0 and zero codes, which avoids dividing by zero below.
  if (top <= 0) return c;
  c.scale = top / 255.0f;
  for (std::size_t i = 0; i < kDims; ++i) {
    // With a largest value of 0.5, that value becomes 255 and 0.1 becomes 51. The clamp catches
    // float rounding past the ends.
    float q = std::nearbyint(v[i] / c.scale);
    c.codes[i] = static_cast<std::uint8_t>(std::clamp(q, 0.0f, 255.0f));
  }
  return c;
}

// Plain loops over fixed-size arrays: GCC and Clang turn both into SIMD
// code at -O2 on any x86-64 (and on ARM).
std::uint32_t dotBytes(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b) {
  // The largest possible sum is 128 · 255 · 255 = 8,323,200, which fits the integer and is also
  // exact as a float.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kDims; ++i) sum += static_cast<std::uint32_t>(a[i]) * b[i];
  return sum;
}

// The float score in the same order of additions as `Cosine`, so a memory
// scores the same here as anywhere else.
float dotFloats(const float* a, const Vec& b) {
  float sum = 0;
  for (std::size_t i = 0; i < kDims; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

// Needs the exclusive lock. A known rowid is overwritten in its slot; a new one extends every
// per-entry array, which must stay the same length.
void DenseIndex::addLocked(const store::Memory& m) {
  Entry e;
  e.rowid = m.rowid;
  e.org = intern(m.orgID);
  e.owner = intern(m.ownerID);
  e.agent = m.agentID ? intern(*m.agentID) : -1;
  e.ns = intern(m.ns);
  e.contentType = intern(m.contentType);
  // Any other visibility string is stored as 0, shared.
  e.visibility = m.visibility == "user-private" ? 1 : m.visibility == "agent-private" ? 2 : 0;
  e.expires = m.expiresUnix;
  // Tags that are not valid JSON or not an array count as none, and elements that are not strings
  // are skipped.
  auto tags = nlohmann::json::parse(m.tagsJSON, nullptr, false);
  if (tags.is_array()) {
    for (const auto& t : tags) {
      if (t.is_string()) e.tags.push_back(intern(t.get<std::string>()));
    }
  }
  Vec vec = Unpack(m.embedding);
  Coded coded = encode(vec);
  std::size_t at = 0;
  auto it = pos_.find(m.rowid);
  if (it != pos_.end()) {
    at = it->second;
    entries_[at] = std::move(e);
  } else {
    at = entries_.size();
    pos_.emplace(m.rowid, at);
    entries_.push_back(std::move(e));
    vecs_.resize(vecs_.size() + kDims);
    codes_.resize(codes_.size() + kDims);
    scales_.push_back(0);
    sums_.push_back(0);
  }
  std::copy(vec.begin(), vec.end(), vecs_.begin() + static_cast<std::ptrdiff_t>(at * kDims));
  std::copy(coded.codes.begin(), coded.codes.end(),
            codes_.begin() + static_cast<std::ptrdiff_t>(at * kDims));
  scales_[at] = coded.scale;
  sums_[at] = coded.sum;
}

void DenseIndex::Add(const store::Memory& m) {
  std::unique_lock lock(mu_);
  addLocked(m);
}

void DenseIndex::Remove(std::int64_t rowid) {
  std::unique_lock lock(mu_);
  auto it = pos_.find(rowid);
  if (it == pos_.end()) return;
  std::size_t at = it->second;
  std::size_t last = entries_.size() - 1;
  pos_.erase(it);
  // The last entry fills the gap, so removal needs no shifting: removing slot 1 of 4 moves slot 3
  // there. Its pos_ record must follow, or later updates would hit the wrong slot. Slot order is
  // therefore arbitrary, and Search does not depend on it.
  if (at != last) {
    entries_[at] = std::move(entries_[last]);
    pos_[entries_[at].rowid] = at;
    auto from = static_cast<std::ptrdiff_t>(last * kDims);
    auto to = static_cast<std::ptrdiff_t>(at * kDims);
    std::copy(vecs_.begin() + from, vecs_.begin() + from + kDims, vecs_.begin() + to);
    std::copy(codes_.begin() + from, codes_.begin() + from + kDims, codes_.begin() + to);
    scales_[at] = scales_[last];
    sums_[at] = sums_[last];
  }
  entries_.pop_back();
  vecs_.resize(last * kDims);
  codes_.resize(last * kDims);
  scales_.pop_back();
  sums_.pop_back();
}

std::size_t DenseIndex::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// Works in two passes under the shared lock: a byte scan that gathers candidates, then exact
// scoring. An org, namespace, type or tag the index has never seen ends the search early with no
// hits.
std::vector<Hit> DenseIndex::Search(const store::Viewer& v, const store::Filter& f, const Vec& q,
                                    std::size_t k, float minScore, double now,
                                    std::int64_t exclude) const {
  std::shared_lock lock(mu_);
  std::vector<Hit> out;
  if (k == 0) return out;
  auto org = lookup(v.orgID);
  auto user = lookup(v.userID);
  if (!org) return out;
  // -2 means the viewer names no agent, and the agent test is skipped. -3 stands for an agent
  // unknown to the index; it equals no stored id, not even the -1 of entries without an agent.
  int agent = -2;
  if (v.agentID) {
    auto a = lookup(*v.agentID);
    agent = a ? *a : -3;
  }
  std::optional<int> ns, type;
  if (f.ns) {
    ns = lookup(*f.ns);
    if (!ns) return out;
  }
  if (f.contentType) {
    type = lookup(*f.contentType);
    if (!type) return out;
  }
  std::vector<int> tags;
  for (const std::string& t : f.tags) {
    auto id = lookup(t);
    if (!id) return out;
    tags.push_back(*id);
  }
  auto visible = [&](const Entry& e) {
    if (e.org != *org || e.rowid == exclude) return false;
    if (e.visibility != 0) {
      // An unknown user can still see shared entries, but no private ones.
      if (!user || e.owner != *user) return false;
      if (e.visibility == 2 && agent != -2 && e.agent != agent) return false;
    }
    // An entry whose expiry equals `now` already counts as expired.
    if (e.expires && *e.expires <= now) return false;
    if (ns && e.ns != *ns) return false;
    if (type && e.contentType != *type) return false;
    // These namespaces are hidden only when the search names none; asking for "bench:x" directly
    // still finds its entries.
    if (!ns && f.excludeSynthetic) {
      const std::string& name = names_[static_cast<std::size_t>(e.ns)];
      if (name.rfind("loadtest:", 0) == 0 || name.rfind("bench:", 0) == 0) return false;
    }
    // The entry must carry all the requested tags.
    for (int t : tags) {
      if (std::find(e.tags.begin(), e.tags.end(), t) == e.tags.end()) return false;
    }
    return true;
  };

  // With a = sa·ca + ea and q = sq·cq + eq, where each rounding error is at
  // most half a step (|ea| ≤ sa/2), the float score a·q differs from
  // sa·sq·(ca·cq) by at most sq/2·Σa + sa/2·Σq + 3·kDims/4·sa·sq; a little
  // more covers the rounding of float sums.
  Coded cq = encode(q);
  constexpr float kSlack = 1e-4f;
  struct Candidate {
    std::size_t at;
    float upper;
  };
  std::vector<Candidate> candidates;
  // The k-th best lower bound so far (a min-heap of the best k): no memory
  // whose upper bound is below it can be among the best k.
  std::vector<float> lows;
  float cut = minScore;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!visible(entries_[i])) continue;
    float sa = scales_[i];
    float approx =
        sa * cq.scale * static_cast<float>(dotBytes(&codes_[i * kDims], cq.codes.data()));
    float slack = cq.scale * 0.5f * sums_[i] + sa * 0.5f * cq.sum +
                  0.75f * static_cast<float>(kDims) * sa * cq.scale + kSlack;
    float upper = approx + slack;
    // Until k entries have been seen, only minScore can reject one here.
    if (upper < cut) continue;
    candidates.push_back({i, upper});
    float lower = approx - slack;
    if (lows.size() < k) {
      lows.push_back(lower);
      std::push_heap(lows.begin(), lows.end(), std::greater<>());
    } else if (lower > lows.front()) {
      std::pop_heap(lows.begin(), lows.end(), std::greater<>());
      lows.back() = lower;
      std::push_heap(lows.begin(), lows.end(), std::greater<>());
    }
    // With k = 2 and lower bounds 0.6 and 0.8, two entries score at least 0.6, so one whose upper
    // bound is 0.55 can be dropped. The cut never falls below minScore.
    if (lows.size() == k) cut = std::max(cut, lows.front());
  }

  // The exact scores of those that may still make it, best k kept.
  auto better = [](const Hit& a, const Hit& b) {
    // Equal scores put the higher rowid first, which makes the result order definite.
    return a.score != b.score ? a.score > b.score : a.rowid > b.rowid;
  };
  for (const Candidate& c : candidates) {
    // The cut may have risen since this candidate was taken, so it is tested again.
    if (c.upper < cut) continue;
    float s = dotFloats(&vecs_[c.at * kDims], q);
    if (s < minScore) continue;
    Hit h{entries_[c.at].rowid, s};
    if (out.size() < k) {
      out.push_back(h);
      // Ordering the heap by `better` puts the worst kept hit at the front, where a better one
      // replaces it.
      std::push_heap(out.begin(), out.end(), better);
    } else if (better(h, out.front())) {
      std::pop_heap(out.begin(), out.end(), better);
      out.back() = h;
      std::push_heap(out.begin(), out.end(), better);
    }
  }
  std::sort(out.begin(), out.end(), better);
  return out;
}

void DenseIndex::clearLocked() {
  ids_.clear();
  names_.clear();
  entries_.clear();
  vecs_.clear();
  codes_.clear();
  scales_.clear();
  sums_.clear();
  pos_.clear();
}

// The exclusive lock is held while `load` runs, so `load` must not call this index's locking
// methods; the mutex is not recursive. The change number is stored last, once the content is in
// place.
void DenseIndex::Rebuild(
    const std::function<void(const std::function<void(const store::Memory&)>&)>& load,
    std::int64_t gen) {
  std::unique_lock lock(mu_);
  clearLocked();
  load([this](const store::Memory& m) { addLocked(m); });
  gen_.store(gen);
}

std::vector<std::pair<std::int64_t, double>> Fuse(const std::vector<std::int64_t>& a,
                                                  const std::vector<std::int64_t>& b) {
  std::unordered_map<std::int64_t, double> score;
  std::vector<std::int64_t> order;
  auto add = [&](const std::vector<std::int64_t>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto [it, fresh] = score.emplace(list[i], 0.0);
      if (fresh) order.push_back(list[i]);
      // Ranks start at 1. For a = [7, 9] and b = [9], item 9 gets 1/62 + 1/61 ≈ 0.0325 and item 7
      // gets 1/61 ≈ 0.0164, so 9 leads.
      it->second += 1.0 / (60.0 + static_cast<double>(i + 1));
    }
  };
  add(a);
  add(b);
  std::vector<std::pair<std::int64_t, double>> out;
  for (std::int64_t id : order) out.emplace_back(id, score[id]);
  // The stable sort leaves ties in order of first appearance, items of `a` before those found only
  // in `b`.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  return out;
}

}  // namespace zindle::zindled::search
