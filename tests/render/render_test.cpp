/*
 * Checks the terminal printers: which stream each writes to, how cells are aligned and text is
 * wrapped, and when colour applies. Tests on in-memory streams see plain, unwrapped text, because
 * those streams are not consoles; the PtyTest cases use a pseudo-terminal to see escape sequences
 * and widths. The output streams and the colour, JSON and quiet settings are state shared by the
 * whole process. Streams and settings therefore have to be in place before anything is printed,
 * and Reset brings back the defaults.
 */
#include "render/render.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream.h"
#include "support/testenv.h"

namespace zindle::render {
namespace {

using testing::CapturedOutput;
using Lines = std::vector<std::string>;

// Where a printer's output is expected to land.
enum class To { Out, Err, Nowhere };

struct PrinterCase {
  const char* name;
  std::function<void()> print;
  std::string text;  // what it prints when colour does not apply
  To textMode;
  // In JSON mode standard output is left to the JSON printer, so the text for people moves to
  // standard error and the output stays parseable.
  To jsonMode;
  bool droppedWhenQuiet;
};

// Each print call sits in a lambda so that it runs after the streams are captured and the mode is
// configured; called while the list is built, it would write somewhere else.
std::vector<PrinterCase> printerCases() {
  return {
      {"Echo", [] { Echo("hello"); }, "hello\n", To::Out, To::Err, false},
      {"Accent", [] { Accent("→ switched"); }, "→ switched\n", To::Err, To::Err, false},
      {"Muted", [] { Muted("hint"); }, "hint\n", To::Out, To::Err, true},
      {"Success", [] { Success("✓ done"); }, "✓ done\n", To::Out, To::Err, true},
      {"Warn", [] { Warn("⚠ careful"); }, "⚠ careful\n", To::Err, To::Err, false},
      {"Error", [] { Error("boom"); }, "Error: boom\n", To::Err, To::Err, false},
      {"Heading", [] { Heading("Title"); }, "Title\n", To::Out, To::Err, false},
      {"JSON", [] { JSON("{}"); }, "{}\n", To::Out, To::Out, false},
      {"KVs",
       [] {
         KVs({{"k", "v"}});
       },
       "k  v\n", To::Out, To::Err, false},
      {"Table",
       [] {
         Table("", {"A", "B"}, {{"1", "2"}});
       },
       "A  B\n1  2\n", To::Out, To::Err, false},
      {"Check", [] { Check("name", "pass", ""); }, "PASS  name\n", To::Out, To::Err, false},
  };
}

TEST(RenderStreams, EachPrinterUsesItsStreamInEveryMode) {
  struct Mode {
    const char* name;
    bool json;
    bool quiet;
  };
  const Mode modes[] = {{"text", false, false},
                        {"json", true, false},
                        {"quiet", false, true},
                        {"quiet json", true, true}};
  for (const auto& pc : printerCases()) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(pc.name) + " in " + mode.name + " mode");
      CapturedOutput cap;
      // Colour stays allowed: memory streams are never consoles, so no
      // escape sequence may appear anyway.
      Configure(/*noColor=*/false, mode.json, mode.quiet);
      pc.print();
      To where = mode.json ? pc.jsonMode : pc.textMode;
      // Quiet is applied last because it wins over the choice of stream: in "quiet json" mode
      // Muted prints nothing, not even to standard error.
      if (mode.quiet && pc.droppedWhenQuiet) where = To::Nowhere;
      EXPECT_EQ(cap.out(), where == To::Out ? pc.text : "");
      EXPECT_EQ(cap.err(), where == To::Err ? pc.text : "");
    }
  }
}

// Human follows JSON mode: standard error when it is on, standard output when it is off.
// SetStreams keeps the pointers it is given, so Reset has to let go of them before out and err
// leave scope.
TEST(RenderStreams, ResetRestoresProcessStreamsAndSettings) {
  platform::StringWriter out, err;
  SetStreams(&out, &err);
  Configure(true, true, true);
  EXPECT_EQ(&Human(), &err);
  Reset();
  EXPECT_FALSE(JSONMode());
  EXPECT_FALSE(Quiet());
  EXPECT_EQ(&Stdout(), &platform::StdoutWriter());
  EXPECT_EQ(&Stderr(), &platform::StderrWriter());
  EXPECT_EQ(&Human(), &platform::StdoutWriter());
}

TEST(RenderLines, EchoOfEmptyTextPrintsAnEmptyLine) {
  CapturedOutput cap;
  Echo("");
  EXPECT_EQ(cap.out(), "\n");
}

TEST(RenderLines, JSONAddsALineEndOnlyWhenMissing) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", "\n"}, {"{}", "{}\n"}, {"{}\n", "{}\n"}, {"[1]\n\n", "[1]\n\n"}};
  for (const auto& c : cases) {
    CapturedOutput cap;
    JSON(c.in);
    EXPECT_EQ(cap.out(), c.out) << "input " << c.in;
  }
}

TEST(RenderLines, ErrorKeepsAMultiLineMessageUnchanged) {
  CapturedOutput cap;
  Error("first\nsecond");
  EXPECT_EQ(cap.err(), "Error: first\nsecond\n");
}

TEST(RenderPad, PadRightCountsBytesAndNeverCuts) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("é", 3), "é ");  // two bytes already
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
}

// The longest key, "email", has 5 bytes, and two spaces follow the key column, so values start
// after byte 7. "é" takes 2 bytes and gets 5 spaces, which looks one column short on a screen.
TEST(RenderKVs, KeysPaddedToTheLongestKeyInBytes) {
  CapturedOutput cap;
  KVs({{"é", "1"}, {"abc", "2"}, {"email", "a@b.c"}});
  EXPECT_EQ(cap.out(),
            "é     1\n"  // bytes, not characters
            "abc    2\n"
            "email  a@b.c\n");
}

TEST(RenderKVs, EmptyListPrintsNothing) {
  CapturedOutput cap;
  KVs({});
  EXPECT_EQ(cap.out(), "");
}

TEST(RenderTable, NoRowsPrintsNothingEvenWithATitle) {
  CapturedOutput cap;
  Table("Memories", {"ID", "CONTENT"}, {});
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "");
}

// Unlike KVs, a table counts characters: "Zoë Ünal" is 8 of them in 10 bytes, so the column takes
// 8 plus a gap of 2. "日本" counts as 2 and gets 8 spaces.
TEST(RenderTable, ColumnsAlignedInCharactersWithTitleAndUnpaddedLastCell) {
  CapturedOutput cap;
  Table("Memories", {"ID", "NAME", "NOTE"},
        {{"1", "Zoë Ünal", "x"}, {"22", "ab", "a long note"}, {"333", "日本", ""}});
  EXPECT_EQ(cap.out(),
            "Memories\n"
            "ID   NAME      NOTE\n"
            "1    Zoë Ünal  x\n"
            "22   ab        a long note\n"
            "333  日本        \n");  // padded: an empty last cell follows
}

TEST(RenderTable, EmptyHeaderCellAboveAMarkerColumn) {
  CapturedOutput cap;
  Table("", {"", "ID", "NAME"}, {{"*", "org-1", "Acme"}, {"", "org-22", "Beta"}});
  EXPECT_EQ(cap.out(),
            "   ID      NAME\n"
            "*  org-1   Acme\n"
            "   org-22  Beta\n");
}

TEST(RenderTable, AlignColumnsUsesElasticBlocks) {
  // A column's width is taken over the run of consecutive lines that have
  // a cell in it (a line's last cell is in no column), so shorter lines
  // split the blocks of the columns they lack.
  const struct {
    const char* name;
    // In the second case the first column spans all three lines and is 2 wide. "b" in the middle
    // line is a last cell, so the second column falls into two blocks, 1 wide above and 4 wide
    // below.
    std::vector<std::vector<std::string>> in;
    Lines out;
  } cases[] = {
      {"single cell line splits every block",
       {{"a", "b", "c"}, {"aaaa"}, {"x", "yy", "z"}},
       {"a  b  c", "aaaa", "x  yy  z"}},
      {"inner column split by a two-cell line",
       {{"a", "b", "c"}, {"aa", "b"}, {"a", "bbbb", "c"}},
       {"a   b  c", "aa  b", "a   bbbb  c"}},
      {"tab inside a cell starts a new cell",
       {{"a\tb", "c"}, {"xxx", "y", "z"}},
       {"a    b  c", "xxx  y  z"}},
      {"line end inside a cell starts a new line", {{"a", "b\nc", "d"}}, {"a  b", "c  d"}},
      {"empty input", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignColumns(c.in), c.out) << c.name;
  }
}

// The label has 4 characters and a gap of 2, the name is padded to 26 and followed by 2 more, so
// the detail starts after 34 characters. A 30-character name is not cut and pushes the detail to
// 38. Without a detail the padding is left off.
TEST(RenderCheck, LabelsNamesAndDetailColumn) {
  const std::string name30 = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string longDetail(200, 'x');
  const struct {
    const char* name;
    std::string checkName;
    const char* status;
    std::string detail;
    std::string out;
  } cases[] = {
      {"pass without detail is trimmed", "auth", "pass", "", "PASS  auth\n"},
      {"fail with detail at column 35", "api", "fail", "HTTP 503",
       "FAIL  api                         HTTP 503\n"},
      {"other status is SKIP", "hosts", "whatever", "none found",
       "SKIP  hosts                       none found\n"},
      {"long name shifts the detail", name30, "pass", "ok", "PASS  " + name30 + "  ok\n"},
      {"no console: a long detail stays one line", "x", "skip", longDetail,
       "SKIP  x                           " + longDetail + "\n"},
  };
  for (const auto& c : cases) {
    CapturedOutput cap;
    Check(c.checkName, c.status, c.detail);
    EXPECT_EQ(cap.out(), c.out) << c.name;
  }
}

// Words are split at spaces, but a back-quoted span stays in one piece even when it is longer than
// the width. With width 12, "`zindle login --local`" has 22 bytes and gets a line of its own, and
// "then retry" with 10 bytes fits on the next.
TEST(RenderWrap, WrapKeepingCommands) {
  const struct {
    const char* text;
    std::size_t width;
    Lines out;
  } cases[] = {
      {"a `b c` d", 3, {"a", "`b c`", "d"}},
      {"", 10, {""}},
      {"     ", 10, {""}},
      {"run `zindle login now", 10, {"run", "`zindle", "login now"}},  // unpaired back-quote
      {"x`a b` y", 3, {"x`a b`", "y"}},     // back-quote before the first space
      {"`a b`c d", 3, {"`a b`c", "d"}},     // runs to the space after the closing quote
      {"a b `c d", 3, {"a b", "`c", "d"}},  // a closing quote in a later word does not count
      {"aa bb", 5, {"aa bb"}},              // exactly the width fits
      {"aa bb", 4, {"aa", "bb"}},
      {"a    b  ", 10, {"a b"}},             // runs of spaces collapse
      {"a\tb c\nd", 3, {"a\tb", "c\nd"}},    // only the space separates words
      {"abcdefgh x", 3, {"abcdefgh", "x"}},  // an overlong word stands alone
      {"éé é", 5, {"éé", "é"}},              // lengths in bytes
      {"run `zindle login --local` then retry",
       12,
       {"run", "`zindle login --local`", "then retry"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapKeepingCommands(c.text, c.width), c.out)
        << "text \"" << c.text << "\" width " << c.width;
  }
}

// A pseudo-terminal: the slave side is a real console for the code under
// test, and the master side shows the bytes written to it.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      // The test body is skipped, but TearDown still runs; descriptors left at -1 are what keep it
      // from closing anything.
      GTEST_SKIP() << "no pseudo-terminal available";
    }
    // Raw mode: line ends are passed through as written.
    termios t{};
    // The current settings are read first because cfmakeraw changes only some of the fields.
    // Without raw mode the terminal would turn "\n" into "\r\n" and the exact comparisons would
    // fail.
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    tty_ = std::make_unique<platform::FdWriter>(slave_);
    render::Reset();
  }

  void TearDown() override {
    // The render code may still point at tty_ and mem_, which go away with the fixture, so it has
    // to let go of them first.
    render::Reset();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  void setWidth(unsigned short cols) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = cols;
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  }

  // Everything written to the console so far. The terminal layer hands
  // bytes to the master side asynchronously, so a mark is written after
  // them: the bytes before the mark are exactly what was written. The wait
  // for it is bounded, long enough for a sanitizer build on a busy machine.
  std::string drain() {
    // The texts printed here do not contain the control byte \x1e, so the mark cannot be mistaken
    // for output.
    static constexpr std::string_view kMark = "\x1e<end of output>\x1e";
    EXPECT_EQ(write(slave_, kMark.data(), kMark.size()), static_cast<ssize_t>(kMark.size()));
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A read may end in the middle of the mark, so the end of everything collected is tested, not
    // the last piece.
    while (!got.ends_with(kMark)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the console's output did not end within 10 s: " << got;
        return got;
      }
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "the console closed before its output ended: " << got;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    got.resize(got.size() - kMark.size());
    return got;
  }

  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<platform::FdWriter> tty_;
  platform::StringWriter mem_;
};

// Colour is decided for each stream: Success goes to the redirected standard output and stays
// plain while standard error gets escape sequences. Error colours its label and leaves the message
// plain.
TEST_F(PtyTest, ColourOnAConsoleOnly) {
  SetStreams(&mem_, tty_.get());  // standard output redirected, standard error a console
  Configure(false, false, false);
  EXPECT_TRUE(IsTerminal(*tty_));
  EXPECT_FALSE(IsTerminal(mem_));
  Warn("⚠ careful");
  Error("boom");
  Accent("→ note");
  Success("✓ done");
  EXPECT_EQ(drain(),
            "\x1b[33m⚠ careful\x1b[0m\n"
            "\x1b[31mError: \x1b[0mboom\n"
            "\x1b[36m→ note\x1b[0m\n");
  EXPECT_EQ(mem_.str(), "✓ done\n");
}

TEST_F(PtyTest, NoColorSettingWinsOverAConsole) {
  SetStreams(tty_.get(), tty_.get());
  Configure(/*noColor=*/true, false, false);
  Warn("careful");
  Check("auth", "pass", "");
  EXPECT_EQ(drain(), "careful\nPASS  auth\n");
}

// The escape sequences add bytes but no visible width, so padding is reckoned from the 4-character
// label and "down" still starts after 34 visible characters.
TEST_F(PtyTest, CheckLabelsColouredWithVisibleWidthFour) {
  SetStreams(tty_.get(), &mem_);
  Configure(false, false, false);
  setWidth(200);
  Check("auth", "pass", "");
  Check("api", "fail", "down");
  Check("hosts", "other", "none");
  EXPECT_EQ(drain(),
            "\x1b[32mPASS\x1b[0m  auth\n"
            "\x1b[31mFAIL\x1b[0m  api                         down\n"
            "\x1b[33mSKIP\x1b[0m  hosts                       none\n");
}

// At 64 columns the detail has 64 - 34 = 30 left. "the service answered 503," takes 25, and adding
// " retry" would make 31, so the line breaks there. The back-quoted command needs 21 and does not
// fit after "retry later or run" with 18.
TEST_F(PtyTest, CheckWrapsOnlyOnAConsoleOfAtLeast64Columns) {
  SetStreams(tty_.get(), &mem_);
  Configure(/*noColor=*/true, false, false);
  const std::string detail =
      "the service answered 503, retry later or run `zindle doctor --fix` now";
  const std::string head = "FAIL  api                         ";

  setWidth(63);
  EXPECT_EQ(TerminalWidth(*tty_), 63);
  Check("api", "fail", detail);
  EXPECT_EQ(drain(), head + detail + "\n");

  setWidth(64);
  EXPECT_EQ(TerminalWidth(*tty_), 64);
  Check("api", "fail", detail);
  const std::string indent(34, ' ');
  EXPECT_EQ(drain(), head + "the service answered 503,\n" +  //
                         indent + "retry later or run\n" +   //
                         indent + "`zindle doctor --fix` now\n");
}

// 0 stands for no known width, which is below the 64 columns that Check needs for wrapping.
TEST(RenderWidth, MemoryStreamHasNoWidth) {
  platform::StringWriter w;
  EXPECT_EQ(TerminalWidth(w), 0);
}

}  // namespace
}  // namespace zindle::render
