/*
 * Stores memories in SQLite and answers the queries over them: look-ups, full-text search,
 * listings, export and recall statistics. Reads of memory rows for a viewer build the SQL text and
 * its argument list side by side: activeVisible adds the access conditions, filtered may narrow
 * them, and memoryFrom turns each row into a Memory. Placeholders are positional, so text and
 * arguments must grow in the same order. A memory's rowid ties together its row, full-text entry,
 * history events, recall items and ratings. RecordRecall and RecordRating append the rows that
 * RecallSummary and MemoryUsage later aggregate.
 */
#include "zindled/store/memories.h"

#include <sstream>

namespace zindle::zindled::store {

namespace {

using Value = Stmt::Value;

// The order is a contract with memoryFrom, which reads these twenty columns by position, 0 to 19.
// Queries that also need the vector append m.embedding, which therefore lands at column 20; adding
// a column here means changing memoryFrom and every Blob(20). The "m." prefix obliges each query
// to alias the table as m.
constexpr const char* kColumns =
    "m.rowid, m.id, m.org_id, m.owner_id, m.agent_id, m.namespace, m.content_type, m.content, "
    "m.content_hash, m.tags, m.metadata, m.visibility, m.team_id, m.session_id, m.occurred_at, "
    "m.created_at, m.created_unix, m.expires_unix, m.version, m.source_type";

// The statement must stand on a row selected with kColumns. The embedding is not read here and
// stays empty, so callers that select it fill it in themselves.
Memory memoryFrom(Stmt& s) {
  Memory m;
  m.rowid = s.Int(0);
  m.id = s.Text(1);
  m.orgID = s.Text(2);
  m.ownerID = s.Text(3);
  m.agentID = s.OptText(4);
  m.ns = s.Text(5);
  m.contentType = s.Text(6);
  m.content = s.Text(7);
  m.contentHash = s.Text(8);
  m.tagsJSON = s.Text(9);
  m.metadataJSON = s.Text(10);
  m.visibility = s.Text(11);
  m.teamID = s.OptText(12);
  m.sessionID = s.OptText(13);
  m.occurredAt = s.OptText(14);
  m.createdAt = s.Text(15);
  m.createdUnix = s.Real(16);
  m.expiresUnix = s.OptReal(17);
  m.version = s.Int(18);
  m.sourceType = s.Text(19);
  return m;
}

// The conditions every read applies: the viewer's organisation, not
// deleted, not expired, and visible to the viewer. A user sees shared
// memories and their own; an agent's key does not see another agent's
// agent-private memories.
void activeVisible(const Viewer& v, double now, std::string& where, std::vector<Value>& args) {
  where +=
      " m.org_id = ? AND m.deleted_unix IS NULL AND (m.expires_unix IS NULL OR m.expires_unix > ?)"
      " AND (m.visibility IN ('org-public', 'team') OR (m.owner_id = ? AND"
      " (m.visibility <> 'agent-private' OR ? IS NULL OR m.agent_id = ?)))";
  // Pushed in the order of the question marks above: organisation, time, owner, then the agent
  // twice. Callers add their own arguments before or after this block, according to where their
  // placeholders stand in the text.
  args.emplace_back(v.orgID);
  args.emplace_back(now);
  args.emplace_back(v.userID);
  // Without an agent the bound value is NULL, so "? IS NULL" holds and the owner sees all their
  // own agent-private memories. With agent "a1", such a memory passes only when its agent_id is
  // "a1"; one whose agent_id is NULL fails the comparison and stays hidden.
  Value agent = v.agentID ? Value(*v.agentID) : Value(std::nullopt);
  args.push_back(agent);
  args.push_back(agent);
}

// Each condition starts with " AND", so this must follow at least one condition already in the
// text; callers run activeVisible first. An empty filter adds nothing.
void filtered(const Filter& f, std::string& where, std::vector<Value>& args) {
  // A namespace asked for by name wins over excludeSynthetic: a filter on "bench:x" still returns
  // its rows even with the flag set.
  if (f.ns) {
    where += " AND m.namespace = ?";
    args.emplace_back(*f.ns);
  } else if (f.excludeSynthetic) {
    where += " AND m.namespace NOT LIKE 'loadtest:%' AND m.namespace NOT LIKE 'bench:%'";
  }
  if (f.contentType) {
    where += " AND m.content_type = ?";
    args.emplace_back(*f.contentType);
  }
  // One EXISTS per tag, joined by AND, so a memory must carry all of them. With tags "a" and "b",
  // a memory tagged only "a" is dropped. The comparison is with whole array elements, not
  // substrings.
  for (const std::string& tag : f.tags) {
    where += " AND EXISTS (SELECT 1 FROM json_each(m.tags) WHERE json_each.value = ?)";
    args.emplace_back(tag);
  }
}

}  // namespace

// Writes the row and its history event at once and defers the full-text entry to the commit. The
// memory passed in is changed: its rowid is set to the new row's.
std::int64_t InsertMemory(Conn& c, Memory& m, const std::string& actorID,
                          const std::string& actorType, const std::string& reason) {
  Stmt& s = c.Prepare(
      "INSERT INTO memories(id, org_id, owner_id, agent_id, namespace, content_type, content, "
      "content_hash, tags, metadata, visibility, team_id, session_id, occurred_at, created_at, "
      "created_unix, expires_unix, version, source_type, embedding) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The values follow the column list above one for one, with the embedding bound as a blob in
  // last place. The deleted_unix column is not among them; activeVisible relies on it being NULL
  // for a live memory.
  s.Bind(m.id, m.orgID, m.ownerID, m.agentID, m.ns, m.contentType, m.content, m.contentHash,
         m.tagsJSON, m.metadataJSON, m.visibility, m.teamID, m.sessionID, m.occurredAt, m.createdAt,
         m.createdUnix, m.expiresUnix, m.version, m.sourceType, Stmt::BlobArg{m.embedding})
      .Run();
  // Must be read before AddHistory, whose own insert would replace the connection's last rowid
  // with that of the history row.
  m.rowid = c.db().LastInsertRowid();
  AddHistory(c, m.rowid, "created", actorID, actorType, reason);
  // The full-text entry is written last in the transaction: FTS5 writes
  // what it holds in memory as a new segment at every savepoint after it
  // (and SQLite opens one for most statements), so an entry added early
  // would cost a segment per memory instead of one per commit.
  c.AtCommit([rowid = m.rowid, content = m.content](Conn& conn) {
    // The entry takes the memory's rowid, which is how FtsSearch and FtsCount get from a match
    // back to its row. Rowid and content are captured by value because the callback runs after
    // this function has returned.
    conn.Prepare("INSERT INTO memories_fts(rowid, content) VALUES(?, ?)")
        .Bind(rowid, content)
        .Run();
  });
  return m.rowid;
}

// Looks only among memories the viewer may read, so equal content held in someone else's private
// memory is not reported.
std::optional<Memory> FindByHash(Conn& c, const Viewer& v, const std::string& hash, double now) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM memories m WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  // Several memories can share a hash; the lowest rowid makes the answer the same each time.
  sql += " AND m.content_hash = ? ORDER BY m.rowid LIMIT 1";
  args.emplace_back(hash);
  Stmt& s = c.Prepare(sql);
  if (!s.BindAll(args).Step()) return std::nullopt;
  return memoryFrom(s);
}

// An unknown id and a memory that is deleted, expired or hidden from the viewer all give nullopt,
// so the caller cannot tell these cases apart.
std::optional<Memory> GetMemory(Conn& c, const Viewer& v, const std::string& id, double now) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM memories m WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  sql += " AND m.id = ?";
  args.emplace_back(id);
  Stmt& s = c.Prepare(sql);
  if (!s.BindAll(args).Step()) return std::nullopt;
  return memoryFrom(s);
}

// Runs one prepared look-up per rowid, which keeps the caller's order and repeats duplicates. Rows
// that fail the conditions leave no gap, so the result can be shorter than the input and positions
// need not correspond.
std::vector<Memory> MemoriesByRowid(Conn& c, const Viewer& v, const std::vector<std::int64_t>& rows,
                                    double now) {
  std::string sql = std::string("SELECT ") + kColumns + ", m.embedding FROM memories m WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  sql += " AND m.rowid = ?";
  // Holds the place of the rowid. It has to remain the last argument, because the loop overwrites
  // args.back() for each row.
  args.emplace_back(std::int64_t{0});
  Stmt& s = c.Prepare(sql);
  std::vector<Memory> out;
  out.reserve(rows.size());
  for (std::int64_t row : rows) {
    args.back() = row;
    if (s.BindAll(args).Step()) {
      out.push_back(memoryFrom(s));
      out.back().embedding = std::string(s.Blob(20));
    }
  }
  return out;
}

// The row stays, marked with the deletion time, so history and ratings that refer to its rowid
// still resolve; the full-text entry is removed outright. No history event is written here, so a
// caller that wants one adds it with AddHistory.
void SoftDelete(Conn& c, std::int64_t rowid, double now) {
  c.Prepare("UPDATE memories SET deleted_unix = ? WHERE rowid = ?").Bind(now, rowid).Run();
  c.Prepare("DELETE FROM memories_fts WHERE rowid = ?").Bind(rowid).Run();
}

void AddHistory(Conn& c, std::int64_t rowid, const std::string& event, const std::string& actorID,
                const std::string& actorType, const std::string& reason) {
  // The event is stamped with the clock at the time of the call, not with a time handed in by the
  // caller as in SoftDelete or RecordRecall.
  c.Prepare(
       "INSERT INTO history(memory_rowid, event_type, actor_id, actor_type, reason, created_at) "
       "VALUES(?, ?, ?, ?, ?, ?)")
      .Bind(rowid, event, actorID, actorType, reason, IsoTime(NowUnix()))
      .Run();
}

// Takes no viewer and applies no visibility condition; it returns the events of whichever rowid it
// is given, in id order.
std::vector<HistoryEvent> History(Conn& c, std::int64_t rowid) {
  Stmt& s = c.Prepare(
      "SELECT created_at, event_type, actor_id, actor_type, reason FROM history "
      "WHERE memory_rowid = ? ORDER BY id");
  s.Bind(rowid);
  std::vector<HistoryEvent> out;
  while (s.Step()) out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)});
  return out;
}

// The conditions apply before grouping, so the counts cover only what this viewer may read, and a
// namespace with nothing readable does not appear. Equal counts are ordered by name.
std::vector<NamespaceCount> Namespaces(Conn& c, const Viewer& v, double now) {
  std::string sql = "SELECT m.namespace, COUNT(*) FROM memories m WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  sql += " GROUP BY m.namespace ORDER BY COUNT(*) DESC, m.namespace";
  Stmt& s = c.Prepare(sql);
  s.BindAll(args);
  std::vector<NamespaceCount> out;
  while (s.Step()) out.push_back({s.Text(0), s.Int(1)});
  return out;
}

bool NamespaceExists(Conn& c, const Viewer& v, const std::string& ns, double now) {
  std::string sql = "SELECT 1 FROM memories m WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  sql += " AND m.namespace = ? LIMIT 1";
  args.emplace_back(ns);
  return c.Prepare(sql).BindAll(args).Step();
}

std::vector<std::pair<std::int64_t, double>> FtsSearch(Conn& c, const Viewer& v,
                                                       const std::string& match, const Filter& f,
                                                       int limit, int offset, double now,
                                                       std::int64_t newest, std::int64_t* total,
                                                       std::vector<Memory>* rows) {
  // The best matches are ranked from the full-text index alone (its
  // ranking needs no row of the memories table), then checked one by one,
  // best first, against the viewer and the filters until enough have
  // passed, so only about as many rows are read as are answered. bm25()
  // under an outer ORDER BY … LIMIT keeps only the best rows while ranking;
  // FTS5's own "ORDER BY rank" sorts every match and costs twice as much
  // for a common word. When the checks drop too many, the window grows; it
  // never needs to reach far for a vault of one owner.
  std::string ranked = newest > 0
                           ? "(SELECT rowid, bm25(memories_fts) AS rank FROM memories_fts WHERE "
                             "memories_fts MATCH ? ORDER BY rowid DESC LIMIT ?)"
                           : "(SELECT rowid, bm25(memories_fts) AS rank FROM memories_fts WHERE "
                             "memories_fts MATCH ?)";
  // SQLite's bm25() gives better matches smaller values, so ascending order puts the best first;
  // equal ranks go to the newer rowid. The parameters are the match, then `newest` if used, then
  // the window.
  Stmt& s = c.Prepare("SELECT rowid, rank FROM " + ranked + " ORDER BY rank, rowid DESC LIMIT ?");
  std::vector<Value> args;
  args.emplace_back(match);
  if (newest > 0) args.emplace_back(newest);
  args.emplace_back(std::int64_t{0});  // the window, set below
  // The check reads the whole row when the caller wants it, so an answered
  // memory is looked up once. Its conditions are bound once; only the row
  // changes from one look-up to the next.
  std::string check = rows != nullptr ? std::string("SELECT ") + kColumns +
                                            ", m.embedding FROM memories m WHERE m.rowid = ? AND"
                                      : "SELECT 1 FROM memories m WHERE m.rowid = ? AND";
  // The rowid's placeholder comes first in the check, ahead of those added by activeVisible and
  // filtered. That fixed first position is what Rebind(1, row) depends on in the loop.
  std::vector<Value> checkArgs;
  checkArgs.emplace_back(std::int64_t{0});  // the row, set below
  activeVisible(v, now, check, checkArgs);
  filtered(f, check, checkArgs);
  Stmt& passes = c.Prepare(check);
  passes.BindAll(checkArgs);
  // The rows before the offset must be found too, since which ones they are depends on the checks.
  // A limit of 10 with an offset of 20 wants 30 passing matches, and the first window is 130.
  auto want = static_cast<std::size_t>(limit + offset);
  std::int64_t window = static_cast<std::int64_t>(want) + 100;
  std::vector<std::pair<std::int64_t, double>> out;
  for (;;) {
    args.back() = window;
    s.BindAll(args);
    // Each round ranks again from the best match, so results of the previous, smaller window are
    // dropped; keeping them would list the same memories twice.
    out.clear();
    if (rows != nullptr) rows->clear();
    std::int64_t seen = 0;
    // The size is tested before stepping, so no further match is fetched once enough have passed.
    // `seen` counts every match looked at, including those the check rejects.
    while (out.size() < want && s.Step()) {
      ++seen;
      std::int64_t row = s.Int(0);
      if (passes.Rebind(1, row).Step()) {
        out.emplace_back(row, s.Real(1));
        // Only the answer's page is kept: the rows before the offset are
        // counted, not read.
        if (rows != nullptr && out.size() > static_cast<std::size_t>(offset)) {
          // The pair has already been added to `out`, so with an offset of 20 the first memory
          // kept is the one that brings the size to 21.
          rows->push_back(memoryFrom(passes));
          rows->back().embedding = std::string(passes.Blob(20));
        }
      }
    }
    // With 30 wanted and a window of 130, a word with 40 matches of which 12 pass ends with `seen`
    // at 40, so the total is 12. If 30 pass, matches may remain unexamined and the total is -1. It
    // is also -1 whenever `newest` limits the ranking.
    s.Reset();
    // Every match was looked at (the window was not filled) and all that
    // passed were kept: their number is the count.
    if (total != nullptr) {
      *total = out.size() < want && seen < window && newest == 0
                   ? static_cast<std::int64_t>(out.size())
                   : -1;
    }
    // Enough, or every match ranked was looked at.
    if (out.size() >= want || seen < window || (newest > 0 && window >= newest)) break;
    // From 130 the window goes to 520 and then 2080. With `newest` at 500 the round of 520 is the
    // last, since the inner query cannot supply more than 500 rows.
    window *= 4;
  }
  passes.Reset();
  // The offset lies at or past the last passing match, so the page is empty; `rows` is empty as
  // well, because nothing got beyond the offset.
  if (static_cast<std::size_t>(offset) >= out.size()) return {};
  // Removes the rows before the page, after which `out` and `rows` line up index by index.
  out.erase(out.begin(), out.begin() + offset);
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// The inner LIMIT stops the scan at the cap, so a very common word costs no more than `cap`
// matches. No viewer or filter is applied, which makes this cheaper than FtsCount but not a count
// of what someone may read.
std::int64_t FtsMatches(Conn& c, const std::string& match, std::int64_t cap) {
  Stmt& n = c.Prepare(
      "SELECT COUNT(*) FROM (SELECT 1 FROM memories_fts WHERE memories_fts MATCH ? LIMIT ?)");
  // An aggregate without GROUP BY yields exactly one row even when nothing matches, so the result
  // of Step needs no test.
  n.Bind(match, cap).Step();
  std::int64_t total = n.Int(0);
  n.Reset();
  return total;
}

// CROSS JOIN makes SQLite keep the written order: it walks the full-text matches and looks up each
// memory by rowid, instead of scanning memories first. Only matches that pass the viewer's
// conditions and the filter count towards the cap.
std::int64_t FtsCount(Conn& c, const Viewer& v, const std::string& match, const Filter& f,
                      std::int64_t cap, double now) {
  std::string sql =
      "SELECT COUNT(*) FROM (SELECT 1 FROM memories_fts CROSS JOIN memories m "
      "ON m.rowid = memories_fts.rowid WHERE memories_fts MATCH ? AND";
  std::vector<Value> args;
  args.emplace_back(match);
  activeVisible(v, now, sql, args);
  filtered(f, sql, args);
  sql += " LIMIT ?)";
  // Bound last because the LIMIT follows the placeholders of both condition builders.
  args.emplace_back(cap);
  Stmt& s = c.Prepare(sql);
  s.BindAll(args).Step();
  return s.Int(0);
}

// Rows created at the same time are ordered by rowid, so consecutive pages neither repeat nor skip
// them while the data is unchanged. Embeddings are not loaded.
std::vector<Memory> ListNewest(Conn& c, const Viewer& v, const Filter& f, int limit, int offset,
                               double now) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM memories m WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  filtered(f, sql, args);
  sql += " ORDER BY m.created_unix DESC, m.rowid DESC LIMIT ? OFFSET ?";
  args.emplace_back(static_cast<std::int64_t>(limit));
  args.emplace_back(static_cast<std::int64_t>(offset));
  Stmt& s = c.Prepare(sql);
  s.BindAll(args);
  std::vector<Memory> out;
  while (s.Step()) out.push_back(memoryFrom(s));
  return out;
}

// Uses the same conditions as ListNewest, so with equal arguments it gives the number of rows that
// listing pages through.
std::int64_t CountActive(Conn& c, const Viewer& v, const Filter& f, double now) {
  std::string sql = "SELECT COUNT(*) FROM memories m WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  filtered(f, sql, args);
  Stmt& s = c.Prepare(sql);
  s.BindAll(args).Step();
  return s.Int(0);
}

// The answer is simply whether a first row exists; nothing is read from it.
bool AnyActive(Conn& c, const Viewer& v, const Filter& f, double now) {
  std::string sql = "SELECT 1 FROM memories m WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  filtered(f, sql, args);
  sql += " LIMIT 1";
  return c.Prepare(sql).BindAll(args).Step();
}

// The batch walks the primary key from `afterRowid` (NOT INDEXED keeps the
// planner off the organisation index, which would visit and sort every row
// of the organisation for each batch).
std::vector<Memory> ExportBatch(Conn& c, const Viewer& v, std::int64_t afterRowid, int n,
                                double now) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM memories m NOT INDEXED WHERE";
  std::vector<Value> args;
  activeVisible(v, now, sql, args);
  // The caller continues by passing the last rowid it received, and an empty batch means the end.
  // Unlike an OFFSET, this does not shift when earlier rows are deleted between batches.
  sql += " AND m.rowid > ? ORDER BY m.rowid LIMIT ?";
  args.emplace_back(afterRowid);
  args.emplace_back(static_cast<std::int64_t>(n));
  Stmt& s = c.Prepare(sql);
  s.BindAll(args);
  std::vector<Memory> out;
  while (s.Step()) out.push_back(memoryFrom(s));
  return out;
}

// Crosses all organisations and applies no viewer. The Memory handed to the callback is a local of
// the loop, so the callback must copy whatever it keeps. The query is still open while the
// callback runs.
void ForEachIndexable(Conn& c, const std::function<void(const Memory&)>& fn) {
  Stmt& s =
      c.Prepare(std::string("SELECT ") + kColumns +
                ", m.embedding FROM memories m WHERE m.deleted_unix IS NULL ORDER BY m.rowid");
  s.Bind();
  while (s.Step()) {
    Memory m = memoryFrom(s);
    m.embedding = std::string(s.Blob(20));
    fn(m);
  }
}

// Writes one recalls row and one recall_items row per memory returned. A search that found nothing
// is recorded too, with results 0, which is what RecallSummary counts as an empty recall.
void RecordRecall(Conn& c, const RecallRecord& r, double now) {
  c.Prepare(
       "INSERT INTO recalls(org_id, at_unix, mode, namespace, entry_point, results, matched, "
       "tokens) VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
      .Bind(r.orgID, now, r.mode, r.ns, r.entryPoint, static_cast<std::int64_t>(r.rowids.size()),
            r.matched ? 1 : 0, r.tokens)
      .Run();
  // Read before the items are inserted, since each of those inserts changes the last rowid.
  std::int64_t id = c.db().LastInsertRowid();
  Stmt& item =
      c.Prepare("INSERT INTO recall_items(recall_id, memory_rowid, at_unix) VALUES(?, ?, ?)");
  // The time is repeated on each item so that MemoryUsage can apply its window without joining
  // recalls.
  for (std::int64_t row : r.rowids) item.Bind(id, row, now).Run();
}

// Each rating is a new row and earlier ones stay. MemoryUsage takes the one with the highest id as
// the current rating and counts all the 'up' and 'down' rows.
void RecordRating(Conn& c, const std::string& orgID, std::int64_t rowid, const std::string& rating,
                  const std::string& reason, const std::string& actorID, double now) {
  c.Prepare(
       "INSERT INTO ratings(org_id, memory_rowid, rating, reason, actor_id, at_unix) "
       "VALUES(?, ?, ?, ?, ?, ?)")
      .Bind(orgID, rowid, rating, reason, actorID, now)
      .Run();
}

}  // namespace zindle::zindled::store

namespace zindle::zindled::store {

namespace {

// A short one-line preview of a memory's content.
std::string preview(const std::string& content) {
  std::string out;
  // A run of whitespace is only remembered here and written as one space when the next visible
  // character arrives. Leading and trailing blanks therefore vanish: "  a \n b " becomes "a b".
  bool space = false;
  for (char ch : content) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
    // The limit is in bytes, not characters. A pending space and the next byte can be added
    // together, so the text may reach 81 bytes.
    if (out.size() >= 80) break;
  }
  // Never cut inside a UTF-8 sequence.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

}  // namespace

// The figures cover the viewer's whole organisation; the user and agent are not consulted.
nlohmann::json RecallSummary(Conn& c, const Viewer& v, int days, double now, double since) {
  // A window of 7 days starts 604800 seconds before `now`, whatever the calendar day.
  double from = now - days * 86400.0;
  nlohmann::json out = {{"window_days", days}, {"first_recorded_at", IsoTime(since)}};
  // SQLite comparisons yield 0 or 1, so summing them counts the rows where they hold. SUM over no
  // rows is NULL, hence the COALESCE to 0. A flat recall is one that returned results but was not
  // marked as matched.
  Stmt& totals = c.Prepare(
      "SELECT COUNT(*), COALESCE(SUM(results = 0), 0), COALESCE(SUM(matched), 0), "
      "COALESCE(SUM(results > 0 AND matched = 0), 0), COALESCE(SUM(tokens), 0) "
      "FROM recalls WHERE org_id = ? AND at_unix >= ?");
  totals.Bind(v.orgID, from).Step();
  std::int64_t recalls = totals.Int(0);
  out["recalls"] = recalls;
  out["empty_recalls"] = totals.Int(1);
  out["matched_recalls"] = totals.Int(2);
  out["flat_recalls"] = totals.Int(3);
  out["tokens_injected"] = totals.Int(4);
  // With no recalls there is no mean, so the answer is a JSON null rather than a division by zero.
  out["mean_tokens_per_recall"] =
      recalls > 0
          ? nlohmann::json(static_cast<double>(totals.Int(4)) / static_cast<double>(recalls))
          : nlohmann::json(nullptr);
  // The join supplies the organisation, which RecordRecall stores on the recall and not on its
  // items. A memory returned by several recalls counts once.
  Stmt& distinct = c.Prepare(
      "SELECT COUNT(DISTINCT i.memory_rowid) FROM recall_items i JOIN recalls r "
      "ON r.id = i.recall_id WHERE r.org_id = ? AND r.at_unix >= ?");
  distinct.Bind(v.orgID, from).Step();
  out["distinct_memories_recalled"] = distinct.Int(0);
  Stmt& byNs = c.Prepare(
      "SELECT namespace, COUNT(*), SUM(tokens) FROM recalls WHERE org_id = ? AND at_unix >= ? "
      "GROUP BY namespace ORDER BY COUNT(*) DESC, namespace");
  byNs.Bind(v.orgID, from);
  out["by_namespace"] = nlohmann::json::array();
  while (byNs.Step()) {
    out["by_namespace"].push_back(
        {{"namespace", byNs.Text(0)}, {"recalls", byNs.Int(1)}, {"tokens_injected", byNs.Int(2)}});
  }
  Stmt& byEntry = c.Prepare(
      "SELECT entry_point, COUNT(*) FROM recalls WHERE org_id = ? AND at_unix >= ? "
      "GROUP BY entry_point ORDER BY COUNT(*) DESC, entry_point");
  byEntry.Bind(v.orgID, from);
  out["by_entry_point"] = nlohmann::json::array();
  while (byEntry.Step()) {
    out["by_entry_point"].push_back(
        {{"entry_point", byEntry.Text(0)}, {"recalls", byEntry.Int(1)}});
  }
  return out;
}

// Builds one query prefix and runs it twice: once for totals over all visible memories, once for
// the requested rows. Recalls are limited to the window, while ratings count from any time.
nlohmann::json MemoryUsage(Conn& c, const Viewer& v, const UsageQuery& q, double now,
                           double since) {
  double from = now - q.days * 86400.0;
  // One row per active, visible memory with its recall and rating figures;
  // the views below select from it.
  std::string base =
      "WITH usage AS (SELECT m.id AS id, m.namespace AS ns, m.content AS content, "
      "m.created_unix AS created, "
      "(SELECT COUNT(*) FROM recall_items i WHERE i.memory_rowid = m.rowid AND i.at_unix >= ?) "
      "AS recalls, "
      "(SELECT MAX(i.at_unix) FROM recall_items i WHERE i.memory_rowid = m.rowid AND "
      "i.at_unix >= ?) AS last_recalled, "
      "(SELECT COUNT(*) FROM ratings r WHERE r.memory_rowid = m.rowid AND r.rating = 'up') AS up, "
      "(SELECT COUNT(*) FROM ratings r WHERE r.memory_rowid = m.rowid AND r.rating = 'down') "
      "AS down, "
      "(SELECT r.rating FROM ratings r WHERE r.memory_rowid = m.rowid ORDER BY r.id DESC LIMIT 1) "
      "AS latest, "
      "(SELECT r.reason FROM ratings r WHERE r.memory_rowid = m.rowid ORDER BY r.id DESC LIMIT 1) "
      "AS latest_reason, "
      "(SELECT MAX(r.id) FROM ratings r WHERE r.memory_rowid = m.rowid) AS latest_id "
      "FROM memories m WHERE";
  // The window start is bound twice because two subqueries use it, and both stand in the text
  // before the conditions that activeVisible adds.
  std::vector<Stmt::Value> args;
  args.emplace_back(from);
  args.emplace_back(from);
  activeVisible(v, now, base, args);
  base += ") ";

  // The window is fully covered only if recording began at or before its start. Otherwise a memory
  // may show no recalls merely because earlier ones were never recorded.
  nlohmann::json out = {{"window_days", q.days},
                        {"first_recorded_at", IsoTime(since)},
                        {"covers_full_window", since <= from}};
  // These totals ignore the view, sort and limit, so they stay the same whichever rows are asked
  // for. An unrated memory has a NULL `latest`, which SUM skips.
  Stmt& counts =
      c.Prepare(base +
                "SELECT COUNT(*), COALESCE(SUM(recalls = 0), 0), "
                "COALESCE(SUM(latest = 'down'), 0), COALESCE(SUM(latest IS NOT NULL), 0) "
                "FROM usage");
  counts.BindAll(args).Step();
  out["total_memories"] = counts.Int(0);
  out["never_recalled"] = counts.Int(1);
  out["rated_down_total"] = counts.Int(2);
  out["rated_total"] = counts.Int(3);

  // Both fragments are assembled from fixed literals; q.sort is only compared and its text never
  // enters the SQL. An unknown sort falls back to ordering by recalls.
  std::string where;
  std::string order;
  // Takes precedence over neverRecalled and sort, and puts the most recently rated memory first.
  if (q.ratedDown) {
    where = "latest = 'down'";
    order = "latest_id DESC";
  } else {
    where = q.neverRecalled ? "recalls = 0" : "recalls > 0";
    if (q.sort == "rating") {
      where += " AND latest IS NOT NULL";
      // Orders by net score: 5 up and 3 down ties with 2 up and none down at 2, and the one with
      // more up votes goes first. Remaining ties go to the older memory.
      order = "(up - down) DESC, up DESC, created";
    } else if (q.sort == "age") {
      order = "created, id";
    } else {
      order = "recalls DESC, last_recalled DESC, id";
    }
  }
  // The prefix needs the same arguments as for the totals, followed by the limit at the end of the
  // text.
  std::vector<Stmt::Value> rowArgs = args;
  rowArgs.emplace_back(static_cast<std::int64_t>(q.limit));
  Stmt& rows = c.Prepare(base +
                         "SELECT id, ns, recalls, last_recalled, created, up, down, content, "
                         "latest_reason FROM usage WHERE " +
                         where + " ORDER BY " + order + " LIMIT ?");
  rows.BindAll(rowArgs);
  out["rows"] = nlohmann::json::array();
  while (rows.Step()) {
    // A memory without recalls in the window or without ratings has NULLs here, which become empty
    // strings. The age is cut to whole days, so 36 hours gives 1.
    nlohmann::json row = {
        {"memory_id", rows.Text(0)},
        {"namespace", rows.Text(1)},
        {"recalls", rows.Int(2)},
        {"last_recalled_at", rows.IsNull(3) ? "" : IsoTime(rows.Real(3))},
        {"age_days", static_cast<std::int64_t>((now - rows.Real(4)) / 86400.0)},
        {"up_ratings", rows.Int(5)},
        {"down_ratings", rows.Int(6)},
        {"preview", preview(rows.Text(7))},
        {"last_rating_reason", rows.IsNull(8) ? "" : rows.Text(8)},
    };
    out["rows"].push_back(std::move(row));
  }
  return out;
}

}  // namespace zindle::zindled::store
