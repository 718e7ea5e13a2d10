// Memories: rows, their full-text index, history events, and the recall
// analytics recorded from searches and ratings. Every function runs on the
// connection it is given; writers call them inside `Store::Write`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zindled/store/store.h"

namespace zindle::zindled::store {

struct Memory {
  std::int64_t rowid = 0;
  std::string id;
  std::string orgID;
  std::string ownerID;
  std::optional<std::string> agentID;
  std::string ns;
  std::string contentType;
  std::string content;
  std::string contentHash;
  std::string tagsJSON = "[]";
  std::string metadataJSON = "{}";
  std::string visibility;
  std::optional<std::string> teamID;
  std::optional<std::string> sessionID;
  std::optional<std::string> occurredAt;
  std::string createdAt;
  double createdUnix = 0;
  std::optional<double> expiresUnix;
  std::int64_t version = 1;
  std::string sourceType;
  std::string embedding;  // packed floats, see search/embed.h
};

// Who reads: visibility decides what each reader may see.
struct Viewer {
  std::string orgID;
  std::string userID;
  std::optional<std::string> agentID;  // set when an agent's key reads
};

// Optional narrowing of a listing or a search.
struct Filter {
  std::optional<std::string> ns;
  std::optional<std::string> contentType;
  std::vector<std::string> tags;  // every one required
  bool excludeSynthetic = false;  // namespaces beginning "loadtest:" or "bench:"
};

// Stores the row, its full-text entry and its "created" history event.
std::int64_t InsertMemory(Conn& c, Memory& m, const std::string& actorID,
                          const std::string& actorType, const std::string& reason);
// An active memory of the organisation with this content hash.
std::optional<Memory> FindByHash(Conn& c, const Viewer& v, const std::string& hash, double now);
// An active memory by id that the viewer may read.
std::optional<Memory> GetMemory(Conn& c, const Viewer& v, const std::string& id, double now);
// Active memories by rowid, in the order given, with their stored vectors;
// rows the viewer may not read, deleted or expired ones are left out.
std::vector<Memory> MemoriesByRowid(Conn& c, const Viewer& v, const std::vector<std::int64_t>& rows,
                                    double now);
void SoftDelete(Conn& c, std::int64_t rowid, double now);
void AddHistory(Conn& c, std::int64_t rowid, const std::string& event, const std::string& actorID,
                const std::string& actorType, const std::string& reason);

struct HistoryEvent {
  std::string createdAt;
  std::string eventType;
  std::string actorID;
  std::string actorType;
  std::string reason;
};
std::vector<HistoryEvent> History(Conn& c, std::int64_t rowid);

struct NamespaceCount {
  std::string ns;
  std::int64_t count = 0;
};
// Active memories per namespace that the viewer may read, largest first.
std::vector<NamespaceCount> Namespaces(Conn& c, const Viewer& v, double now);

// Whether the viewer has an active memory in the namespace (an index lookup).
bool NamespaceExists(Conn& c, const Viewer& v, const std::string& ns, double now);

// Full-text matches ranked by bm25 (best first): rowid and rank value.
// With `newest` > 0 only that many of the newest matches are ranked, which
// bounds the cost of a word found in most memories. When `total` is given
// and the search looked at every match (fewer than a page's worth), it gets
// the number of matches the viewer may read; otherwise -1. When `rows` is
// given it gets the memories of the answer, in its order, with their stored
// vectors (read by the same look-up that checks them).
std::vector<std::pair<std::int64_t, double>> FtsSearch(Conn& c, const Viewer& v,
                                                       const std::string& match, const Filter& f,
                                                       int limit, int offset, double now,
                                                       std::int64_t newest = 0,
                                                       std::int64_t* total = nullptr,
                                                       std::vector<Memory>* rows = nullptr);
// The number of memories the full-text index matches, counted up to `cap`,
// whoever may read them.
std::int64_t FtsMatches(Conn& c, const std::string& match, std::int64_t cap);
// The number of matches, counted up to `cap` (a larger answer is `cap`).
std::int64_t FtsCount(Conn& c, const Viewer& v, const std::string& match, const Filter& f,
                      std::int64_t cap, double now);
// Newest first, with the number of all matching rows.
std::vector<Memory> ListNewest(Conn& c, const Viewer& v, const Filter& f, int limit, int offset,
                               double now);
std::int64_t CountActive(Conn& c, const Viewer& v, const Filter& f, double now);
// Whether the viewer has any active memory the filter lets through (stops at
// the first one, where counting would visit every row).
bool AnyActive(Conn& c, const Viewer& v, const Filter& f, double now);
// Up to `n` active memories of the organisation after `afterRowid`, in rowid
// order, whatever their namespace (for the export, batch by batch).
std::vector<Memory> ExportBatch(Conn& c, const Viewer& v, std::int64_t afterRowid, int n,
                                double now);
// Every stored memory that is not deleted (expired ones too: their expiry is
// checked at search time), for building the in-memory vector index.
void ForEachIndexable(Conn& c, const std::function<void(const Memory&)>& fn);

// ---- analytics ------------------------------------------------------------

struct RecallRecord {
  std::string orgID;
  std::string mode;
  std::string ns;
  std::string entryPoint;
  bool matched = false;
  std::int64_t tokens = 0;
  std::vector<std::int64_t> rowids;
};
void RecordRecall(Conn& c, const RecallRecord& r, double now);
void RecordRating(Conn& c, const std::string& orgID, std::int64_t rowid, const std::string& rating,
                  const std::string& reason, const std::string& actorID, double now);

// The recall summary of the last `days` days (the answer of
// /api/v1/analytics/recall/summary). `since` is when recording began.
nlohmann::json RecallSummary(Conn& c, const Viewer& v, int days, double now, double since);

struct UsageQuery {
  int days = 30;
  int limit = 20;
  bool neverRecalled = false;
  bool ratedDown = false;
  std::string sort = "recalls";  // recalls, rating, age
};
// The per-memory usage view (the answer of /api/v1/analytics/recall/memories).
nlohmann::json MemoryUsage(Conn& c, const Viewer& v, const UsageQuery& q, double now, double since);

}  // namespace zindle::zindled::store
