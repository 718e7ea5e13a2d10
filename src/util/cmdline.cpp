#include "util/cmdline.h"

namespace zindle::util {

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The white space that ends an unquoted program name.
bool space(char c) {
  return blank(c) || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  if (line.empty()) return words;
  std::size_t i = 0;
  std::string word;
  if (line[0] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') word += line[i++];
    if (i < line.size()) ++i;  // the closing quote
  } else {
    while (i < line.size() && !space(line[i])) word += line[i++];
  }
  words.push_back(std::move(word));
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size()) return words;

  word.clear();
  int quotes = 0;  // 1 inside a quoted part
  std::size_t backslashes = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (blank(c) && quotes == 0) {
      words.push_back(std::move(word));
      word.clear();
      while (i < line.size() && blank(line[i])) ++i;
      backslashes = 0;
      if (i == line.size()) return words;
      continue;
    }
    if (c == '\\') {
      word += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c == '"') {
      word.resize(word.size() - backslashes / 2);
      if (backslashes % 2 == 0) {
        ++quotes;
      } else {
        word.back() = '"';  // the odd backslash gives way to the quote
      }
      ++i;
      backslashes = 0;
      // Quotes that follow at once: every third one is literal.
      while (i < line.size() && line[i] == '"') {
        if (++quotes == 3) {
          word += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    word += c;
    backslashes = 0;
    ++i;
  }
  words.push_back(std::move(word));
  return words;
}

}  // namespace zindle::util
