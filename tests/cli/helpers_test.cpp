/*
 * Exercises the command-line text helpers by calling them directly and comparing exact strings. A
 * fixture swaps the process-wide standard input for an in-memory reader and captures both output
 * streams, so a test feeds input where it needs some, calls a helper, then checks the return value
 * or what was printed. The swapped input is shared state, which is why it is put back after each
 * test. Refusals are checked as thrown errors, in one case with message and exit status.
 */
#include "cli/helpers.h"

#include <gtest/gtest.h>

#include "exits/exits.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

class HelpersTest : public ::testing::Test {
 protected:
  // May be called several times in one test: the fixture owns the reader while the input hook gets
  // a plain pointer to it, so the pointer is set again each time the reader is replaced.
  void feed(const std::string& text, bool console) {
    reader_ = std::make_unique<platform::StringReader>(text);
    setStdinReader(reader_.get());
    stdinIsTerminal = [console] { return console; };
  }
  // Runs before the fixture's members are destroyed, so the global input is reset while reader_
  // still exists.
  void TearDown() override { resetStdin(); }

  testing::CapturedOutput cap;
  std::unique_ptr<platform::StringReader> reader_;
};

TEST_F(HelpersTest, ReadContentPrefersArguments) {
  feed("from stdin", false);
  EXPECT_EQ(readContent({"  hello", "world "}), "hello world");
  // A dash means standard input when it is the sole argument; beside others it is plain text.
  EXPECT_EQ(readContent({"-", "extra"}), "- extra");
}

TEST_F(HelpersTest, ReadContentReadsStdin) {
  feed("  fix the build  \n", false);
  EXPECT_EQ(readContent({}), "fix the build");
  feed("typed text\n", true);
  EXPECT_EQ(readContent({"-"}), "typed text");  // "-" reads even a console
  feed("never read", true);
  EXPECT_EQ(readContent({}), "");  // a console without "-" is not read
  feed("piped", false);
  // A blank argument trims to nothing and counts as absent, so the pipe is read.
  EXPECT_EQ(readContent({" "}), "piped");
}

TEST_F(HelpersTest, ReadContentTrimsUnicodeWhiteSpace) {
  const std::string ideographic = "\xe3\x80\x80";  // U+3000
  const std::string nbsp = "\xc2\xa0";             // U+00A0
  feed("", true);
  EXPECT_EQ(readContent({ideographic + "hello", "world" + nbsp}), "hello world");
  EXPECT_EQ(readContent({ideographic + ideographic}), "");
  feed(nbsp + "\xe2\x80\xa8piped\xe2\x80\xa9\n", false);  // U+2028, U+2029
  EXPECT_EQ(readContent({}), "piped");
  feed(ideographic + "\n" + ideographic, false);
  EXPECT_EQ(readContent({}), "");
}

TEST_F(HelpersTest, ConfirmAcceptsOnlyYes) {
  const struct {
    std::string input;
    bool yes;
  } cases[] = {{"Y\n", true}, {"yes\n", true},   {"YES\n", true}, {" y \n", true},
               {"y", true},   {"ye\n", false},   {"n\n", false},  {"\n", false},
               {"", false},   {"no\ny\n", false}};
  for (const auto& c : cases) {
    feed(c.input, true);
    EXPECT_EQ(confirm("Delete this memory?"), c.yes) << c.input;
  }
  // The question goes to the error stream, which leaves standard output free for results.
  EXPECT_NE(cap.err().find("Delete this memory? [y/N]: "), std::string::npos);
  EXPECT_EQ(cap.out(), "");
}

TEST_F(HelpersTest, ConfirmLeavesTheRestOfTheInput) {
  feed("y\nsecond line\n", true);
  EXPECT_TRUE(confirm("Go?"));
  EXPECT_EQ(platform::ReadAll(stdinReader()), "second line\n");
}

TEST_F(HelpersTest, OneOfIsExactAndAUsageError) {
  EXPECT_NO_THROW(oneOf("on", {"on", "off", "status"}, "state"));
  try {
    oneOf("On", {"on", "off", "status"}, "state");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid state \"On\" (choose: on, off, status)");
    EXPECT_EQ(exits::Code(e), exits::kUsage);
  }
}

TEST_F(HelpersTest, OneLineCollapsesAndCuts) {
  const struct {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"  a\tb\n\nc  ", 10, "a b c"},
      {"line one\r\nline two", 160, "line one line two"},
      {"a\u00a0\u2003b", 10, "a b"},  // Unicode spaces count as white space
      {"ééééé", 3, "ééé"},            // cut by characters, not bytes
      {"abc", 0, ""},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in, c.n), c.want) << c.in;
  EXPECT_EQ(oneLine(std::string(200, 'x'), 160).size(), 160u);
}

TEST_F(HelpersTest, EmitRawReindentsKeepingNumberTexts) {
  emitRaw(R"({"b":1.50,"a":[],"c":{"d":"x\u0041"}})");
  // Decoding and printing again would turn 1.50 into 1.5 and the escape into A; both must come
  // through as written.
  EXPECT_EQ(cap.out(),
            "{\n  \"b\": 1.50,\n  \"a\": [],\n  \"c\": {\n    \"d\": \"x\\u0041\"\n  }\n}\n");
}

TEST_F(HelpersTest, EmitRawOfNonJSONPrintsNothing) {
  EXPECT_THROW(emitRaw("<html>oops</html>"), Error);
  EXPECT_THROW(emitRaw(""), Error);
  EXPECT_EQ(cap.out(), "");
}

TEST_F(HelpersTest, SmallTextHelpers) {
  EXPECT_EQ(orDefault("", "duplicate"), "duplicate");
  EXPECT_EQ(orDefault("near", "duplicate"), "near");
  EXPECT_EQ(firstNonEmpty({"", "", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
}

}  // namespace
}  // namespace zindle::cli
