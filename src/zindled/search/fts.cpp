/*
 * Builds an FTS5 MATCH expression from free text. FtsTerms cuts the text at ASCII whitespace,
 * drops words without a token, quotes the rest and removes repeats; FtsQuery joins the result.
 */
#include "zindled/search/fts.h"

#include <algorithm>
#include <unordered_set>

namespace zindle::zindled::search {

namespace {

// Whether FTS5's tokenizer would find a token in the word: an ASCII letter
// or digit, or any non-ASCII character.
bool hasToken(std::string_view w) {
  for (char ch : w) {
    auto u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> FtsTerms(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxTerms) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
      ++i;
    }
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                                text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
      ++i;
    }
    std::string_view w = text.substr(start, i - start);
    // Trailing whitespace leaves an empty word here, and a word such as "--" has no token.
    if (w.empty() || !hasToken(w)) continue;
    std::string term = "\"";
    for (char ch : w) {
      // A quote is written twice, so say"hi becomes "say""hi". NUL bytes are dropped.
      if (ch == '"') term += '"';
      if (ch == '\0') continue;
      term += ch;
    }
    term += '"';
    // The folded copy serves only to spot repeats; the term keeps its case. "Cat cat" gives just
    // "Cat".
    std::string folded = term;
    std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (!seen.insert(std::move(folded)).second) continue;
    out.push_back(std::move(term));
  }
  return out;
}

std::string FtsQuery(std::string_view text, Join join) {
  std::string out;
  for (const std::string& term : FtsTerms(text)) {
    // With kAll, "red car red" becomes "red" AND "car".
    if (!out.empty()) out += join == Join::kAll ? " AND " : " OR ";
    out += term;
  }
  return out;
}

}  // namespace zindle::zindled::search
