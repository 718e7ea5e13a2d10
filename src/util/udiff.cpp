#include "util/udiff.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zindle::util {

namespace {

// The lines of a text, each with its line end.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// One line of the edit script: ' ', '-' or '+', and the index of the line
// in its text.
struct Op {
  char kind;
  std::size_t index;
};

// Above this many cells the middle part is not compared line by line.
constexpr std::size_t kMaxTable = 4'000'000;

std::vector<Op> editScript(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;
  std::vector<Op> ops;
  for (std::size_t i = 0; i < head; ++i) ops.push_back({' ', i});
  if (n != 0 && m != 0 && (n + 1) * (m + 1) <= kMaxTable) {
    // lcs[i][j]: the longest common subsequence of a[head+i..] and b[head+j..].
    std::vector<unsigned> lcs((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> unsigned& { return lcs[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1
                                              : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        ops.push_back({' ', head + i});
        ++i;
        ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        ops.push_back({'-', head + i++});
      } else {
        ops.push_back({'+', head + j++});
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) ops.push_back({'-', head + i});
    for (std::size_t j = 0; j < m; ++j) ops.push_back({'+', head + j});
  }
  for (std::size_t k = 0; k < tail; ++k) ops.push_back({' ', a.size() - tail + k});
  return ops;
}

// "start,count" as diff -u writes a hunk's range (a count of 1 is left out,
// an empty range starts one line earlier).
std::string range(std::size_t start, std::size_t count) {
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

void appendLine(std::string& out, char kind, std::string_view line) {
  out += kind;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string UnifiedDiff(std::string_view from, std::string_view to, const std::string& fromName,
                        const std::string& toName, int context) {
  if (from == to) return "";
  const auto a = splitLines(from);
  const auto b = splitLines(to);
  const std::vector<Op> ops = editScript(a, b);
  const std::size_t ctx = context < 0 ? 0 : static_cast<std::size_t>(context);

  std::string out = "--- " + fromName + "\n+++ " + toName + "\n";
  // Line numbers in each text before each op.
  std::vector<std::size_t> posA(ops.size() + 1), posB(ops.size() + 1);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    posA[k + 1] = posA[k] + (ops[k].kind != '+' ? 1 : 0);
    posB[k + 1] = posB[k] + (ops[k].kind != '-' ? 1 : 0);
  }
  std::size_t k = 0;
  while (k < ops.size()) {
    if (ops[k].kind == ' ') {
      ++k;
      continue;
    }
    // A hunk: from `ctx` lines before this change to `ctx` lines after the
    // last change that lies within 2*ctx unchanged lines of the previous.
    const std::size_t begin = k >= ctx ? k - ctx : 0;
    std::size_t lastChange = k;
    std::size_t scan = k;
    while (scan < ops.size()) {
      if (ops[scan].kind != ' ') {
        lastChange = scan;
      } else if (scan - lastChange > 2 * ctx) {
        break;
      }
      ++scan;
    }
    const std::size_t end = std::min(ops.size(), lastChange + 1 + ctx);
    out += "@@ -" + range(posA[begin], posA[end] - posA[begin]) + " +" +
           range(posB[begin], posB[end] - posB[begin]) + " @@\n";
    for (std::size_t x = begin; x < end; ++x) {
      const Op& op = ops[x];
      appendLine(out, op.kind, op.kind == '+' ? b[op.index] : a[op.index]);
    }
    k = end;
  }
  return out;
}

}  // namespace zindle::util
