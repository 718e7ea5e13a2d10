#include "render/render.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/console.h"
#include "util/strings.h"

namespace zindle::render {

namespace {

struct State {
  bool noColor = false;
  bool json = false;
  bool quiet = false;
  platform::Writer* out = nullptr;  // null: the process's standard output
  platform::Writer* err = nullptr;  // null: the process's standard error
};

State& state() {
  static State s;
  return s;
}

// Column at which a Check detail starts: a 4-wide label, two spaces, a name
// padded to 26 bytes and two more spaces.
constexpr std::size_t kCheckNameWidth = 26;
constexpr std::size_t kCheckDetailColumn = 34;
// Narrower than this and wrapping would make a detail harder to read than
// one long line, so it is left unwrapped.
constexpr int kCheckMinWrapWidth = 30;

void writeLine(platform::Writer& w, std::string line) {
  line.push_back('\n');
  w.Write(line);
}

// One cell as the column aligner sees it: its bytes and its width in
// characters.
struct Cell {
  std::string text;
  std::size_t width = 0;
};
using CellLine = std::vector<Cell>;

// Splits tab-and-newline text into lines of cells the way an elastic
// tab-stop writer does: '\t' and '\v' end a cell, '\n' and '\f' end a line.
// The final (empty) line after the last line end is not returned.
std::vector<CellLine> splitCells(std::string_view text) {
  std::vector<CellLine> lines;
  CellLine cur;
  std::string cell;
  auto endCell = [&] {
    cur.push_back(Cell{cell, util::RuneCount(cell)});
    cell.clear();
  };
  for (char c : text) {
    if (c == '\t' || c == '\v') {
      endCell();
    } else if (c == '\n' || c == '\f') {
      endCell();
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cell.push_back(c);
    }
  }
  if (!cell.empty() || !cur.empty()) {
    endCell();
    lines.push_back(std::move(cur));
  }
  return lines;
}

// Elastic tab stops: a column block is a run of consecutive lines that all
// have a cell in that column (the last cell of a line belongs to no
// column); the block's width is its widest cell plus the padding. Blocks
// are found left to right, recursing into each block for the columns to
// its right, so a short line splits the blocks of the columns it lacks.
class Aligner {
 public:
  Aligner(const std::vector<CellLine>& lines, std::size_t padding)
      : lines_(lines), padding_(padding) {}

  std::vector<std::string> Run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  void format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t i = line0; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) continue;
      writeLines(line0, i);
      line0 = i;
      std::size_t width = 0;
      for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
        width = std::max(width, lines_[i][column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      // Line i has no cell in this column, so the loop's increment may
      // pass over it.
      line0 = i;
    }
    writeLines(line0, line1);
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      std::string text;
      const CellLine& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        text += line[j].text;
        if (j < widths_.size() && widths_[j] > line[j].width) {
          text.append(widths_[j] - line[j].width, ' ');
        }
      }
      out_.push_back(std::move(text));
    }
  }

  const std::vector<CellLine>& lines_;
  std::size_t padding_;
  std::vector<std::size_t> widths_;
  std::vector<std::string> out_;
};

constexpr std::size_t kColumnPadding = 2;

}  // namespace

void Configure(bool noColor, bool json, bool quiet) {
  State& s = state();
  s.noColor = noColor;
  s.json = json;
  s.quiet = quiet;
}

bool JSONMode() {
  return state().json;
}
bool Quiet() {
  return state().quiet;
}

void SetStreams(platform::Writer* out, platform::Writer* err) {
  state().out = out;
  state().err = err;
}

void Reset() {
  state() = State{};
}

platform::Writer& Stdout() {
  platform::Writer* w = state().out;
  return w != nullptr ? *w : platform::StdoutWriter();
}

platform::Writer& Stderr() {
  platform::Writer* w = state().err;
  return w != nullptr ? *w : platform::StderrWriter();
}

platform::Writer& Human() {
  return JSONMode() ? Stderr() : Stdout();
}

bool IsTerminal(const platform::Writer& w) {
  const int fd = w.Fd();
  return fd >= 0 && platform::IsTerminal(fd);
}

int TerminalWidth(const platform::Writer& w) {
  return IsTerminal(w) ? platform::TerminalWidth(w.Fd()) : 0;
}

std::string Paint(const platform::Writer& target, int code, std::string_view text) {
  if (state().noColor || !IsTerminal(target)) return std::string(text);
  std::string s = "\x1b[" + std::to_string(code) + "m";
  s += text;
  s += "\x1b[0m";
  return s;
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

void Echo(std::string_view text) {
  writeLine(Human(), std::string(text));
}

void Accent(std::string_view text) {
  platform::Writer& w = Stderr();
  writeLine(w, Paint(w, kCyan, text));
}

void Muted(std::string_view text) {
  if (Quiet()) return;
  platform::Writer& w = Human();
  writeLine(w, Paint(w, kDim, text));
}

void Success(std::string_view text) {
  if (Quiet()) return;
  platform::Writer& w = Human();
  writeLine(w, Paint(w, kGreen, text));
}

void Warn(std::string_view text) {
  platform::Writer& w = Stderr();
  writeLine(w, Paint(w, kYellow, text));
}

void Error(std::string_view text) {
  platform::Writer& w = Stderr();
  std::string line = Paint(w, kRed, "Error: ");
  line += text;
  writeLine(w, std::move(line));
}

void Heading(std::string_view text) {
  platform::Writer& w = Human();
  writeLine(w, Paint(w, kBold, text));
}

void JSON(std::string_view bytes) {
  // The bytes go out as they are and the line end on its own: a copy with
  // the line end appended would hold a large answer twice more in memory.
  Stdout().Write(bytes);
  if (bytes.empty() || bytes.back() != '\n') Stdout().Write("\n");
}

void KVs(const std::vector<KV>& pairs) {
  std::size_t width = 0;
  for (const auto& [key, value] : pairs) width = std::max(width, key.size());
  platform::Writer& w = Human();
  for (const auto& [key, value] : pairs) {
    std::string line = Paint(w, kDim, PadRight(key, width));
    line += "  ";
    line += value;
    writeLine(w, std::move(line));
  }
}

std::vector<std::string> AlignColumns(const std::vector<std::vector<std::string>>& lines) {
  // The cells are joined into tab-separated text first so that a cell
  // holding a tab or a line end lays out exactly as it would in a
  // tab-stop writer fed the same text.
  std::string text;
  for (const auto& line : lines) {
    text += util::Join(line, "\t");
    text.push_back('\n');
  }
  return Aligner(splitCells(text), kColumnPadding).Run();
}

void Table(std::string_view title, const std::vector<std::string>& headers,
           const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return;
  platform::Writer& w = Human();
  if (!title.empty()) writeLine(w, Paint(w, kBold, title));
  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows.size() + 1);
  lines.push_back(headers);
  lines.insert(lines.end(), rows.begin(), rows.end());
  for (auto& line : AlignColumns(lines)) writeLine(w, std::move(line));
}

void Check(std::string_view name, std::string_view status, std::string_view detail) {
  platform::Writer& w = Human();
  std::string label;
  if (status == "pass") {
    label = Paint(w, kGreen, "PASS");
  } else if (status == "fail") {
    label = Paint(w, kRed, "FAIL");
  } else {
    label = Paint(w, kYellow, "SKIP");
  }
  std::string head = label + "  " + PadRight(name, kCheckNameWidth);
  if (detail.empty()) {
    writeLine(w, util::TrimRight(head, ' '));
    return;
  }
  std::vector<std::string> details;
  const int avail = TerminalWidth(w) - static_cast<int>(kCheckDetailColumn);
  if (avail >= kCheckMinWrapWidth) {
    details = WrapKeepingCommands(detail, static_cast<std::size_t>(avail));
  } else {
    details.emplace_back(detail);
  }
  writeLine(w, head + "  " + details.front());
  const std::string indent(kCheckDetailColumn, ' ');
  for (std::size_t i = 1; i < details.size(); ++i) writeLine(w, indent + details[i]);
}

std::vector<std::string> WrapKeepingCommands(std::string_view text, std::size_t width) {
  // Words are cut at spaces only, except that a back-quoted span starting
  // a word runs to its closing back-quote, so a command shown to the user
  // (`zindle login --local`) is never split across lines.
  std::vector<std::string> words;
  std::size_t pos = 0;
  const auto npos = std::string_view::npos;
  while (true) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    std::string_view rest = text.substr(pos);
    const std::size_t space = rest.find(' ');
    const std::size_t quote = rest.find('`');
    std::size_t end = space;
    if (quote != npos && (space == npos || quote < space)) {
      const std::size_t close = rest.find('`', quote + 1);
      if (close != npos) end = rest.find(' ', close + 1);
    }
    if (end == npos) end = rest.size();
    words.emplace_back(rest.substr(0, end));
    pos += end;
  }

  std::vector<std::string> lines;
  std::string cur;
  for (auto& word : words) {
    if (cur.empty()) {
      cur = std::move(word);
    } else if (cur.size() + 1 + word.size() <= width) {
      cur.push_back(' ');
      cur += word;
    } else {
      lines.push_back(std::move(cur));
      cur = std::move(word);
    }
  }
  if (!cur.empty() || lines.empty()) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace zindle::render
