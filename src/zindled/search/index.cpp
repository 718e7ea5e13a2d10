#include "zindled/search/index.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zindle::zindled::search {

int DenseIndex::intern(const std::string& s) {
  auto it = ids_.find(s);
  if (it != ids_.end()) return it->second;
  int id = static_cast<int>(names_.size());
  names_.push_back(s);
  ids_.emplace(s, id);
  return id;
}

std::optional<int> DenseIndex::lookup(const std::string& s) const {
  auto it = ids_.find(s);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void DenseIndex::addLocked(const store::Memory& m) {
  Entry e;
  e.rowid = m.rowid;
  e.org = intern(m.orgID);
  e.owner = intern(m.ownerID);
  e.agent = m.agentID ? intern(*m.agentID) : -1;
  e.ns = intern(m.ns);
  e.contentType = intern(m.contentType);
  e.visibility = m.visibility == "user-private" ? 1 : m.visibility == "agent-private" ? 2 : 0;
  e.expires = m.expiresUnix;
  auto tags = nlohmann::json::parse(m.tagsJSON, nullptr, false);
  if (tags.is_array()) {
    for (const auto& t : tags) {
      if (t.is_string()) e.tags.push_back(intern(t.get<std::string>()));
    }
  }
  e.vec = Unpack(m.embedding);
  auto it = pos_.find(m.rowid);
  if (it != pos_.end()) {
    entries_[it->second] = std::move(e);
  } else {
    pos_.emplace(m.rowid, entries_.size());
    entries_.push_back(std::move(e));
  }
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
  pos_.erase(it);
  if (at != entries_.size() - 1) {
    entries_[at] = std::move(entries_.back());
    pos_[entries_[at].rowid] = at;
  }
  entries_.pop_back();
}

std::size_t DenseIndex::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::vector<Hit> DenseIndex::Search(const store::Viewer& v, const store::Filter& f, const Vec& q,
                                    std::size_t k, float minScore, double now,
                                    std::int64_t exclude) const {
  std::shared_lock lock(mu_);
  std::vector<Hit> heap;  // a min-heap of the best k so far
  if (k == 0) return heap;
  auto org = lookup(v.orgID);
  auto user = lookup(v.userID);
  if (!org) return heap;
  int agent = -2;
  if (v.agentID) {
    auto a = lookup(*v.agentID);
    agent = a ? *a : -3;
  }
  std::optional<int> ns, type;
  if (f.ns) {
    ns = lookup(*f.ns);
    if (!ns) return heap;
  }
  if (f.contentType) {
    type = lookup(*f.contentType);
    if (!type) return heap;
  }
  std::vector<int> tags;
  for (const std::string& t : f.tags) {
    auto id = lookup(t);
    if (!id) return heap;
    tags.push_back(*id);
  }
  auto worse = [](const Hit& a, const Hit& b) { return a.score > b.score; };
  for (const Entry& e : entries_) {
    if (e.org != *org || e.rowid == exclude) continue;
    if (e.visibility != 0) {
      if (!user || e.owner != *user) continue;
      if (e.visibility == 2 && agent != -2 && e.agent != agent) continue;
    }
    if (e.expires && *e.expires <= now) continue;
    if (ns && e.ns != *ns) continue;
    if (type && e.contentType != *type) continue;
    if (!ns && f.excludeSynthetic) {
      const std::string& name = names_[static_cast<std::size_t>(e.ns)];
      if (name.rfind("loadtest:", 0) == 0 || name.rfind("bench:", 0) == 0) continue;
    }
    bool tagsOK = true;
    for (int t : tags) {
      if (std::find(e.tags.begin(), e.tags.end(), t) == e.tags.end()) {
        tagsOK = false;
        break;
      }
    }
    if (!tagsOK) continue;
    float s = Cosine(e.vec, q);
    if (s < minScore) continue;
    if (heap.size() < k) {
      heap.push_back({e.rowid, s});
      std::push_heap(heap.begin(), heap.end(), worse);
    } else if (s > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = {e.rowid, s};
      std::push_heap(heap.begin(), heap.end(), worse);
    }
  }
  std::sort(heap.begin(), heap.end(), [](const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score > b.score : a.rowid > b.rowid;
  });
  return heap;
}

void DenseIndex::Rebuild(
    const std::function<void(const std::function<void(const store::Memory&)>&)>& load,
    std::int64_t gen) {
  std::unique_lock lock(mu_);
  ids_.clear();
  names_.clear();
  entries_.clear();
  pos_.clear();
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
      it->second += 1.0 / (60.0 + static_cast<double>(i + 1));
    }
  };
  add(a);
  add(b);
  std::vector<std::pair<std::int64_t, double>> out;
  for (std::int64_t id : order) out.emplace_back(id, score[id]);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  return out;
}

}  // namespace zindle::zindled::search
