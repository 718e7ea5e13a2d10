// The full-text query built from a person's words: whatever they type,
// SQLite's FTS5 accepts the expression (it is never a syntax error, so no
// FTS5 operator typed by a user takes effect) and it has at most kMaxTerms
// terms.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zindled/search/fts.h"

namespace {

sqlite3* db() {
  static sqlite3* handle = [] {
    sqlite3* h = nullptr;
    if (sqlite3_open(":memory:", &h) != SQLITE_OK) std::abort();
    sqlite3_exec(h,
                 "CREATE VIRTUAL TABLE t USING fts5(content, tokenize = 'unicode61 "
                 "remove_diacritics 2'); INSERT INTO t VALUES('deploy through argocd');",
                 nullptr, nullptr, nullptr);
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zindle::zindled::search;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (FtsTerms(text).size() > kMaxTerms) std::abort();
  for (Join join : {Join::kAll, Join::kAny}) {
    std::string query = FtsQuery(text, join);
    if (query.empty()) continue;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db(), "SELECT count(*) FROM t WHERE t MATCH ?", -1, &stmt, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    sqlite3_bind_text(stmt, 1, query.data(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) std::abort();  // a syntax error: the words changed the query
  }
  return 0;
}
