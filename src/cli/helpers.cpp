#include "cli/helpers.h"

#include "exits/exits.h"
#include "platform/console.h"
#include "render/render.h"
#include "util/quote.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

platform::Reader* g_stdin = nullptr;

bool defaultStdinIsTerminal() {
  platform::Reader& r = stdinReader();
  return r.Fd() == platform::kStdin && platform::IsTerminal(platform::kStdin);
}

}  // namespace

std::function<bool()> stdinIsTerminal = defaultStdinIsTerminal;

platform::Reader& stdinReader() {
  return g_stdin != nullptr ? *g_stdin : platform::StdinReader();
}

void setStdinReader(platform::Reader* r) {
  g_stdin = r;
}

void resetStdin() {
  g_stdin = nullptr;
  stdinIsTerminal = defaultStdinIsTerminal;
}

std::string readContent(const std::vector<std::string>& args) {
  // White space is Unicode white space: content made only of, say,
  // ideographic spaces is no content.
  std::string joined(util::TrimUnicodeSpace(util::Join(args, " ")));
  if (!joined.empty() && joined != "-") return joined;
  if (joined.empty() && stdinIsTerminal()) return "";
  return std::string(util::TrimUnicodeSpace(platform::ReadAll(stdinReader())));
}

bool confirm(std::string_view prompt) {
  render::Stderr().Write(std::string(prompt) + " [y/N]: ");
  // One byte at a time, so nothing after the answer's line is consumed.
  std::string line;
  platform::Reader& in = stdinReader();
  char c = 0;
  while (line.size() < 4096) {
    std::size_t n = 0;
    try {
      n = in.Read(&c, 1);
    } catch (const Error&) {
      break;  // whatever was read counts
    }
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  std::string answer = util::ToLower(util::TrimUnicodeSpace(line));
  return answer == "y" || answer == "yes";
}

void oneOf(const std::string& value, const std::vector<std::string>& allowed,
           const std::string& what) {
  for (const auto& a : allowed) {
    if (a == value) return;
  }
  throw exits::New(
      "invalid " + what + " " + util::Quote(value) + " (choose: " + util::Join(allowed, ", ") + ")",
      exits::kUsage);
}

std::string oneLine(std::string_view text, std::size_t n) {
  // Collapse every run of white space into one blank and trim the ends.
  std::string collapsed;
  collapsed.reserve(text.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    util::Rune r = util::DecodeRune(text, i);
    if (r.valid && util::IsUnicodeSpace(r.cp)) {
      pendingSpace = !collapsed.empty();
    } else {
      if (pendingSpace) collapsed += ' ';
      pendingSpace = false;
      collapsed.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  // Cut to the first n code points.
  std::size_t count = 0;
  for (std::size_t i = 0; i < collapsed.size();) {
    if (count == n) return collapsed.substr(0, i);
    i += util::DecodeRune(collapsed, i).size;
    ++count;
  }
  return collapsed;
}

void emitRaw(std::string_view body) {
  // Streamed in pieces straight to standard output: a large answer is
  // re-indented without a second copy of its size. Nothing is written
  // unless the whole body is valid JSON.
  platform::Writer& out = render::Stdout();
  char last = '\0';
  std::string why;
  const bool ok = util::IndentTo(
      body,
      [&](std::string_view piece) {
        out.Write(piece);
        last = piece.back();
      },
      &why);
  if (!ok) throw Error(why);
  if (last != '\n') out.Write("\n");
}

bool wantsJSON(bool jsonFlag) {
  return jsonFlag || render::JSONMode();
}

platform::Writer& stdoutWriter() {
  return render::Human();
}

std::string orDefault(const std::string& text, const std::string& fallback) {
  return text.empty() ? fallback : text;
}

std::string shownLine(std::string_view text) {
  return util::VisibleControls(text, util::LineBreaks::kEscape);
}

std::string shownText(std::string_view text) {
  return util::VisibleControls(text, util::LineBreaks::kKeep);
}

std::vector<std::vector<std::string>> shownCells(std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows) {
    for (auto& cell : row) cell = shownLine(cell);
  }
  return rows;
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace zindle::cli
