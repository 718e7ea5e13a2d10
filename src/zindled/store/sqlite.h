// A thin RAII layer over SQLite: a connection, a prepared statement with
// typed binds and column reads, and a transaction guard. Every value of a
// statement is bound, never spliced into the SQL text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exits/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zindle::zindled::store {

// A storage failure (disk full, a locked or damaged file). The service turns
// it into a 503 answer; it never describes the caller's input.
class StorageError : public ErrorDetail {};
Error MakeStorageError(const std::string& message);

class Db {
 public:
  // Opens (creating when missing) the database file in WAL mode with
  // foreign keys on and a busy time-out, so several connections and several
  // processes can share it.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs SQL that takes no parameters (schema, pragmas).
  void Exec(const char* sql);
  std::int64_t LastInsertRowid() const;
  int Changes() const;

 private:
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds the parameters in order, starting at 1, and resets the statement.
  template <class... Args>
  Stmt& Bind(const Args&... args) {
    Reset();
    [[maybe_unused]] int i = 1;
    (BindOne(i++, args), ...);
    return *this;
  }
  // A value for `BindAll`, when the parameters are only known at run time.
  using Value = std::variant<std::nullopt_t, std::int64_t, double, std::string>;
  Stmt& BindAll(const std::vector<Value>& values);
  // Resets the statement and binds parameter `i` anew, keeping the others
  // as they were bound (for a statement run once per row of a list).
  Stmt& Rebind(int i, std::int64_t v);
  // Advances to the next row; false when the statement is done.
  bool Step();
  // Runs the statement to its end (for writes).
  void Run();
  void Reset();

  bool IsNull(int col) const;
  std::int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  std::string_view Blob(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<double> OptReal(int col) const;

  void BindOne(int i, std::nullopt_t);
  void BindOne(int i, std::int64_t v);
  void BindOne(int i, int v) { BindOne(i, static_cast<std::int64_t>(v)); }
  void BindOne(int i, double v);
  void BindOne(int i, std::string_view v);
  void BindOne(int i, const std::string& v) { BindOne(i, std::string_view(v)); }
  void BindOne(int i, const char* v) { BindOne(i, std::string_view(v)); }
  void BindOne(int i, const std::optional<std::string>& v);
  void BindOne(int i, const std::optional<double>& v);
  // A blob: bound as bytes, not text.
  struct BlobArg {
    std::string_view bytes;
  };
  void BindOne(int i, BlobArg v);

 private:
  void check(int rc, const char* what) const;
  Db& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT; rolls back when left without `Commit`.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace zindle::zindled::store
