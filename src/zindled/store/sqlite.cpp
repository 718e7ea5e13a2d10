/*
 * Turns SQLite's C calls into objects that release their handles when destroyed and throw storage
 * errors when opening, preparing, binding, stepping or running SQL fails. A statement is prepared
 * once, then goes through rounds of bind, step and column reads; column values belong to the
 * current row, so they are read before the next step or reset. Statements and transactions keep a
 * reference to their connection, which must outlive their use of it.
 */
#include "zindled/store/sqlite.h"

#include <sqlite3.h>

#include <memory>

namespace zindle::zindled::store {

Error MakeStorageError(const std::string& message) {
  return Error("storage: " + message, std::make_shared<StorageError>());
}

Db::Db(const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed
    // here, since a throwing constructor runs no destructor. The text is copied before the close
    // frees it.
    std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw MakeStorageError("cannot open " + path + ": " + why);
  }
  sqlite3_busy_timeout(db_, 10000);
  sqlite3_extended_result_codes(db_, 1);
  Exec("PRAGMA journal_mode=WAL");
  // In WAL mode NORMAL loses nothing when the process is killed: a commit
  // is in the log file before it returns; only a power cut can drop the
  // last transactions.
  Exec("PRAGMA synchronous=NORMAL");
  // SQLite keeps this setting per connection, so each open has to repeat it.
  Exec("PRAGMA foreign_keys=ON");
  Exec("PRAGMA temp_store=MEMORY");
  // A log that grew under a burst of writes is cut back to this size when
  // it starts over.
  Exec("PRAGMA journal_size_limit=67108864");
}

Db::~Db() {
  sqlite3_close_v2(db_);
}

void Db::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    throw MakeStorageError(why);
  }
}

std::int64_t Db::LastInsertRowid() const {
  return sqlite3_last_insert_rowid(db_);
}
int Db::Changes() const {
  return sqlite3_changes(db_);
}

Stmt::Stmt(Db& db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  check(rc, "prepare");
}

Stmt::~Stmt() {
  sqlite3_finalize(stmt_);
}

void Stmt::check(int rc, const char* what) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  throw MakeStorageError(std::string(what) + ": " + sqlite3_errmsg(db_.handle()));
}

void Stmt::Reset() {
  // The result is ignored because it only repeats the error of the last step. A reset alone keeps
  // the old bindings, hence the separate clear.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::Rebind(int i, std::int64_t v) {
  sqlite3_reset(stmt_);
  BindOne(i, v);
  return *this;
}

Stmt& Stmt::BindAll(const std::vector<Value>& values) {
  Reset();
  int i = 1;
  for (const Value& v : values) {
    std::visit([&](const auto& x) { BindOne(i, x); }, v);
    ++i;
  }
  return *this;
}

bool Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, which leaves the statement ready for another run.
  std::string why = sqlite3_errmsg(db_.handle());
  sqlite3_reset(stmt_);
  throw MakeStorageError(why);
}

void Stmt::Run() {
  while (Step()) {
  }
}

bool Stmt::IsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Stmt::Int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Stmt::Real(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  // Asked for after the text call, which may convert the value and so change its byte count.
  int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                      : std::string();
}

// The view points into SQLite's own memory and is valid only until the next step or reset; copy it
// to keep it longer.
std::string_view Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
                      : std::string_view();
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<double> Stmt::OptReal(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Real(col);
}

void Stmt::BindOne(int i, std::nullopt_t) {
  check(sqlite3_bind_null(stmt_, i), "bind");
}
void Stmt::BindOne(int i, std::int64_t v) {
  check(sqlite3_bind_int64(stmt_, i, v), "bind");
}
void Stmt::BindOne(int i, double v) {
  check(sqlite3_bind_double(stmt_, i, v), "bind");
}
void Stmt::BindOne(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be gone before the
  // statement runs.
  check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), "bind");
}
void Stmt::BindOne(int i, const std::optional<std::string>& v) {
  if (v) {
    BindOne(i, std::string_view(*v));
  } else {
    BindOne(i, std::nullopt);
  }
}
void Stmt::BindOne(int i, const std::optional<double>& v) {
  if (v) {
    BindOne(i, *v);
  } else {
    BindOne(i, std::nullopt);
  }
}
void Stmt::BindOne(int i, BlobArg v) {
  check(sqlite3_bind_blob64(stmt_, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT), "bind");
}

Transaction::Transaction(Db& db) : db_(db) {
  // Takes the write lock at once, so waiting for another writer happens here and not midway
  // through the work.
  db_.Exec("BEGIN IMMEDIATE");
}
Transaction::~Transaction() {
  if (!done_) {
    char* err = nullptr;
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, &err);
    sqlite3_free(err);
  }
}
void Transaction::Commit() {
  db_.Exec("COMMIT");
  // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
  done_ = true;
}

}  // namespace zindle::zindled::store
