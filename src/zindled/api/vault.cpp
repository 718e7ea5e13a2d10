// The vault half of the service: memories, search, ask, export, analytics.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "util/strings.h"
#include "zindled/api/service.h"
#include "zindled/guard/input.h"
#include "zindled/search/embed.h"
#include "zindled/search/fts.h"

namespace zindle::zindled::api {

namespace {

// Remember refuses a visibility outside this set, and "team" there also needs a team_id.
const std::set<std::string> kVisibilities = {"agent-private", "user-private", "team", "org-public"};
// Search tests for "fts" and "hybrid" by name and treats whatever else passes this set as dense,
// so a mode added here needs a branch of its own there.
const std::set<std::string> kModes = {"hybrid", "fts", "dense"};
// Both bounds are in seconds and are themselves allowed. The refusal in Remember spells out 60 and
// 31536000 (365 * 86400), so change the text along with the numbers.
constexpr double kMinTTL = 60;
constexpr double kMaxTTL = 365 * 86400.0;
// A top hit at least this similar counts as a real match in the analytics.
constexpr float kMatchFloor = 0.35f;
// How similar a new namespace may be to an existing one before it is
// refused as a probable typo or near-duplicate.
constexpr double kNamespaceConflict = 0.8;
// Full-text matches counted exactly for "total"; more make a page answer.
constexpr std::int64_t kCountCap = 2000;
// The newest full-text matches a hybrid search ranks, and the number of
// memories above which a word counts as common there.
constexpr std::int64_t kRankWindow = 1000;

// ---- reading request bodies ----

void requireObject(const json& body) {
  // Must run before a field is read: find on a JSON list or string just reports "not found", so
  // such a body would pass for an object with every field left out.
  if (!body.is_object()) throw Refuse(422, "The body must be a JSON object.");
}

// A missing field and a null one both give nullopt, while an empty string comes back as a value;
// callers that treat "" as left out reset it themselves.
std::optional<std::string> optString(const json& body, const char* name, std::size_t max) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Refuse(422, std::string(name) + " must be a string.");
  std::string v = it->get<std::string>();
  // The limit counts bytes, not characters: "é" in UTF-8 uses up two of them.
  if (v.size() > max) {
    throw Refuse(422, std::string(name) + " is longer than " + std::to_string(max) + " bytes.");
  }
  return v;
}

// Takes 20 and 20.0 alike but refuses 20.5 and "20". Negative numbers pass, so the caller must
// check the range it needs.
std::optional<std::int64_t> optInt(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    // Checked while still unsigned: a number above the signed 64-bit range would turn negative in
    // the conversion below and could slip past a caller's upper bound.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 1'000'000'000'000ULL) {
      throw Refuse(422, std::string(name) + " is too large.");
    }
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Below 1e12 a double holds whole numbers exactly, so the cast loses nothing. The finite test
    // keeps infinities and NaN away from a cast that is undefined for them.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e12) {
      return static_cast<std::int64_t>(d);
    }
  }
  throw Refuse(422, std::string(name) + " must be a whole number.");
}

// Whole and fractional numbers are both accepted; the range is the caller's to check.
std::optional<double> optNumber(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw Refuse(422, std::string(name) + " must be a number.");
  return it->get<double>();
}

// Nothing is converted: 0, 1 and "true" are refused, not read as a flag.
std::optional<bool> optBool(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw Refuse(422, std::string(name) + " must be true or false.");
  return it->get<bool>();
}

// Null counts as an empty list. Order and duplicates are kept as sent, and one bad item refuses
// the whole list.
std::vector<std::string> stringList(const json& v, const char* name, std::size_t maxItems) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw Refuse(422, std::string(name) + " must be a list of strings.");
  if (v.size() > maxItems) {
    throw Refuse(422, std::string(name) + " has more than " + std::to_string(maxItems) + " items.");
  }
  for (const json& t : v) {
    if (!t.is_string()) throw Refuse(422, std::string(name) + " must be a list of strings.");
    std::string s = t.get<std::string>();
    if (s.empty() || s.size() > 100) {
      throw Refuse(422, std::string(name) + " items must be 1 to 100 bytes long.");
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A name must not carry control characters (they would reach terminals).
void checkName(const std::string& v, const char* what) {
  // The trimmed copy serves only this test; the name itself keeps its outer blanks.
  if (util::TrimSpace(v).empty()) throw Refuse(422, std::string(what) + " must not be empty.");
  if (guard::HasControlOrBidi(v)) {
    throw Refuse(422,
                 std::string(what) + " contains a control or bidirectional formatting character.");
  }
}

// The content as compared for deduplication: blanks at both ends removed
// and every run of white space made one blank.
std::string normalized(const std::string& content) {
  // For " a \n b " the result is "a b". A run of blanks only sets a flag, and the single blank is
  // written when the next other character arrives, so blanks at the end are never written. Letter
  // case still counts.
  std::string out;
  bool space = false;
  for (char ch : content) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      // While nothing has been written yet the flag stays false, which drops blanks at the start.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

// How alike two namespace names are (0 to 1): the Dice coefficient of their
// letter pairs, raised when one name begins with the other.
double nameSimilarity(const std::string& a0, const std::string& b0) {
  // Letter case is ignored. Remember stops at an exactly equal name before it calls this, so for
  // it the 0.99 means "differs in case only", far above the conflict limit.
  std::string a = util::ToLower(a0), b = util::ToLower(b0);
  if (a == b) return 0.99;
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  double prefix = 0;
  // "proj" against "project" gives 0.75 + 0.25 * 4/7, about 0.89, which is a conflict. A prefix
  // passes 0.8 once it is longer than about a fifth of the longer name; one under three bytes
  // earns nothing here.
  if (shorter.size() >= 3 && longer.compare(0, shorter.size(), shorter) == 0) {
    prefix = 0.75 + 0.25 * static_cast<double>(shorter.size()) / static_cast<double>(longer.size());
  }
  // A name of one byte has no pairs, and for an empty one size() - 1 would wrap around to a huge
  // number below.
  if (a.size() < 2 || b.size() < 2) return prefix;
  // Pairs are counted, and each match uses one up, so a repeated pair in one name cannot match a
  // single pair in the other again and again.
  std::unordered_map<std::string, int> pairs;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) ++pairs[a.substr(i, 2)];
  int common = 0;
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    auto it = pairs.find(b.substr(i, 2));
    if (it != pairs.end() && it->second > 0) {
      --it->second;
      ++common;
    }
  }
  // "notes" and "nodes" have four pairs each and share "no" and "es": 2 * 2 / (4 + 4) = 0.5, well
  // below a conflict.
  double dice = 2.0 * common / static_cast<double>(a.size() - 1 + b.size() - 1);
  return std::max(dice, prefix);
}

// A memory's vector: the one stored with it (computed from its content
// when it was stored), else computed again.
search::Vec vectorOf(const store::Memory& m) {
  // The size test comes before unpacking: an empty vector, or one of another length, falls through
  // to a fresh embedding of the content.
  if (m.embedding.size() == sizeof(float) * search::kDims) return search::Unpack(m.embedding);
  return search::Embed(m.content);
}

double round3(double v) {
  return std::round(v * 1000.0) / 1000.0;
}

// An estimate of one token for every four bytes, rounded up: 9 bytes count as 3, and empty content
// as 0.
std::int64_t tokensOf(const std::string& content) {
  return static_cast<std::int64_t>((content.size() + 3) / 4);
}

// Cuts to at most max bytes without splitting a UTF-8 character, and adds no mark to show that
// text was dropped.
std::string snippet(const std::string& content, std::size_t max) {
  if (content.size() <= max) return content;
  // cut is the first byte left out. If it is a continuation byte, the cut moves back to where that
  // character starts: "abcéd" with max 4 would split the "é", so the result is "abc".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  return content.substr(0, cut);
}

// The any-word expression for a hybrid search's widening. A word found in
// more than kRankWindow memories says little about which of them is meant
// (bm25 gives it almost no weight), so it is left out while a rarer word of
// the query remains; when every word is common, all of them stay.
std::string anyWordMatch(store::Conn& conn, const std::string& query) {
  // If one of three words is in 1500 memories and the others are in 12 and 40, only the two rare
  // ones are joined with OR.
  std::vector<std::string> rare, common;
  // The count is asked for with a limit of 1001, one above the window, which is enough to tell
  // "more than 1000" from "1000 or fewer". It takes no viewer or filter, so a word is not judged
  // common by what one caller can see.
  for (std::string& term : search::FtsTerms(query)) {
    bool isCommon = store::FtsMatches(conn, term, kRankWindow + 1) > kRankWindow;
    (isCommon ? common : rare).push_back(std::move(term));
  }
  return util::Join(rare.empty() ? common : rare, " OR ");
}

// Shared rules for the optional filters of a search: an empty namespace or content_type means no
// filter, the same as leaving the field out.
store::Filter filterFrom(const json& body) {
  store::Filter f;
  f.ns = optString(body, "namespace", 200);
  if (f.ns && f.ns->empty()) f.ns.reset();
  f.contentType = optString(body, "content_type", 100);
  if (f.contentType && f.contentType->empty()) f.contentType.reset();
  // The contains test is required: indexing a const JSON object with a key it lacks is undefined
  // behaviour.
  if (body.contains("tags")) f.tags = stringList(body["tags"], "tags", 20);
  // A search without a namespace leaves synthetic memories out; naming a namespace lets them in.
  f.excludeSynthetic = !f.ns;
  return f;
}

}  // namespace

json Service::MemoryJSON(const store::Memory& m) {
  // With exceptions turned off, unreadable text gives a discarded value, which is not an object.
  // The memory is then shown with empty metadata instead of failing the whole answer; tags are
  // handled the same way.
  json metadata = json::parse(m.metadataJSON, nullptr, false);
  if (!metadata.is_object()) metadata = json::object();
  json tags = json::parse(m.tagsJSON, nullptr, false);
  if (!tags.is_array()) tags = json::array();
  // Unset optional fields are written as null, so a client finds the same keys in every memory.
  // Scores, relevance and dedup details are added by the callers.
  return {{"memory_id", m.id},
          {"namespace", m.ns},
          {"content_type", m.contentType},
          {"content", m.content},
          {"metadata", metadata},
          {"tags", tags},
          {"visibility", m.visibility},
          {"team_id", m.teamID ? json(*m.teamID) : json(nullptr)},
          {"session_id", m.sessionID ? json(*m.sessionID) : json(nullptr)},
          {"created_at", m.createdAt},
          {"occurred_at", m.occurredAt ? json(*m.occurredAt) : json(nullptr)},
          {"expires_at", m.expiresUnix ? json(store::IsoTime(*m.expiresUnix)) : json(nullptr)},
          {"version", m.version},
          {"compression_tier", "none"},
          {"source_type", m.sourceType}};
}

// ---- the vector index ----

void Service::StartIndexing() {
  // Loading runs on its own thread so the caller need not wait. A search arriving meanwhile waits
  // on indexBuildMu_ in ensureIndexCurrent and then uses the finished index instead of loading a
  // second one. Call this once: assigning to a std::thread that is still joinable ends the
  // process.
  indexer_ = std::thread([this] {
    // A damaged file must not end a service that already answers: the
    // failure is reported, and dense and hybrid searches, which load the
    // index again on their own, answer 503 while the rest is served.
    try {
      ensureIndexCurrent();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zindled: cannot load the search index from %s: %s\n",
                   store_.path().c_str(), e.what());
    }
    // Then the whole file is checked, behind the first answers (it reads
    // every page), and damage is named with what the check found.
    auto problems = store_.QuickCheck();
    if (!problems.empty()) {
      std::string what;
      for (const auto& p : problems) what += "\n  " + p;
      std::fprintf(stderr,
                   "zindled: the database file %s is damaged; serving what can still be read "
                   "(export what you need and restore the file from a backup):%s\n",
                   store_.path().c_str(), what.c_str());
    }
  });
}

std::int64_t Service::bumpGen(store::Conn& conn) {
  // The first change inserts '1', and later ones add one to the stored text. Remember and Forget
  // call this inside the Write that makes their change, so the counter moves together with it.
  auto& s = conn.Prepare(
      "INSERT INTO meta(key, value) VALUES('gen', '1') ON CONFLICT(key) DO UPDATE SET "
      "value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) RETURNING CAST(value AS INTEGER)");
  s.Bind();
  s.Step();
  // Read before Reset, which gives up the statement's current row.
  std::int64_t gen = s.Int(0);
  s.Reset();
  return gen;
}

// Brings the index up to the store: loads it on first use, and reloads it
// when another process sharing the file changed memories. Changes made by
// this process are applied as they commit and need no reload.
void Service::ensureIndexCurrent() {
  std::int64_t gen = store_.Read([](store::Conn& c) -> std::int64_t {
    auto& s = c.Prepare("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'gen'");
    // A store without the row has had no counted change yet, which reads as 0.
    std::int64_t g = s.Bind().Step() ? s.Int(0) : 0;
    s.Reset();
    return g;
  });
  // The usual way out, without the lock. While a write of this process is under way, a store
  // counter ahead of the index may be just that write, committed but not yet applied: with the
  // index at 7, the store at 8 and one local write, a full reload would be wasted. Changes by
  // another process are then picked up by a later search.
  if (indexReady_.load() && (gen <= index_.gen() || localWrites_.load() > 0)) return;
  std::lock_guard<std::mutex> lock(indexBuildMu_);
  // Tested again under the lock, since another thread may have finished the same load while this
  // one waited.
  if (indexReady_.load() && gen <= index_.gen()) return;
  store_.Read([&](store::Conn& c) {
    // The index is labelled with the counter read before its rows. A change committed in between
    // can cause one reload too many but is not missed.
    index_.Rebuild([&](const auto& add) { store::ForEachIndexable(c, add); }, gen);
  });
  // Set only after a complete load. If the first load throws, this stays false and the next search
  // tries again.
  indexReady_.store(true);
}

void Service::refuseIfShed() {
  // Zero or less turns shedding off. Search calls this before it takes a slot or does any other
  // work, and Ask is covered when it goes through Search.
  if (cfg_.shedSeconds > 0) {
    ApiError e = Refuse(503, "Search is shedding load; retry later.");
    e.headers["Retry-After"] = std::to_string(cfg_.shedSeconds);
    throw e;
  }
}

// ---- remember ----

std::pair<int, json> Service::Remember(const Caller& c, const json& body) {
  // All checks, the embedding and the choice of namespace come before the Write, which then looks
  // for a duplicate, looks for a namespace conflict, and inserts, in that order. The outcome is
  // 201 with the new memory, 200 with the one already there, or 409 for the conflict.
  requireObject(body);
  if (!c.canWrite) {
    throw Refuse(403, "This API key is read-only (memory:read). Create one with --write to store.");
  }
  auto content = optString(body, "content", cfg_.maxContentBytes);
  if (!content || util::TrimSpace(*content).empty()) throw Refuse(422, "content is required.");
  std::string contentType = optString(body, "content_type", 100).value_or("text");
  if (contentType.empty()) contentType = "text";
  checkName(contentType, "content_type");
  auto ns = optString(body, "namespace", 200);
  if (ns && ns->empty()) ns.reset();
  if (ns) checkName(*ns, "namespace");
  json metadata = json::object();
  std::vector<std::string> tags;
  if (body.contains("metadata") && !body["metadata"].is_null()) {
    metadata = body["metadata"];
    if (!metadata.is_object()) throw Refuse(422, "metadata must be an object.");
    // Measured on the metadata as written out again, so blanks the client sent between fields do
    // not count.
    if (metadata.dump().size() > 16384) throw Refuse(422, "metadata is larger than 16 KiB.");
    // Tags come from inside the metadata and also stay there: they are stored once as the tag list
    // and once as part of the metadata.
    if (metadata.contains("tags")) tags = stringList(metadata["tags"], "metadata.tags", 50);
  }
  std::optional<double> expires;
  // One reading of the clock serves the creation time, the expiry and the lookups below, so they
  // agree with each other.
  double now = store::NowUnix();
  if (auto ttl = optInt(body, "ttl_seconds")) {
    if (*ttl < kMinTTL || *ttl > kMaxTTL) {
      throw Refuse(422, "ttl_seconds must be between 60 and 31536000 (one year).");
    }
    expires = now + static_cast<double>(*ttl);
  }
  std::string visibility = optString(body, "visibility", 40).value_or("user-private");
  if (!kVisibilities.count(visibility)) {
    throw Refuse(422, "visibility must be one of agent-private, user-private, team, org-public.");
  }
  auto team = optString(body, "team_id", 200);
  if (team && team->empty()) team.reset();
  if (visibility == "team" && !team) throw Refuse(422, "team_id is required with visibility team.");
  auto session = optString(body, "session_id", 200);
  if (session && session->empty()) session.reset();
  std::optional<std::string> occurred;
  // The time is parsed and written again by IsoTime, so the text stored does not depend on how the
  // client wrote it.
  if (auto o = optString(body, "occurred_at", 64); o && !o->empty()) {
    auto t = store::ParseIsoTime(*o);
    if (!t)
      throw Refuse(422, "occurred_at must be an ISO-8601 date-time, like 2025-01-31T08:00:00Z.");
    occurred = store::IsoTime(*t);
  }
  bool allowDuplicate = optBool(body, "allow_duplicate").value_or(false);

  store::Memory m;
  m.id = store::NewUUID();
  m.orgID = c.org.id;
  m.ownerID = c.user.id;
  if (c.actorType == "agent") m.agentID = c.actorID;
  m.contentType = contentType;
  m.content = *content;
  // Only the hash uses the normalized text; the content itself is stored exactly as it was sent.
  m.contentHash = store::Sha256Hex(normalized(*content));
  m.tagsJSON = json(tags).dump();
  m.metadataJSON = metadata.dump();
  m.visibility = visibility;
  m.teamID = team;
  m.sessionID = session;
  m.occurredAt = occurred;
  m.createdUnix = now;
  m.createdAt = store::IsoTime(now);
  m.expiresUnix = expires;
  m.sourceType = c.entryPoint;
  // Computed here, ahead of the Write, so that other writers are not kept waiting for it.
  search::Vec vec = search::Embed(*content);
  m.embedding = search::Pack(vec);

  // Without a namespace the memory is filed by topic: next to the most
  // similar memory the caller already has, or in "general".
  std::string filedBy = ns ? "request" : "topic";
  if (!ns) {
    // The index must be current before it is asked, or the topic would be chosen without the
    // memories other processes have added.
    ensureIndexCurrent();
    store::Filter real;
    real.excludeSynthetic = true;
    // Asks for the single best match at a similarity of 0.5 or more; with none that close the
    // memory goes to "general".
    auto hits = index_.Search(c.viewer, real, vec, 1, 0.5f, now);
    std::string chosen = "general";
    if (!hits.empty()) {
      auto rows = store_.Read([&](store::Conn& conn) {
        return store::MemoriesByRowid(conn, c.viewer, {hits[0].rowid}, now);
      });
      // The match may have been forgotten since the index answered. Then no row comes back and
      // "general" stands.
      if (!rows.empty()) chosen = rows[0].ns;
    }
    ns = chosen;
  }
  m.ns = *ns;

  // Raised before the Write starts and lowered by Done on every way out, exceptions included. A
  // count left too high would keep ensureIndexCurrent from reloading for other processes' changes.
  ++localWrites_;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{localWrites_};
  // The lambda reports through these two variables; the answers are built, and the 409 is thrown,
  // only after the Write has ended.
  std::optional<store::Memory> existing;
  json conflict;
  std::int64_t gen = store_.Write([&](store::Conn& conn) -> std::int64_t {
    // Looked up in the same Write as the insert: done earlier, two requests with the same content
    // could both find nothing and both insert. allow_duplicate does not skip this step, and a hit
    // leaves the stored memory's namespace, expiry and metadata as they were.
    existing = store::FindByHash(conn, c.viewer, m.contentHash, now);
    if (existing) {
      store::AddHistory(conn, existing->rowid, "dedup_hit", c.actorID, c.actorType,
                        "the same content was stored again");
      // Nothing searchable changed, so the counter is not raised and no index reloads.
      return 0;
    }
    // Only a name given in the request is checked; one filed by topic is either taken from an
    // existing memory or "general".
    if (filedBy == "request" && !allowDuplicate &&
        !store::NamespaceExists(conn, c.viewer, m.ns, now)) {
      json suggested = json::array();
      bool exists = false;
      std::vector<std::pair<double, std::string>> near;
      for (const auto& n : store::Namespaces(conn, c.viewer, now)) {
        if (n.ns == m.ns) {
          exists = true;
          break;
        }
        double sim = nameSimilarity(n.ns, m.ns);
        // With "project" in use, a request for "projects" scores 0.75 + 0.25 * 7/8, about 0.969,
        // and is refused with "project" as the suggestion.
        if (sim >= kNamespaceConflict) near.emplace_back(sim, n.ns);
      }
      if (!exists && !near.empty()) {
        // The closest names come first, ties stay in the order they were listed, and at most five
        // are suggested.
        std::stable_sort(near.begin(), near.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < near.size() && i < 5; ++i) {
          suggested.push_back(
              {{"namespace", near[i].second}, {"similarity", round3(near[i].first)}});
        }
        conflict = {{"requested", m.ns},
                    {"suggested", suggested},
                    {"message",
                     "The namespace resembles one you already have; pass "
                     "allow_duplicate to create it anyway."}};
        return 0;
      }
    }
    // The row and the counter belong to one Write: without the new count, other processes sharing
    // the file would not know that they must reload.
    store::InsertMemory(conn, m, c.actorID, c.actorType, "stored through " + c.entryPoint);
    std::int64_t next = bumpGen(conn);
    // Applied once the change is committed (a failed commit leaves no
    // entry behind) and on the writer's turn, so the index sees this
    // process's changes in commit order; a gap in the counter means another
    // process wrote too, and the next search reloads.
    conn.AfterCommit([this, &m, next] {
      // Before the first load there is no index to add to, and that load will read this memory
      // from the store. The callback holds m by reference, so it must run before Remember returns.
      if (!indexReady_.load()) return;
      index_.Add(m);
      // With the index at 7, this process's change 8 moves it to 8. If this change is 9 because
      // another process wrote 8, the index stays at 7, and the next check sees 9 > 7 and reloads.
      if (next == index_.gen() + 1) index_.setGen(next);
    });
    return next;
  });
  if (!conflict.is_null()) throw ApiError{409, json{{"detail", conflict}}, {}};
  if (existing) {
    // The caller gets the memory already stored, under its own id and with its own fields, not the
    // ones just sent.
    json out = MemoryJSON(*existing);
    out["dedup"] = {{"deduplicated", true}, {"kind", "exact"}, {"similarity", 1.0}};
    out["created"] = false;
    return {200, out};
  }
  (void)gen;
  json out = MemoryJSON(m);
  out["dedup"] = {{"deduplicated", false}, {"kind", nullptr}, {"similarity", nullptr}};
  out["created"] = true;
  out["filed_by"] = filedBy;
  return {201, out};
}

// ---- search ----

json Service::Search(const Caller& c, const json& body) {
  // There are three ways to find rows: no query lists the newest, fts asks the store alone, and
  // dense and hybrid rank through the index. All three then share the code that builds the items,
  // explains an empty answer and logs the recall.
  requireObject(body);
  refuseIfShed();
  std::int64_t limit = optInt(body, "limit").value_or(20);
  if (limit < 1 || limit > 100) throw Refuse(422, "limit must be between 1 and 100.");
  std::int64_t offset = optInt(body, "offset").value_or(0);
  // The bounds also cap the ranking work: at offset 10000 and limit 100 a hybrid search asks the
  // index for 2 * 10100 candidates.
  if (offset < 0 || offset > 10000) throw Refuse(422, "offset must be between 0 and 10000.");
  std::string mode = optString(body, "search_mode", 20).value_or("hybrid");
  if (!kModes.count(mode)) throw Refuse(422, "search_mode must be hybrid, fts or dense.");
  std::string query = optString(body, "query", 4000).value_or("");
  auto minRelevance = optNumber(body, "min_relevance");
  if (minRelevance && (*minRelevance < 0 || *minRelevance > 1)) {
    throw Refuse(422, "min_relevance must be between 0 and 1.");
  }
  store::Filter f = filterFrom(body);

  // The guard exists before the count is raised, so a refused search gives its place back too.
  // With a maximum of 4, the fifth search raises the count to 5, is refused, and leaves it at 4.
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { --n; }
  } slot{inflightSearches_};
  if (++inflightSearches_ > cfg_.maxInflightSearches) {
    ApiError e = Refuse(503, "Too many searches at once; retry in a moment.");
    e.headers["Retry-After"] = "1";
    throw e;
  }

  double now = store::NowUnix();
  json out = {{"search_mode", mode}, {"limit", limit}, {"offset", offset}};
  json items = json::array();
  std::vector<store::Memory> rows;
  std::unordered_map<std::int64_t, double> scoreOf;
  std::unordered_map<std::int64_t, float> relevanceOf;
  bool belowFloor = false;
  search::Vec qv{};
  bool trimmedQuery = !util::TrimSpace(query).empty();
  if (trimmedQuery) qv = search::Embed(query);
  float floor = minRelevance ? static_cast<float>(*minRelevance) : 0.0f;

  // A query that is empty or all blanks lists memories newest first. min_relevance plays no part
  // here, as there is nothing to compare with.
  if (!trimmedQuery) {
    rows = store_.Read([&](store::Conn& conn) {
      out["total"] = store::CountActive(conn, c.viewer, f, now);
      return store::ListNewest(conn, c.viewer, f, static_cast<int>(limit), static_cast<int>(offset),
                               now);
    });
    out["total_mode"] = "count";
  } else if (mode == "fts") {
    // The expression can be empty although the query is not; the search is then skipped and the
    // total is 0.
    std::string match = search::FtsQuery(query, search::Join::kAll);
    if (!match.empty()) {
      rows = store_.Read([&](store::Conn& conn) {
        std::int64_t total = -1;
        std::vector<store::Memory> found;
        auto hits = store::FtsSearch(conn, c.viewer, match, f, static_cast<int>(limit),
                                     static_cast<int>(offset), now, 0, &total, &found);
        // A search that saw every match counted them on the way; otherwise
        // they are counted here. Counting every match of a common word
        // costs more than the search itself; past kCountCap the answer is a
        // page without a corpus count.
        if (total < 0) total = store::FtsCount(conn, c.viewer, match, f, kCountCap + 1, now);
        // The count was asked for up to 2001. Exactly 2000 matches are reported as 2000, while
        // 2001 gives a null total and the mode "page".
        out["total"] = total > kCountCap ? json(nullptr) : json(total);
        if (total > kCountCap) out["total_mode"] = "page";
        // The sign is turned because bm25 ranks better matches lower, so that a higher score means
        // a better match here as in the other modes.
        for (auto& [row, rank] : hits) scoreOf[row] = -rank;
        return found;
      });
    } else {
      out["total"] = 0;
    }
    if (!out.contains("total_mode")) out["total_mode"] = "count";
    // The minimum is applied to the page already fetched. A page can therefore hold fewer items
    // than limit, and total still counts the word matches from before this step.
    if (minRelevance) {
      std::vector<store::Memory> kept;
      for (auto& m : rows) {
        float r = search::Cosine(vectorOf(m), qv);
        relevanceOf[m.rowid] = r;
        if (r >= floor) {
          kept.push_back(std::move(m));
        } else {
          belowFloor = true;
        }
      }
      rows = std::move(kept);
    }
  } else {
    ensureIndexCurrent();
    // Ranked results have no cursor, so each page is ranked from the start and cut out afterwards:
    // offset 40 with limit 20 ranks 60 and shows the last 20.
    auto want = static_cast<std::size_t>(offset + limit);
    std::vector<std::int64_t> denseIDs;
    // A hybrid search asks for twice as many, so that the fusion has more than one page's worth of
    // dense candidates to weigh against the word matches.
    for (const auto& h :
         index_.Search(c.viewer, f, qv, mode == "dense" ? want : want * 2, floor, now)) {
      denseIDs.push_back(h.rowid);
      relevanceOf[h.rowid] = h.score;
    }
    std::vector<std::int64_t> order = denseIDs;
    if (mode == "hybrid") {
      // Memories with every word first: a far smaller set to rank than
      // those with any word. Only when that gives too few does the search
      // widen to any word. The word list is one of the two fused here, so
      // it ranks at most the newest kRankWindow matches: a word found in
      // most memories costs no more than a rare one.
      std::vector<std::int64_t> ftsIDs;
      auto words = static_cast<int>(want);
      store_.Read([&](store::Conn& conn) {
        std::string all = search::FtsQuery(query, search::Join::kAll);
        // Without a usable word the list of word matches stays empty, and the fused order rests on
        // the vector results alone.
        if (all.empty()) return;
        for (auto& [row, rank] :
             store::FtsSearch(conn, c.viewer, all, f, words, 0, now, kRankWindow)) {
          ftsIDs.push_back(row);
        }
        // A query of one word has no " AND ", and searching for any of its words would only repeat
        // the same search. For "red apple" with 20 wanted and 3 found, the search widens to either
        // word.
        if (ftsIDs.size() >= want || all.find(" AND ") == std::string::npos) return;
        std::string any = anyWordMatch(conn, query);
        // The wider result replaces the first list. A memory with all the words also matches any
        // of them, so adding to the list would name it twice.
        ftsIDs.clear();
        for (auto& [row, rank] :
             store::FtsSearch(conn, c.viewer, any, f, words, 0, now, kRankWindow)) {
          ftsIDs.push_back(row);
        }
      });
      order.clear();
      // Both lists go in best first and without scores, so only a memory's place in each can
      // count.
      auto fused = search::Fuse(denseIDs, ftsIDs);
      // Word matches the vector scan did not rank get their similarity
      // here: it is shown, and it must reach the minimum when one is asked.
      std::vector<std::int64_t> unscored;
      for (auto& [row, score] : fused) {
        if (!relevanceOf.count(row)) unscored.push_back(row);
      }
      if (!unscored.empty()) {
        for (const auto& m : store_.Read([&](store::Conn& conn) {
               return store::MemoriesByRowid(conn, c.viewer, unscored, now);
             })) {
          relevanceOf[m.rowid] = search::Cosine(qv, vectorOf(m));
        }
      }
      for (auto& [row, score] : fused) {
        auto rel = relevanceOf.find(row);
        // A row still without a similarity was not returned by the read above, for instance
        // because it was forgotten in the meantime, so it is dropped.
        if (rel == relevanceOf.end()) continue;
        // The vector results were already held to the minimum by the index, so this matters for
        // the word matches scored just above.
        if (minRelevance && rel->second < floor) {
          belowFloor = true;
          continue;
        }
        // The fused score sets the order, while the similarity is shown separately as relevance;
        // the two need not fall in step.
        scoreOf[row] = score;
        order.push_back(row);
      }
    } else {
      // In dense mode the similarity is the ranking, so score and relevance carry the same value
      // before rounding.
      for (auto& [row, rel] : relevanceOf) scoreOf[row] = rel;
    }
    // Keeps begin() + offset inside the list. With 25 ranked, offset 20 and limit 10, the page
    // holds positions 20 to 24; an offset of 25 gives no rows.
    if (static_cast<std::size_t>(offset) < order.size()) {
      std::vector<std::int64_t> page(order.begin() + offset,
                                     order.begin() + std::min(order.size(), want));
      // Nothing sorts the rows after this, so the items appear in the order MemoriesByRowid
      // returns them.
      rows = store_.Read(
          [&](store::Conn& conn) { return store::MemoriesByRowid(conn, c.viewer, page, now); });
    }
    out["total"] = nullptr;
    out["total_mode"] = "page";
    // Fewer vector results than wanted may mean that the minimum cut some off or that there were
    // no more. The two cannot be told apart here, so an empty answer is blamed on the minimum and
    // marked inconclusive.
    if (minRelevance && denseIDs.size() < want) belowFloor = true;
  }

  std::int64_t tokens = 0;
  std::vector<std::int64_t> rowids;
  float top = 0;
  for (const store::Memory& m : rows) {
    json item = MemoryJSON(m);
    if (scoreOf.count(m.rowid)) item["score"] = std::round(scoreOf[m.rowid] * 1e6) / 1e6;
    if (relevanceOf.count(m.rowid)) {
      item["relevance"] = round3(relevanceOf[m.rowid]);
      top = std::max(top, relevanceOf[m.rowid]);
    } else if (trimmedQuery) {
      // Reached by full-text searches without a minimum, where no similarity has been worked out
      // yet.
      float r = search::Cosine(qv, vectorOf(m));
      item["relevance"] = round3(r);
      top = std::max(top, r);
    }
    tokens += tokensOf(m.content);
    rowids.push_back(m.rowid);
    items.push_back(std::move(item));
  }
  out["items"] = std::move(items);

  if (rowids.empty()) {
    // The reasons are tested from the widest to the narrowest. An empty vault would also satisfy
    // the later tests, so a different order would blame the namespace or the words.
    bool emptyVault = store_.Read(
        [&](store::Conn& conn) { return !store::AnyActive(conn, c.viewer, store::Filter{}, now); });
    if (emptyVault) {
      out["no_results_reason"] = "This vault has no memories yet.";
      out["no_results_guidance"] = "Store one with `zindle remember`.";
    } else if (f.ns && store_.Read([&](store::Conn& conn) {
                 // Only the namespace is kept. If it does hold memories and the type or tags ruled
                 // them out, a later reason applies.
                 store::Filter only;
                 only.ns = f.ns;
                 return !store::AnyActive(conn, c.viewer, only, now);
               })) {
      out["no_results_reason"] = "There is no memory in namespace '" + *f.ns + "'.";
      out["no_results_guidance"] = "List your namespaces with `zindle namespaces`.";
    } else if (belowFloor) {
      out["no_results_reason"] = "Nothing reached the minimum relevance asked for.";
      out["no_results_guidance"] =
          "Lower --min-relevance, or search for exact words with --mode fts.";
      out["no_results_inconclusive"] = true;
    } else if (trimmedQuery) {
      out["no_results_reason"] = "No memory matched these words.";
      out["no_results_guidance"] =
          mode == "fts" ? "Try fewer or other words, or --mode hybrid." : "Try other words.";
    } else {
      out["no_results_reason"] = "No memory matches these filters.";
      out["no_results_guidance"] = "Drop a filter (--namespace, --type, --tag).";
    }
    if (!out.contains("no_results_inconclusive")) out["no_results_inconclusive"] = false;
  }

  // Listings without a query are not logged as recalls, so browsing does not change the analytics.
  if (trimmedQuery) {
    store::RecallRecord r;
    r.orgID = c.org.id;
    r.mode = mode;
    r.ns = f.ns.value_or("");
    r.entryPoint = c.entryPoint;
    // A best relevance of 0.35 counts as a match. With 0.2 the search is still logged with the
    // rows it gave, but as unmatched.
    r.matched = !rowids.empty() && top >= kMatchFloor;
    r.tokens = tokens;
    // The row ids are moved away here, so the tests for an empty answer have to come before this
    // line.
    r.rowids = std::move(rowids);
    recallLog_.Add(std::move(r), now);
  }
  return out;
}

// ---- one memory ----

store::Memory Service::findMemory(const Caller& c, const std::string& id) {
  // Checked before the store is asked. The message repeats at most 100 bytes of what was sent, so
  // a huge id does not come back in full.
  if (!store::IsUUID(id)) {
    throw Refuse(422, "'" + id.substr(0, 100) + "' is not a memory id; ids are UUIDs.");
  }
  std::string lower = util::ToLower(id);
  auto m = store_.Read(
      [&](store::Conn& conn) { return store::GetMemory(conn, c.viewer, lower, store::NowUnix()); });
  // The lookup takes the viewer and the time, and every miss gets the same 404.
  if (!m) throw Refuse(404, "No memory " + lower + ".");
  return *m;
}

json Service::GetMemory(const Caller& c, const std::string& id) {
  return MemoryJSON(findMemory(c, id));
}

json Service::History(const Caller& c, const std::string& id) {
  // store::History is given only a row id and no viewer, so this lookup is what limits the history
  // to memories the caller may see.
  store::Memory m = findMemory(c, id);
  json items = json::array();
  store_.Read([&](store::Conn& conn) {
    for (const auto& e : store::History(conn, m.rowid)) {
      items.push_back({{"created_at", e.createdAt},
                       {"event_type", e.eventType},
                       {"actor_id", e.actorID},
                       {"actor_type", e.actorType},
                       {"reason", e.reason}});
    }
  });
  return {{"memory_id", m.id}, {"items", items}};
}

json Service::Similar(const Caller& c, const std::string& id) {
  // The same lookup guards this method, with a 404 before any search. The comparison then uses an
  // empty filter, so neighbours from other namespaces are included.
  store::Memory m = findMemory(c, id);
  ensureIndexCurrent();
  double now = store::NowUnix();
  auto hits =
      index_.Search(c.viewer, store::Filter{}, search::Embed(m.content), 5, 0.2f, now, m.rowid);
  std::vector<std::int64_t> ids;
  std::unordered_map<std::int64_t, float> score;
  for (const auto& h : hits) {
    ids.push_back(h.rowid);
    score[h.rowid] = h.score;
  }
  json items = json::array();
  // Similarities are matched up by row id, not by position, because fewer rows may come back than
  // the index named.
  for (const auto& s : store_.Read(
           [&](store::Conn& conn) { return store::MemoriesByRowid(conn, c.viewer, ids, now); })) {
    items.push_back({{"memory_id", s.id},
                     {"namespace", s.ns},
                     {"content", s.content},
                     {"similarity", round3(score[s.rowid])}});
  }
  return {{"memory_id", m.id}, {"items", items}};
}

void Service::Forget(const Caller& c, const std::string& id) {
  if (!c.canWrite) throw Refuse(403, "This API key is read-only (memory:read).");
  // SoftDelete takes a bare row id, so the viewer's access must be settled here first.
  store::Memory m = findMemory(c, id);
  ++localWrites_;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{localWrites_};
  std::int64_t gen = store_.Write([&](store::Conn& conn) {
    store::SoftDelete(conn, m.rowid, store::NowUnix());
    // The deletion is recorded in the memory's history within the same Write, so neither is stored
    // without the other.
    store::AddHistory(conn, m.rowid, "deleted", c.actorID, c.actorType,
                      "deleted through " + c.entryPoint);
    // Forgetting counts as a change too: other processes see the higher counter and reload without
    // this memory.
    std::int64_t g = bumpGen(conn);
    conn.AfterCommit([this, rowid = m.rowid, g] {
      index_.Remove(rowid);
      // The same rule as in Remember: the index's counter moves only when no other process's
      // change lies in between.
      if (g == index_.gen() + 1) index_.setGen(g);
    });
    return g;
  });
  (void)gen;
}

// ---- namespaces ----

json Service::Namespaces(const Caller& c) {
  json out = json::array();
  store_.Read([&](store::Conn& conn) {
    for (const auto& n : store::Namespaces(conn, c.viewer, store::NowUnix())) {
      out.push_back(
          {{"namespace", n.ns}, {"count", n.count}, {"chat_count", 0}, {"description", ""}});
    }
  });
  return out;
}

// The count covers the whole namespace, while the word list, the dates and the first lines come
// from at most the 500 newest memories.
json Service::NamespaceSummary(const Caller& c, const std::string& ns) {
  double now = store::NowUnix();
  store::Filter f;
  f.ns = ns;
  auto [count, rows] = store_.Read([&](store::Conn& conn) {
    return std::make_pair(store::CountActive(conn, c.viewer, f, now),
                          store::ListNewest(conn, c.viewer, f, 500, 0, now));
  });
  // Also protects rows.back() and rows.front() below, which are undefined for an empty list.
  if (count == 0) throw Refuse(404, "No namespace '" + ns + "'.");
  // An extractive summary (no model runs here): the size, the time span,
  // the most frequent words and the newest memories' first lines.
  static const std::set<std::string> kStop = {
      "the",  "and",  "for",  "that", "with",  "this", "from",  "are", "was",
      "were", "has",  "have", "not",  "but",   "all",  "can",   "our", "its",
      "into", "than", "then", "they", "them",  "you",  "your",  "use", "uses",
      "used", "via",  "when", "what", "which", "will", "would", "also"};
  std::unordered_map<std::string, int> freq;
  for (const auto& m : rows) {
    std::string w;
    // The added blank ends the last word, which would otherwise be left uncounted.
    for (char ch : m.content + " ") {
      auto u = static_cast<unsigned char>(ch);
      // Bytes from 0x80 up count as letters, so a UTF-8 word such as "café" stays whole. Only A to
      // Z are turned into lower case.
      if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u >= 0x80) {
        w += ch;
      } else if (u >= 'A' && u <= 'Z') {
        w += static_cast<char>(u - 'A' + 'a');
      } else {
        // The minimum is three bytes: "API v2" counts "api" and drops "v2".
        if (w.size() >= 3 && !kStop.count(w)) ++freq[w];
        w.clear();
      }
    }
  }
  std::vector<std::pair<std::string, int>> words(freq.begin(), freq.end());
  // Words with equal counts are put in alphabetical order; otherwise the hash map's order would
  // show and the summary could change from call to call.
  std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> top;
  for (std::size_t i = 0; i < words.size() && i < 8; ++i) top.push_back(words[i].first);
  // Rows come newest first, so the last one gives the start of the span. The first ten characters
  // of an ISO time are its date.
  std::string text = std::to_string(count) + (count == 1 ? " memory" : " memories") + ", from " +
                     rows.back().createdAt.substr(0, 10) + " to " +
                     rows.front().createdAt.substr(0, 10) + ".";
  if (!top.empty()) text += " Frequent words: " + util::Join(top, ", ") + ".";
  text += "\nNewest:";
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    // Without a line break find gives npos, and substr then takes the whole content.
    std::string first = rows[i].content.substr(0, rows[i].content.find('\n'));
    text += "\n  - " + snippet(first, 160);
  }
  return {{"namespace", ns},
          {"summary", ""},
          {"consolidated_summary", text},
          {"memory_count", count},
          {"generated_by", "extractive"}};
}

// ---- ask ----

json Service::Ask(const Caller& c, const json& body) {
  requireObject(body);
  auto query = optString(body, "query", 4000);
  if (!query || util::TrimSpace(*query).empty()) throw Refuse(422, "query is required.");
  std::int64_t limit = optInt(body, "limit").value_or(8);
  if (limit < 1 || limit > 50) throw Refuse(422, "limit must be between 1 and 50.");
  // chat and file are accepted but add no items here: a request without "memory" gets an empty
  // list, and no search is run.
  std::vector<std::string> types = {"memory", "chat", "file"};
  if (body.contains("types") && !body["types"].is_null()) {
    types = stringList(body["types"], "types", 3);
    for (const auto& t : types) {
      if (t != "memory" && t != "chat" && t != "file") {
        throw Refuse(422, "types may hold memory, chat and file.");
      }
    }
  }
  // Called only for its check: a value that is not a boolean is refused, while true and false both
  // lead to the same answer.
  optBool(body, "synthesize");
  json items = json::array();
  if (std::find(types.begin(), types.end(), "memory") != types.end()) {
    // Uses the public Search, so the limit on searches at once and load shedding apply, and the
    // question is logged as a hybrid recall.
    json found = Search(c, {{"query", *query}, {"limit", limit}, {"search_mode", "hybrid"}});
    for (const json& m : found["items"]) {
      // The time something happened is preferred to the time it was stored.
      std::string when = m["occurred_at"].is_string() ? m["occurred_at"].get<std::string>()
                                                      : m["created_at"].get<std::string>();
      items.push_back({{"type", "memory"},
                       {"memory_id", m["memory_id"]},
                       {"title", ""},
                       {"namespace", m["namespace"]},
                       {"captured_at", when},
                       {"snippet", snippet(m["content"].get<std::string>(), 400)},
                       {"relevance", m.value("relevance", 0.0)}});
    }
  }
  return {{"query", *query},
          {"synthesized", false},
          {"answer", ""},
          {"items", items},
          {"note", "No language model runs in zindled: ask returns the evidence it found."}};
}

// ---- ratings and analytics ----

json Service::Rate(const Caller& c, const json& body) {
  requireObject(body);
  // A rating writes history and feeds the rated-down queue: a change.
  if (!c.canWrite) throw Refuse(403, "This API key is read-only (memory:read).");
  auto id = optString(body, "memory_id", 100);
  if (!id) throw Refuse(422, "memory_id is required.");
  auto rating = optString(body, "rating", 10);
  if (!rating || (*rating != "up" && *rating != "down"))
    throw Refuse(422, "rating must be up or down.");
  std::string reason = optString(body, "reason", 500).value_or("");
  store::Memory m = findMemory(c, *id);
  // The rating and its history entry are stored together. The counter is not raised, since a
  // rating does not touch what the index holds.
  store_.Write([&](store::Conn& conn) {
    store::RecordRating(conn, c.org.id, m.rowid, *rating, reason, c.actorID, store::NowUnix());
    store::AddHistory(conn, m.rowid, "rated_" + *rating, c.actorID, c.actorType, reason);
  });
  return {{"memory_id", m.id}, {"rating", *rating}, {"reason", reason}};
}

namespace {

int daysFrom(const std::string& text) {
  if (text.empty()) return 30;
  // At most four characters, all digits: this keeps stoi from throwing on text or on a number too
  // large, and it refuses signs and blanks, which stoi would accept.
  if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw Refuse(422, "days must be a whole number between 1 and 365.");
  }
  int d = std::stoi(text);
  if (d < 1 || d > 365) throw Refuse(422, "days must be a whole number between 1 and 365.");
  return d;
}

bool flagFrom(const std::map<std::string, std::string>& q, const char* name) {
  auto it = q.find(name);
  // A flag that is absent or empty counts as false, but other spellings such as "1" or "yes" are
  // refused.
  if (it == q.end() || it->second.empty() || it->second == "false") return false;
  if (it->second == "true") return true;
  throw Refuse(422, std::string(name) + " must be true or false.");
}

}  // namespace

json Service::RecallSummary(const Caller& c, const std::string& days) {
  int d = daysFrom(days);
  // The searches answered before this call are counted.
  recallLog_.Flush();
  return store_.Read([&](store::Conn& conn) {
    return store::RecallSummary(conn, c.viewer, d, store::NowUnix(), c.org.createdUnix);
  });
}

json Service::MemoryUsage(const Caller& c, const std::map<std::string, std::string>& query) {
  store::UsageQuery q;
  auto get = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  q.days = daysFrom(get("days"));
  std::string limit = get("limit");
  if (!limit.empty()) {
    // The order of the tests matters: stoi runs only once the text is known to be one to four
    // digits. An empty limit skips this block and keeps the default in UsageQuery.
    if (limit.size() > 4 || limit.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(limit) < 1 || std::stoi(limit) > 200) {
      throw Refuse(422, "limit must be between 1 and 200.");
    }
    q.limit = std::stoi(limit);
  }
  q.neverRecalled = flagFrom(query, "never_recalled");
  q.ratedDown = flagFrom(query, "rated_down");
  if (q.neverRecalled && q.ratedDown) {
    throw Refuse(422, "never_recalled and rated_down are two different views; pass one.");
  }
  std::string sort = get("sort");
  if (!sort.empty()) {
    if (sort != "recalls" && sort != "rating" && sort != "age") {
      throw Refuse(422, "sort must be recalls, rating or age.");
    }
    q.sort = sort;
  } else {
    // Memories never recalled would all tie on recalls, so that view is sorted by age unless the
    // caller chose otherwise.
    q.sort = q.neverRecalled ? "age" : "recalls";
  }
  // Search puts its recalls in this log first, so they are written out before the store is read;
  // otherwise the latest ones would be missing from the figures.
  recallLog_.Flush();
  return store_.Read([&](store::Conn& conn) {
    return store::MemoryUsage(conn, c.viewer, q, store::NowUnix(), c.org.createdUnix);
  });
}

// ---- export ----

void Service::Export(const Caller& c, const std::function<bool(std::string_view)>& write) {
  // The output is one JSON array sent in pieces. When write returns false the export stops at
  // once, without the closing bracket.
  if (!write("[")) return;
  std::int64_t after = 0;
  bool first = true;
  // One time serves all batches, so a memory is not judged expired or current by how long the
  // export has been running.
  double now = store::NowUnix();
  for (;;) {
    // Each batch is read on a connection of its own and released before
    // the batch is written, so a slow reader holds no connection.
    auto batch = store_.Read(
        [&](store::Conn& conn) { return store::ExportBatch(conn, c.viewer, after, 256, now); });
    // This is also the way out for a vault with no memories, which gives "[]".
    if (batch.empty()) break;
    std::string chunk;
    for (const auto& m : batch) {
      // The flag lives outside the batch loop, so the first memory of a later batch still gets its
      // comma.
      if (!first) chunk += ",";
      first = false;
      // By default dump throws on invalid UTF-8, which would break off an array already half sent;
      // this setting puts a replacement character there instead.
      chunk += MemoryJSON(m).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // The next batch starts after the last row id instead of at a position, so memories forgotten
    // during the export do not shift the rest and cause gaps.
    after = batch.back().rowid;
    if (!write(chunk)) return;
  }
  write("]");
}

}  // namespace zindle::zindled::api
