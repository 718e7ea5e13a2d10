// The service's storage: one SQLite file in WAL mode holding accounts,
// organisations, agents and their keys (only hashes), sign-in tokens (only
// hashes), memories with their full-text index and history, and the recall
// analytics. One connection writes (guarded by a mutex, one transaction per
// change); readers take a connection of their own from a pool, so searches
// never wait for a write. Several processes may share the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zindled/store/sqlite.h"

namespace zindle::zindled::store {

// One connection and its prepared statements, kept for reuse.
class Conn {
 public:
  explicit Conn(const std::string& path) : db_(path) {}
  Db& db() { return db_; }
  // The statement for this SQL text, prepared once per connection.
  Stmt& Prepare(const std::string& sql);
  // Resets every statement, ending the read snapshot a statement left in
  // the middle of its rows would otherwise keep open.
  void ResetAll();
  // Work done at the end of the current write transaction, just before it
  // commits; dropped when the change that queued it is rolled back.
  void AtCommit(std::function<void(Conn&)> fn) { atCommit_.push_back(std::move(fn)); }
  std::vector<std::function<void(Conn&)>> TakeAtCommit() { return std::exchange(atCommit_, {}); }
  // Work done once the current write transaction has committed (memory
  // kept beside the file, like the vector index, follows only what is
  // stored); dropped when the change that queued it is rolled back or the
  // commit fails. Runs on the writer's turn, so in commit order.
  void AfterCommit(std::function<void()> fn) { afterCommit_.push_back(std::move(fn)); }
  std::vector<std::function<void()>> TakeAfterCommit() { return std::exchange(afterCommit_, {}); }

 private:
  Db db_;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> cache_;
  std::vector<std::function<void(Conn&)>> atCommit_;
  std::vector<std::function<void()>> afterCommit_;
};

class Store {
 public:
  // Opens or creates the file and brings its schema up to date.
  explicit Store(std::string path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }
  // SQLite's quick check of the whole file (every page and record, without
  // the cross-checks of indexes): nothing when the file is sound, else up
  // to `most` of the problems it names. It reads the whole file (about a
  // second for 100,000 memories), so the service runs it in the background
  // once it serves.
  std::vector<std::string> QuickCheck(int most = 10);
  // Stops a check that runs (SQLite ends it at its next step) and keeps
  // any later one from starting: a service told to stop does not wait for
  // a whole file's reading. A stopped check names nothing.
  void StopQuickCheck();
  // Runs `fn` with a reading connection of its own.
  template <class Fn>
  auto Read(Fn&& fn) {
    Lease lease(*this);
    return fn(*lease.conn);
  }
  // Runs `fn` inside one write transaction; returns when that transaction
  // is committed, and throws what `fn` threw (its changes rolled back) or
  // the storage error that kept the transaction from committing.
  //
  // Group commit: writers that arrive while a transaction is being written
  // wait, and the first of them then runs all their functions in one
  // transaction, each inside its own savepoint, so one that throws undoes
  // only its own changes. A change is never answered before it is durable,
  // but eight clients writing at once pay for one commit instead of eight.
  // `fn` may run on another writer's thread; it must not call Write.
  template <class Fn>
  auto Write(Fn&& fn) {
    using R = decltype(fn(std::declval<Conn&>()));
    if constexpr (std::is_void_v<R>) {
      runWrite([&](Conn& c) { fn(c); });
    } else {
      std::optional<R> result;
      runWrite([&](Conn& c) { result.emplace(fn(c)); });
      return std::move(*result);
    }
  }

 private:
  struct Lease {
    explicit Lease(Store& s);
    ~Lease();
    Store& store;
    std::unique_ptr<Conn> conn;
  };
  struct Job;
  void runWrite(const std::function<void(Conn&)>& fn);
  void commitBatch(const std::vector<Job*>& batch);

  std::string path_;
  std::unique_ptr<Conn> writer_;
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::vector<Job*> queue_;
  bool writing_ = false;

  // Checkpoints (copying the write-ahead log back into the database file,
  // with a sync) run on a thread of their own, so no request waits for one.
  static int onWalCommit(void* self, sqlite3* db, const char* name, int pages);
  void checkpointLoop();
  std::mutex checkpointMu_;
  std::condition_variable checkpointCv_;
  // Held while a checkpoint runs, by the checkpointer thread or by the
  // writer past the log's hard bound (taken after the writer's turn, never
  // before it).
  std::mutex checkpointRunMu_;
  bool overLimit_ = false;  // the writer's own: set by its commit hook
  bool checkpointWanted_ = false;
  bool stopping_ = false;
  std::thread checkpointer_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Conn>> pool_;
  // The connection a quick check runs on, while it runs.
  std::mutex checkMu_;
  Conn* checking_ = nullptr;
  bool checkStopped_ = false;
};

// ---- time and ids -------------------------------------------------------

// Seconds since the Unix epoch, from the replaceable platform clock.
double NowUnix();
// "2026-01-31T08:00:00.123Z" for a Unix time.
std::string IsoTime(double unix);
// Reads an ISO-8601 date-time ("2025-01-31T08:00:00Z", with or without
// fractions, with "Z" or a "+hh:mm" offset) or a bare date; nothing when the
// text is not one.
std::optional<double> ParseIsoTime(std::string_view text);
// A random (version 4) UUID in lower case.
std::string NewUUID();
// Whether the text is a UUID in the 8-4-4-4-12 form, either letter case.
bool IsUUID(std::string_view text);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);
// A secret of `bytes` random bytes in unpadded base64url, after `prefix`.
std::string NewSecret(std::string_view prefix, std::size_t bytes = 32);

// ---- accounts -------------------------------------------------------------

struct User {
  std::string id;
  std::string email;
  std::string name;
};

struct Org {
  std::string id;
  std::string name;
  std::string orgType;  // personal, organisation
  std::string homeCell;
  std::string role;  // the user's role when read through a membership
  double createdUnix = 0;
};

// The single local user, created with a personal organisation (whose home
// is `cell`) the first time; the same user afterwards.
User EnsureOwner(Conn& c, const std::string& email, const std::string& cell);
std::optional<User> UserByID(Conn& c, const std::string& id);
// The user's organisations, personal first, then by name.
std::vector<Org> OrgsOf(Conn& c, const std::string& userID);
std::optional<Org> OrgOf(Conn& c, const std::string& userID, const std::string& orgID);
// A further organisation named `name` that the user administers; the
// existing one when the user already has an organisation of that name.
Org EnsureExtraOrg(Conn& c, const std::string& userID, const std::string& name,
                   const std::string& cell);
std::optional<bool> TelemetryPreference(Conn& c, const std::string& userID);
void SetTelemetryPreference(Conn& c, const std::string& userID, bool optedIn);

// ---- agents and API keys --------------------------------------------------

struct Agent {
  std::string id;
  std::string orgID;
  std::string userID;
  std::string name;
  std::string description;
  std::string kind;  // api_key (an agent), user_key (the owner's own key)
  std::string clientSlug;
  std::string status;      // active, pending_approval, suspended, revoked
  std::string scopesJSON;  // [{"scope":…,"reason":…}]
  std::string createdAt;
  std::optional<std::string> lastActiveAt;
};

void InsertAgent(Conn& c, const Agent& a, const std::string& keyHash);
std::vector<Agent> AgentsOf(Conn& c, const std::string& userID, const std::string& orgID);
std::optional<Agent> AgentByID(Conn& c, const std::string& id);
std::optional<Agent> AgentByKeyHash(Conn& c, const std::string& keyHash);
void SetAgentKey(Conn& c, const std::string& id, const std::optional<std::string>& keyHash);
void SetAgentStatus(Conn& c, const std::string& id, const std::string& status);
void TouchAgent(Conn& c, const std::string& id, const std::string& at);
void DeleteAgent(Conn& c, const std::string& id);
bool AgentNameTaken(Conn& c, const std::string& userID, const std::string& name);

// ---- sign-in tokens and device codes --------------------------------------

struct Token {
  std::string kind;  // access, refresh
  std::string userID;
  std::string clientID;
  double expiresUnix = 0;
  bool revoked = false;
  // The sign-in the token descends from (empty for tokens of older files).
  std::string family;
};

void InsertToken(Conn& c, const std::string& hash, const Token& t);
std::optional<Token> TokenByHash(Conn& c, const std::string& hash);
// Marks a token unusable; true when it was usable before (so two callers
// racing with one refresh token cannot both succeed).
bool RevokeToken(Conn& c, const std::string& hash);
// Deletes at most `most` tokens that expired more than `kTokenGrace`
// seconds before `now`, oldest first. (A token kept for the grace after
// its expiry still names its sign-in when presented again.)
constexpr double kTokenGrace = 86400.0;
void PurgeExpiredTokens(Conn& c, double now, int most);
// Revokes every token of a family (nothing for the empty family).
void RevokeFamily(Conn& c, const std::string& family);

struct DeviceCode {
  std::string deviceHash;
  std::string userCode;
  std::string clientID;
  std::string challenge;  // S256 code challenge, may be empty
  std::string status;     // pending, approved, denied, used
  std::string userID;
  double expiresUnix = 0;
  int interval = 5;
  double lastPollUnix = 0;
};

void InsertDeviceCode(Conn& c, const DeviceCode& d);
// Deletes the device codes that expired before `expiredBefore`.
void PurgeDeviceCodes(Conn& c, double expiredBefore);
// The device codes not yet expired at `now`.
int CountLiveDeviceCodes(Conn& c, double now);
std::optional<DeviceCode> DeviceByHash(Conn& c, const std::string& deviceHash);
std::optional<DeviceCode> DeviceByUserCode(Conn& c, const std::string& userCode);
void SetDeviceStatus(Conn& c, const std::string& deviceHash, const std::string& status,
                     const std::string& userID);
void SetDevicePoll(Conn& c, const std::string& deviceHash, double at, int interval);

}  // namespace zindle::zindled::store
