// Full-text queries from a person's words. Every word is passed to SQLite's
// FTS5 as a quoted string (with its own double quotes doubled), so FTS5
// syntax typed by a user (AND, NEAR, *, ^, column filters, stray quotes)
// is searched for as text and can neither fail nor change the query.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::zindled::search {

enum class Join { kAll, kAny };

// The MATCH expression for the words of `text`, joined with AND (kAll) or
// OR (kAny); empty when the text has no word with a letter or digit.
std::string FtsQuery(std::string_view text, Join join);
// The quoted terms of FtsQuery one by one, in the order of the words. A
// word repeated (in any ASCII letter case) counts once, and only the first
// kMaxTerms distinct words are kept: each term costs a walk of its index
// entries, so a query cannot cost more than that many words.
std::vector<std::string> FtsTerms(std::string_view text);

inline constexpr std::size_t kMaxTerms = 32;

}  // namespace zindle::zindled::search
