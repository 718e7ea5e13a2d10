#include "zindled/store/store.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "platform/clock.h"
#include "platform/random.h"

namespace zindle::zindled::store {

namespace {

// The whole schema. Statements are idempotent, so opening an existing file
// leaves it as it is.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
  created_at TEXT NOT NULL, telemetry_opt_in INTEGER);
CREATE TABLE IF NOT EXISTS orgs(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, org_type TEXT NOT NULL,
  home_cell TEXT NOT NULL, created_unix REAL NOT NULL);
CREATE TABLE IF NOT EXISTS memberships(
  org_id TEXT NOT NULL REFERENCES orgs(id), user_id TEXT NOT NULL REFERENCES users(id),
  role TEXT NOT NULL, PRIMARY KEY(org_id, user_id));
CREATE TABLE IF NOT EXISTS agents(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, user_id TEXT NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL, kind TEXT NOT NULL, client_slug TEXT NOT NULL,
  status TEXT NOT NULL, scopes TEXT NOT NULL, key_hash TEXT UNIQUE,
  created_at TEXT NOT NULL, last_active_at TEXT);
CREATE INDEX IF NOT EXISTS agents_user ON agents(user_id, org_id);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY, kind TEXT NOT NULL, user_id TEXT NOT NULL, client_id TEXT NOT NULL,
  expires_unix REAL NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS device_codes(
  device_hash TEXT PRIMARY KEY, user_code TEXT UNIQUE NOT NULL, client_id TEXT NOT NULL,
  challenge TEXT NOT NULL, status TEXT NOT NULL, user_id TEXT NOT NULL,
  expires_unix REAL NOT NULL, interval INTEGER NOT NULL, last_poll_unix REAL NOT NULL);
CREATE TABLE IF NOT EXISTS memories(
  rowid INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, org_id TEXT NOT NULL,
  owner_id TEXT NOT NULL, agent_id TEXT, namespace TEXT NOT NULL, content_type TEXT NOT NULL,
  content TEXT NOT NULL, content_hash TEXT NOT NULL, tags TEXT NOT NULL,
  metadata TEXT NOT NULL, visibility TEXT NOT NULL, team_id TEXT, session_id TEXT,
  occurred_at TEXT, created_at TEXT NOT NULL, created_unix REAL NOT NULL,
  expires_unix REAL, version INTEGER NOT NULL, source_type TEXT NOT NULL,
  deleted_unix REAL, embedding BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS memories_org_created ON memories(org_id, created_unix);
CREATE INDEX IF NOT EXISTS memories_org_ns ON memories(org_id, namespace);
CREATE INDEX IF NOT EXISTS memories_org_hash ON memories(org_id, content_hash);
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
  content, tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS history(
  id INTEGER PRIMARY KEY, memory_rowid INTEGER NOT NULL, event_type TEXT NOT NULL,
  actor_id TEXT NOT NULL, actor_type TEXT NOT NULL, reason TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS history_memory ON history(memory_rowid);
CREATE TABLE IF NOT EXISTS recalls(
  id INTEGER PRIMARY KEY, org_id TEXT NOT NULL, at_unix REAL NOT NULL, mode TEXT NOT NULL,
  namespace TEXT NOT NULL, entry_point TEXT NOT NULL, results INTEGER NOT NULL,
  matched INTEGER NOT NULL, tokens INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS recalls_org_at ON recalls(org_id, at_unix);
CREATE TABLE IF NOT EXISTS recall_items(
  recall_id INTEGER NOT NULL, memory_rowid INTEGER NOT NULL, at_unix REAL NOT NULL);
CREATE INDEX IF NOT EXISTS recall_items_memory ON recall_items(memory_rowid, at_unix);
CREATE TABLE IF NOT EXISTS ratings(
  id INTEGER PRIMARY KEY, org_id TEXT NOT NULL, memory_rowid INTEGER NOT NULL,
  rating TEXT NOT NULL, reason TEXT NOT NULL, actor_id TEXT NOT NULL, at_unix REAL NOT NULL);
CREATE INDEX IF NOT EXISTS ratings_memory ON ratings(memory_rowid, id);
)sql";

std::string Base64Url(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Agent agentFrom(Stmt& s) {
  Agent a;
  a.id = s.Text(0);
  a.orgID = s.Text(1);
  a.userID = s.Text(2);
  a.name = s.Text(3);
  a.description = s.Text(4);
  a.kind = s.Text(5);
  a.clientSlug = s.Text(6);
  a.status = s.Text(7);
  a.scopesJSON = s.Text(8);
  a.createdAt = s.Text(9);
  a.lastActiveAt = s.OptText(10);
  return a;
}

constexpr const char* kAgentColumns =
    "id, org_id, user_id, name, description, kind, client_slug, status, scopes, created_at, "
    "last_active_at";

DeviceCode deviceFrom(Stmt& s) {
  DeviceCode d;
  d.deviceHash = s.Text(0);
  d.userCode = s.Text(1);
  d.clientID = s.Text(2);
  d.challenge = s.Text(3);
  d.status = s.Text(4);
  d.userID = s.Text(5);
  d.expiresUnix = s.Real(6);
  d.interval = static_cast<int>(s.Int(7));
  d.lastPollUnix = s.Real(8);
  return d;
}

constexpr const char* kDeviceColumns =
    "device_hash, user_code, client_id, challenge, status, user_id, expires_unix, interval, "
    "last_poll_unix";

}  // namespace

Stmt& Conn::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Stmt>(db_, sql)).first;
  it->second->Reset();
  return *it->second;
}

void Conn::ResetAll() {
  for (auto& [sql, stmt] : cache_) stmt->Reset();
}

// Log pages after which a checkpoint is started (SQLite's own default),
// and after which one waits for the log to be copied whole.
constexpr int kCheckpointPages = 1000;
constexpr int kRestartPages = 8000;
// The log's hard bound: a commit that leaves it this long checkpoints
// before it returns (on the writer's turn, as SQLite's own automatic
// checkpoint would), so writers faster than the checkpointer thread wait
// for it instead of growing the log. About 39 MiB of 4 KiB pages.
constexpr int kHardPages = 10000;

// Changes to the schema of files made by earlier versions, each applied
// once (a column added, never one removed), so every older file still opens.
static void migrate(Conn& c) {
  auto hasColumn = [&](const char* table, const char* column) {
    Stmt& s =
        c.Prepare(std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?");
    bool found = s.Bind(std::string(column)).Step();
    s.Reset();
    return found;
  };
  // Sign-in tokens issued from one device sign-in share a family, so a
  // refresh token used twice revokes every token of that sign-in.
  if (!hasColumn("tokens", "family")) {
    try {
      c.db().Exec("ALTER TABLE tokens ADD COLUMN family TEXT NOT NULL DEFAULT ''");
    } catch (const Error&) {
      // Another process sharing the file added it first.
      if (!hasColumn("tokens", "family")) throw;
    }
  }
  c.db().Exec("CREATE INDEX IF NOT EXISTS tokens_family ON tokens(family)");
  c.db().Exec("CREATE INDEX IF NOT EXISTS device_codes_expiry ON device_codes(expires_unix)");
  c.db().Exec("CREATE INDEX IF NOT EXISTS tokens_expiry ON tokens(expires_unix)");
}

Store::Store(std::string path) : path_(std::move(path)) {
  writer_ = std::make_unique<Conn>(path_);
  writer_->db().Exec(kSchema);
  migrate(*writer_);
  // Replaces SQLite's automatic checkpoint, which would run inside the
  // commit of whichever request crossed the threshold.
  sqlite3_wal_hook(writer_->db().handle(), &Store::onWalCommit, this);
  checkpointer_ = std::thread([this] { checkpointLoop(); });
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> lock(checkpointMu_);
    stopping_ = true;
  }
  checkpointCv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
}

int Store::onWalCommit(void* self, sqlite3*, const char*, int pages) {
  auto* store = static_cast<Store*>(self);
  // Past the hard bound the writer copies the log itself right after this
  // commit (commitBatch), waiting for the checkpointer thread's copy when
  // one runs; the hook runs inside the commit, where a checkpoint cannot
  // wait for anyone.
  if (pages >= kHardPages) store->overLimit_ = true;
  if (pages >= kCheckpointPages) {
    {
      std::lock_guard<std::mutex> lock(store->checkpointMu_);
      store->checkpointWanted_ = true;
    }
    store->checkpointCv_.notify_one();
  }
  return SQLITE_OK;
}

void Store::checkpointLoop() {
  std::unique_ptr<Db> db;
  std::unique_lock<std::mutex> lock(checkpointMu_);
  for (;;) {
    checkpointCv_.wait(lock, [this] { return checkpointWanted_ || stopping_; });
    if (stopping_) return;
    checkpointWanted_ = false;
    lock.unlock();
    try {
      if (!db) db = std::make_unique<Db>(path_);
      // PASSIVE: copies what no reader still needs and waits for nobody;
      // a checkpoint that cannot finish now is completed by a later one.
      int logged = 0;
      {
        std::lock_guard<std::mutex> running(checkpointRunMu_);
        sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged,
                                  nullptr);
      }
      // While writes never pause, the log is never wholly copied, so it is
      // never started over and would grow without end. Past kRestartPages
      // the checkpoint takes the writer's turn (writers of this process wait
      // on the queue and are woken the moment it is done, with no busy
      // sleeps), so it copies the rest and the next write starts the log
      // from the top.
      if (logged >= kRestartPages) {
        {
          std::unique_lock<std::mutex> queue(queueMu_);
          queueCv_.wait(queue, [this] { return !writing_; });
          writing_ = true;
        }
        {
          std::lock_guard<std::mutex> running(checkpointRunMu_);
          sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                    nullptr);
        }
        {
          std::lock_guard<std::mutex> queue(queueMu_);
          writing_ = false;
        }
        queueCv_.notify_all();
      }
    } catch (const Error&) {
      // The file cannot be opened now; the next commit asks again.
    }
    lock.lock();
  }
}

struct Store::Job {
  const std::function<void(Conn&)>* fn;
  std::exception_ptr error;
  bool done = false;
};

// The most writes one transaction takes, so a long queue still commits in
// steps and the first writers are not kept waiting for the last.
constexpr std::size_t kMaxBatch = 64;

void Store::runWrite(const std::function<void(Conn&)>& fn) {
  Job job{&fn, nullptr, false};
  std::unique_lock<std::mutex> lock(queueMu_);
  queue_.push_back(&job);
  while (!job.done) {
    if (writing_) {
      queueCv_.wait(lock);
      continue;
    }
    // Nobody is writing: this thread commits what is queued (its own job
    // among them), then hands over to the next waiter.
    writing_ = true;
    std::size_t n = std::min(queue_.size(), kMaxBatch);
    std::vector<Job*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    commitBatch(batch);
    lock.lock();
    writing_ = false;
    // A job's owner may return (and its Job go away) as soon as it sees
    // `done`, so nothing touches a job after this loop.
    for (Job* j : batch) j->done = true;
    queueCv_.notify_all();
  }
  if (job.error) std::rethrow_exception(job.error);
}

void Store::commitBatch(const std::vector<Job*>& batch) {
  Conn& c = *writer_;
  try {
    Transaction tx(c.db());
    std::vector<std::function<void(Conn&)>> finish;
    std::vector<std::function<void()>> after;
    for (Job* j : batch) {
      c.db().Exec("SAVEPOINT job");
      try {
        (*j->fn)(c);
        c.ResetAll();
        c.db().Exec("RELEASE job");
        for (auto& f : c.TakeAtCommit()) finish.push_back(std::move(f));
        for (auto& f : c.TakeAfterCommit()) after.push_back(std::move(f));
      } catch (...) {
        j->error = std::current_exception();
        c.TakeAtCommit();
        c.TakeAfterCommit();
        c.ResetAll();
        // When SQLite has already rolled the whole transaction back (a full
        // disk), this throws and the batch fails below.
        c.db().Exec("ROLLBACK TO job");
        c.db().Exec("RELEASE job");
      }
    }
    for (auto& f : finish) f(c);
    c.ResetAll();
    tx.Commit();
    // The changes are stored: what follows them in memory may now see them.
    // A failure here cannot undo the commit, so it does not fail the jobs.
    for (auto& f : after) {
      try {
        f();
      } catch (...) {
      }
    }
    if (overLimit_) {
      // Still this writer's turn: the next batch waits for the copy, so
      // writers faster than the checkpointer thread cannot outgrow it.
      overLimit_ = false;
      std::lock_guard<std::mutex> running(checkpointRunMu_);
      sqlite3_wal_checkpoint_v2(c.db().handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    }
  } catch (...) {
    // Nothing of the batch was committed: every job that had not failed on
    // its own gets the reason.
    std::exception_ptr e = std::current_exception();
    for (Job* j : batch) {
      if (!j->error) j->error = e;
    }
    c.TakeAtCommit();
    c.TakeAfterCommit();
    c.ResetAll();
  }
}

std::vector<std::string> Store::QuickCheck(int most) {
  std::vector<std::string> problems;
  try {
    Read([&](Conn& c) {
      {
        std::lock_guard<std::mutex> lock(checkMu_);
        if (checkStopped_) return;
        checking_ = &c;
      }
      struct Done {
        Store& store;
        ~Done() {
          std::lock_guard<std::mutex> lock(store.checkMu_);
          store.checking_ = nullptr;
        }
      } done{*this};
      Stmt& s = c.Prepare("PRAGMA quick_check(" + std::to_string(most) + ")");
      s.Bind();
      while (s.Step()) {
        std::string line = s.Text(0);
        if (line != "ok") problems.push_back(std::move(line));
      }
      s.Reset();
    });
  } catch (const Error& e) {
    // A file damaged where the check itself must read fails it outright;
    // a stopped check found nothing it could name.
    std::lock_guard<std::mutex> lock(checkMu_);
    if (checkStopped_) return {};
    problems.push_back(e.what());
  }
  return problems;
}

void Store::StopQuickCheck() {
  std::lock_guard<std::mutex> lock(checkMu_);
  checkStopped_ = true;
  // Under the lock, so the connection is not returned to the pool (or
  // closed) meanwhile. SQLite (3.40 here) ends a running quick_check
  // soon after: measured on a 139 MiB file, 34 to 54 ms after the call,
  // where the whole check takes 3 s.
  if (checking_ != nullptr) sqlite3_interrupt(checking_->db().handle());
}

Store::Lease::Lease(Store& s) : store(s) {
  {
    std::lock_guard<std::mutex> lock(s.poolMu_);
    if (!s.pool_.empty()) {
      conn = std::move(s.pool_.back());
      s.pool_.pop_back();
    }
  }
  if (!conn) conn = std::make_unique<Conn>(s.path_);
}

Store::Lease::~Lease() {
  conn->ResetAll();
  std::lock_guard<std::mutex> lock(store.poolMu_);
  store.pool_.push_back(std::move(conn));
}

// ---- time and ids -------------------------------------------------------

double NowUnix() {
  return platform::UnixSeconds(platform::Now());
}

std::string IsoTime(double unix) {
  // Rounded to the nearest millisecond: a time read back from its own text
  // (123 ms is 0.12299… as a double) keeps its text.
  double whole = std::floor(unix);
  int millis = static_cast<int>(std::lround((unix - whole) * 1000.0));
  if (millis > 999) {
    whole += 1;
    millis = 0;
  }
  auto secs = static_cast<std::time_t>(whole);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::optional<double> ParseIsoTime(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (!year || !month || !day || t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  double frac = 0;
  long offset = 0;
  std::size_t pos = 10;
  if (pos < t.size()) {
    if (t[pos] != 'T' && t[pos] != 't' && t[pos] != ' ') return std::nullopt;
    auto hh = digits(pos + 1, 2), mm = digits(pos + 4, 2);
    if (!hh || !mm || t[pos + 3] != ':' || *hh > 23 || *mm > 59) return std::nullopt;
    tm.tm_hour = *hh;
    tm.tm_min = *mm;
    pos += 6;
    if (pos < t.size() && t[pos] == ':') {
      auto ss = digits(pos + 1, 2);
      if (!ss || *ss > 60) return std::nullopt;
      tm.tm_sec = *ss;
      pos += 3;
      if (pos < t.size() && (t[pos] == '.' || t[pos] == ',')) {
        ++pos;
        double scale = 0.1;
        std::size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
          frac += (t[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
    if (pos == t.size()) return std::nullopt;  // a time needs its zone
    if (t[pos] == 'Z' || t[pos] == 'z') {
      ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
      auto oh = digits(pos + 1, 2);
      std::size_t mpos = pos + 3;
      if (mpos < t.size() && t[mpos] == ':') ++mpos;
      auto om = digits(mpos, 2);
      if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
      offset = (t[pos] == '-' ? -1 : 1) * (*oh * 3600L + *om * 60L);
      pos = mpos + 2;
    } else {
      return std::nullopt;
    }
  }
  if (pos != t.size()) return std::nullopt;
  std::time_t secs = timegm(&tm);
  if (tm.tm_mday != *day) return std::nullopt;  // 31 April and the like
  return static_cast<double>(secs - offset) + frac;
}

std::string NewUUID() {
  std::string b = platform::SecureRandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto v = static_cast<unsigned char>(b[i]);
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}

bool IsUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string NewSecret(std::string_view prefix, std::size_t bytes) {
  return std::string(prefix) + Base64Url(platform::SecureRandomBytes(bytes));
}

// ---- accounts -------------------------------------------------------------

User EnsureOwner(Conn& c, const std::string& email, const std::string& cell) {
  Stmt& find = c.Prepare("SELECT id, email, name FROM users WHERE email = ?");
  if (find.Bind(email).Step()) return User{find.Text(0), find.Text(1), find.Text(2)};
  User u{NewUUID(), email, email.substr(0, email.find('@'))};
  double now = NowUnix();
  c.Prepare("INSERT INTO users(id, email, name, created_at) VALUES(?, ?, ?, ?)")
      .Bind(u.id, u.email, u.name, IsoTime(now))
      .Run();
  std::string org = NewUUID();
  c.Prepare(
       "INSERT INTO orgs(id, name, org_type, home_cell, created_unix) VALUES(?, ?, 'personal', ?, "
       "?)")
      .Bind(org, "Personal", cell, now)
      .Run();
  c.Prepare("INSERT INTO memberships(org_id, user_id, role) VALUES(?, ?, 'owner')")
      .Bind(org, u.id)
      .Run();
  return u;
}

std::optional<User> UserByID(Conn& c, const std::string& id) {
  Stmt& s = c.Prepare("SELECT id, email, name FROM users WHERE id = ?");
  if (!s.Bind(id).Step()) return std::nullopt;
  return User{s.Text(0), s.Text(1), s.Text(2)};
}

std::vector<Org> OrgsOf(Conn& c, const std::string& userID) {
  Stmt& s = c.Prepare(
      "SELECT o.id, o.name, o.org_type, o.home_cell, m.role, o.created_unix FROM orgs o "
      "JOIN memberships m ON m.org_id = o.id WHERE m.user_id = ? "
      "ORDER BY o.org_type <> 'personal', o.name, o.id");
  s.Bind(userID);
  std::vector<Org> out;
  while (s.Step()) {
    out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Real(5)});
  }
  return out;
}

std::optional<Org> OrgOf(Conn& c, const std::string& userID, const std::string& orgID) {
  Stmt& s = c.Prepare(
      "SELECT o.id, o.name, o.org_type, o.home_cell, m.role, o.created_unix FROM orgs o "
      "JOIN memberships m ON m.org_id = o.id WHERE m.user_id = ? AND o.id = ?");
  if (!s.Bind(userID, orgID).Step()) return std::nullopt;
  return Org{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Real(5)};
}

Org EnsureExtraOrg(Conn& c, const std::string& userID, const std::string& name,
                   const std::string& cell) {
  for (Org& o : OrgsOf(c, userID)) {
    if (o.name == name) return o;
  }
  Org o{NewUUID(), name, "organisation", cell, "admin", NowUnix()};
  c.Prepare("INSERT INTO orgs(id, name, org_type, home_cell, created_unix) VALUES(?, ?, ?, ?, ?)")
      .Bind(o.id, o.name, o.orgType, o.homeCell, o.createdUnix)
      .Run();
  c.Prepare("INSERT INTO memberships(org_id, user_id, role) VALUES(?, ?, ?)")
      .Bind(o.id, userID, o.role)
      .Run();
  return o;
}

std::optional<bool> TelemetryPreference(Conn& c, const std::string& userID) {
  Stmt& s = c.Prepare("SELECT telemetry_opt_in FROM users WHERE id = ?");
  if (!s.Bind(userID).Step() || s.IsNull(0)) return std::nullopt;
  return s.Int(0) != 0;
}

void SetTelemetryPreference(Conn& c, const std::string& userID, bool optedIn) {
  c.Prepare("UPDATE users SET telemetry_opt_in = ? WHERE id = ?")
      .Bind(optedIn ? 1 : 0, userID)
      .Run();
}

// ---- agents ---------------------------------------------------------------

void InsertAgent(Conn& c, const Agent& a, const std::string& keyHash) {
  c.Prepare(
       "INSERT INTO agents(id, org_id, user_id, name, description, kind, client_slug, status, "
       "scopes, key_hash, created_at, last_active_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .Bind(a.id, a.orgID, a.userID, a.name, a.description, a.kind, a.clientSlug, a.status,
            a.scopesJSON, keyHash, a.createdAt, a.lastActiveAt)
      .Run();
}

std::vector<Agent> AgentsOf(Conn& c, const std::string& userID, const std::string& orgID) {
  Stmt& s =
      c.Prepare(std::string("SELECT ") + kAgentColumns +
                " FROM agents WHERE user_id = ? AND org_id = ? AND kind IN ('api_key', 'user_key') "
                "ORDER BY created_at, id");
  s.Bind(userID, orgID);
  std::vector<Agent> out;
  while (s.Step()) out.push_back(agentFrom(s));
  return out;
}

std::optional<Agent> AgentByID(Conn& c, const std::string& id) {
  Stmt& s = c.Prepare(std::string("SELECT ") + kAgentColumns + " FROM agents WHERE id = ?");
  if (!s.Bind(id).Step()) return std::nullopt;
  return agentFrom(s);
}

std::optional<Agent> AgentByKeyHash(Conn& c, const std::string& keyHash) {
  Stmt& s = c.Prepare(std::string("SELECT ") + kAgentColumns + " FROM agents WHERE key_hash = ?");
  if (!s.Bind(keyHash).Step()) return std::nullopt;
  return agentFrom(s);
}

void SetAgentKey(Conn& c, const std::string& id, const std::optional<std::string>& keyHash) {
  c.Prepare("UPDATE agents SET key_hash = ? WHERE id = ?").Bind(keyHash, id).Run();
}

void SetAgentStatus(Conn& c, const std::string& id, const std::string& status) {
  c.Prepare("UPDATE agents SET status = ? WHERE id = ?").Bind(status, id).Run();
}

void TouchAgent(Conn& c, const std::string& id, const std::string& at) {
  c.Prepare("UPDATE agents SET last_active_at = ? WHERE id = ?").Bind(at, id).Run();
}

void DeleteAgent(Conn& c, const std::string& id) {
  c.Prepare("DELETE FROM agents WHERE id = ?").Bind(id).Run();
}

bool AgentNameTaken(Conn& c, const std::string& userID, const std::string& name) {
  Stmt& s = c.Prepare("SELECT 1 FROM agents WHERE user_id = ? AND name = ? AND kind = 'api_key'");
  return s.Bind(userID, name).Step();
}

// ---- tokens ---------------------------------------------------------------

void InsertToken(Conn& c, const std::string& hash, const Token& t) {
  c.Prepare(
       "INSERT INTO tokens(hash, kind, user_id, client_id, expires_unix, revoked, family) "
       "VALUES(?, ?, ?, ?, ?, 0, ?)")
      .Bind(hash, t.kind, t.userID, t.clientID, t.expiresUnix, t.family)
      .Run();
}

std::optional<Token> TokenByHash(Conn& c, const std::string& hash) {
  Stmt& s = c.Prepare(
      "SELECT kind, user_id, client_id, expires_unix, revoked, family FROM tokens WHERE hash = ?");
  if (!s.Bind(hash).Step()) return std::nullopt;
  return Token{s.Text(0), s.Text(1), s.Text(2), s.Real(3), s.Int(4) != 0, s.Text(5)};
}

void RevokeFamily(Conn& c, const std::string& family) {
  if (family.empty()) return;
  c.Prepare("UPDATE tokens SET revoked = 1 WHERE family = ?").Bind(family).Run();
}

bool RevokeToken(Conn& c, const std::string& hash) {
  c.Prepare("UPDATE tokens SET revoked = 1 WHERE hash = ? AND revoked = 0").Bind(hash).Run();
  return c.db().Changes() > 0;
}

void PurgeExpiredTokens(Conn& c, double now, int most) {
  // An index walk to the oldest expiries, so a pass costs `most` rows
  // however many tokens the file holds.
  c.Prepare(
       "DELETE FROM tokens WHERE rowid IN (SELECT rowid FROM tokens WHERE expires_unix < ? "
       "ORDER BY expires_unix LIMIT ?)")
      .Bind(now - kTokenGrace, static_cast<std::int64_t>(most))
      .Run();
}

void PurgeDeviceCodes(Conn& c, double expiredBefore) {
  c.Prepare("DELETE FROM device_codes WHERE expires_unix < ?").Bind(expiredBefore).Run();
}

int CountLiveDeviceCodes(Conn& c, double now) {
  Stmt& s = c.Prepare("SELECT count(*) FROM device_codes WHERE expires_unix > ?");
  s.Bind(now).Step();
  return static_cast<int>(s.Int(0));
}

void InsertDeviceCode(Conn& c, const DeviceCode& d) {
  c.Prepare(std::string("INSERT INTO device_codes(") + kDeviceColumns +
            ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .Bind(d.deviceHash, d.userCode, d.clientID, d.challenge, d.status, d.userID, d.expiresUnix,
            d.interval, d.lastPollUnix)
      .Run();
}

std::optional<DeviceCode> DeviceByHash(Conn& c, const std::string& deviceHash) {
  Stmt& s = c.Prepare(std::string("SELECT ") + kDeviceColumns +
                      " FROM device_codes WHERE device_hash = ?");
  if (!s.Bind(deviceHash).Step()) return std::nullopt;
  return deviceFrom(s);
}

std::optional<DeviceCode> DeviceByUserCode(Conn& c, const std::string& userCode) {
  Stmt& s =
      c.Prepare(std::string("SELECT ") + kDeviceColumns + " FROM device_codes WHERE user_code = ?");
  if (!s.Bind(userCode).Step()) return std::nullopt;
  return deviceFrom(s);
}

void SetDeviceStatus(Conn& c, const std::string& deviceHash, const std::string& status,
                     const std::string& userID) {
  c.Prepare("UPDATE device_codes SET status = ?, user_id = ? WHERE device_hash = ?")
      .Bind(status, userID, deviceHash)
      .Run();
}

void SetDevicePoll(Conn& c, const std::string& deviceHash, double at, int interval) {
  c.Prepare("UPDATE device_codes SET last_poll_unix = ?, interval = ? WHERE device_hash = ?")
      .Bind(at, interval, deviceHash)
      .Run();
}

}  // namespace zindle::zindled::store
