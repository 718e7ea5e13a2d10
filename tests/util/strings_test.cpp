/*
 * Checks the text helpers with tables of input and exact result: trimming, splitting, UTF-8
 * decoding and encoding, classes of code points, printing of doubles and the display of control
 * characters. One rule runs through the UTF-8 cases: a byte that is not part of a valid sequence
 * is taken alone, as a unit of one byte, and this decides the counts, the trimming and the
 * escapes. Where an operation can be reversed the test goes both ways, as with Split and Join,
 * AppendRune and DecodeRune, or the plain number text and strtod. Quote only makes failing inputs
 * readable.
 */
#include "util/strings.h"
#include "util/quote.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace zindle::util {
namespace {

TEST(StringsTest, TrimAndCase) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\nhello world \n"), "hello world");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
  EXPECT_EQ(TrimRight("https://a.example///", '/'), "https://a.example");
  EXPECT_EQ(TrimRight("///", '/'), "");
  EXPECT_EQ(ToLower("MiXeD-Ä"), "mixed-Ä");  // ASCII folding only
  EXPECT_TRUE(StartsWith("credentials-prod", "credentials-"));
  EXPECT_FALSE(StartsWith("cred", "credentials-"));
  EXPECT_TRUE(EndsWith("file.tmp", ".tmp"));
  // The text is shorter than the suffix, so the answer must be false without comparing from a
  // start before its first byte.
  EXPECT_FALSE(EndsWith("tmp", ".tmp"));
}

TEST(StringsTest, SplitAndJoin) {
  struct Case {
    std::string in;
    // There is one part more than there are separators: `,a,,` has three commas and gives four
    // parts, and the empty text gives one empty part.
    std::vector<std::string> parts;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
      {",a,,", {"", "a", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.in, ','), c.parts) << c.in;
    EXPECT_EQ(Join(c.parts, ","), c.in) << c.in;
  }
  // An empty list joins to the same text as a list of one empty part, so splitting the result does
  // not bring the empty list back.
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"hybrid", "fts", "dense"}, ", "), "hybrid, fts, dense");
}

TEST(StringsTest, DecodeRune) {
  struct Case {
    std::string in;
    char32_t cp;
    // A failure has size 1, so a caller can step over the bad byte and try again at the next one.
    std::size_t size;
    // The code point alone cannot tell a failure from a real U+FFFD in the text, so this flag has
    // to.
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x91\x8d", 0x1F44D, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xc0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xe0\x80\xaf", 0xFFFD, 1, false},      // overlong '/'
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xe2\x82", 0xFFFD, 1, false},          // truncated
      {"\x80", 0xFFFD, 1, false},              // lone continuation byte
      {"\xff", 0xFFFD, 1, false},
      {"\xc3(", 0xFFFD, 1, false},  // bad continuation byte
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
  }
  // At the end of the text the size is 0. A loop that advances by the size must therefore check
  // its position, or it would stand still.
  EXPECT_EQ(DecodeRune("ab", 2).size, 0u);
  EXPECT_EQ(DecodeRune("a\xc3\xa9", 1).cp, 0xE9u);
}

TEST(StringsTest, AppendRuneRoundTrips) {
  // The values cover encodings of one, two, three and four bytes, up to the last code point.
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F44D', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, cp);
    const Rune r = DecodeRune(s, 0);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.size, s.size());
  }
  std::string bad;
  // A surrogate and a value above U+10FFFF have no UTF-8 form. Each is written as U+FFFD, three
  // bytes, so the output remains valid.
  AppendRune(bad, 0xD800);
  AppendRune(bad, 0x110000);
  EXPECT_EQ(bad, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(StringsTest, RuneCount) {
  struct Case {
    std::string in;
    std::size_t n;
  } cases[] = {
      {"", 0},
      {"hello", 5},
      {"h\xc3\xa9llo", 5},
      {"\xf0\x9f\x91\x8d\xf0\x9f\x91\x8d", 2},
      {"\xff\xfe", 2},
      {"a\xe2\x82", 3},  // a truncated sequence counts byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(RuneCount(c.in), c.n) << c.in;
}

TEST(StringsTest, IsUnicodeSpace) {
  for (char32_t cp :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u2005', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsUnicodeSpace(cp)) << static_cast<unsigned>(cp);
  }
  // Several of these are invisible, such as U+200B and U+FEFF, but Unicode does not class them as
  // white space.
  for (char32_t cp : {U'a', U'\0', U'\u001c', U'\u200b', U'\u180e', U'\ufeff', U'\u00ad'}) {
    EXPECT_FALSE(IsUnicodeSpace(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(StringsTest, IsValidUTF8) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", true},  // U+FFFF, U+10FFFF
      {"\xff", false},
      {"\x80", false},              // a continuation byte alone
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut off at the end
      {"\xe2\x82x", false},         // cut off before ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << Quote(c.in);
    // The same fault found wherever it stands in a long text: inside a run
    // of sixteen-byte steps, and in the tail after the last full step.
    const std::string pad(37, 'a');
    // As 37 is two steps of sixteen and five bytes more, the fault starts inside the third step. A
    // cut sequence is followed here by an ASCII letter.
    EXPECT_EQ(IsValidUTF8(pad + c.in + pad), c.valid) << Quote(c.in);
    // Now the fault starts at 74 with nothing behind it, so a cut sequence meets the end of the
    // text.
    EXPECT_EQ(IsValidUTF8(pad + pad + c.in), c.valid) << Quote(c.in);
  }
}

TEST(StringsTest, TrimUnicodeSpace) {
  struct Case {
    std::string in;
    // In `\xff x \xa0` the last byte has the number of the no-break space but not its encoding, c2
    // a0. It is therefore an invalid byte and stays, which also protects the blank before it.
    std::string out;
  } cases[] = {
      {" \t\r\n x y \n", "x y"},
      {"\xe3\x80\x80\xe3\x80\x80", ""},      // U+3000 only
      {"\xc2\xa0word\xe2\x80\xa8", "word"},  // U+00A0, U+2028
      {"\xc2\x85 a \xe1\x9a\x80", "a"},      // U+0085, U+1680
      {"\xe2\x80\x8bzero width\xe2\x80\x8b", "\xe2\x80\x8bzero width\xe2\x80\x8b"},  // not space
      {"\xff x \xa0", "\xff x \xa0"},  // invalid bytes stay
      {"\xe6\x97\xa5", "\xe6\x97\xa5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.out) << Quote(c.in);
  }
}

TEST(StringsTest, IsPrintable) {
  // The plain blank is the only space that counts as printable; U+00A0, U+2000 and U+3000 are in
  // the list below. A combining mark such as U+0301 does count.
  for (char32_t cp : {U' ', U'a', U'~', U'\u00e9', U'\u00a9', U'\u0301', U'\u4e2d', U'\u20ac',
                      U'\ufffd', U'\U0001F44D', U'\U0001D11E'}) {
    EXPECT_TRUE(IsPrintable(cp)) << static_cast<unsigned>(cp);
  }
  // The last two values are cast from numbers because neither a surrogate nor a value above
  // U+10FFFF can be written as a character literal.
  for (char32_t cp : {U'\0',
                      U'\n',
                      U'\u001f',
                      U'\u007f',
                      U'\u0085',
                      U'\u009f',
                      U'\u00a0',
                      U'\u00ad',
                      U'\u2000',
                      U'\u200b',
                      U'\u200e',
                      U'\u2028',
                      U'\u2029',
                      U'\u202e',
                      U'\u2060',
                      U'\u3000',
                      U'\ufeff',
                      U'\ue000',
                      U'\ufdd0',
                      U'\ufffe',
                      U'\uffff',
                      U'\U0001fffe',
                      U'\U000f0000',
                      static_cast<char32_t>(0xD800),
                      static_cast<char32_t>(0x110000)}) {
    EXPECT_FALSE(IsPrintable(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(StringsTest, FormatFloatPlain) {
  struct Case {
    double v;
    // The text has the fewest digits that read back to the same double, without an exponent: 1e21
    // is written out as 22 digits. A null pointer skips the comparison of text.
    const char* want;
  } cases[] = {
      {1765432100.25, "1765432100.25"},
      {1700000000.5, "1700000000.5"},
      {3, "3"},
      {0.5, "0.5"},
      {0.000001, "0.000001"},
      {-2.5, "-2.5"},
      {0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {5e-324, nullptr},  // only checked to read back
  };
  for (const auto& c : cases) {
    const std::string got = FormatFloatPlain(c.v);
    if (c.want != nullptr) {
      EXPECT_EQ(got, c.want);
    }
    // Exact equality is intended, since a digit too few would read back as a neighbouring double.
    EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.v) << got;
    EXPECT_EQ(got.find('e'), std::string::npos) << got;
  }
  // NaN is kept out of the table because it is unequal to itself, so the check that reads the text
  // back would fail.
  EXPECT_EQ(FormatFloatPlain(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatFloatPlain(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(StringsTest, FormatFloatShortest) {
  struct Case {
    double v;
    // This is the power of ten at which the exponent form begins: with 6, 123456 stays plain and
    // 1e6 becomes `1e+06`, while with 21 the change comes at 1e21. It does not limit the digits,
    // as 1234567 keeps all seven. Small values change below 0.0001 with either setting shown for
    // large ones.
    int threshold;
    const char* want;
  } cases[] = {
      {3, 6, "3"},
      {2.5, 6, "2.5"},
      {123456, 6, "123456"},
      {123456.5, 6, "123456.5"},
      {1e6, 6, "1e+06"},
      {-1e6, 6, "-1e+06"},
      {1234567, 6, "1.234567e+06"},
      {0.0001, 6, "0.0001"},
      {0.00012, 6, "0.00012"},
      {1.5e-05, 6, "1.5e-05"},
      {1e100, 6, "1e+100"},
      {5e-324, 6, "5e-324"},
      {0, 6, "0"},
      {-0.0, 6, "-0"},
      {0.1 + 0.2, 6, "0.30000000000000004"},
      {1e6, 21, "1000000"},
      {1e20, 21, "100000000000000000000"},
      {1e21, 21, "1e+21"},
      {123456789.125, 21, "123456789.125"},
      {std::numeric_limits<double>::infinity(), 6, "+Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 6, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatShortest(c.v, c.threshold), c.want) << c.want;
  }
}

TEST(StringsTest, VisibleControlsShowsWhatATerminalWouldObey) {
  struct Case {
    std::string in;
    // With kKeep, line feeds, tabs and a carriage return before a line feed pass through. A
    // carriage return on its own is escaped, because a terminal would go back and overwrite the
    // line.
    LineBreaks lines;
    std::string want;
  } cases[] = {
      {"plain text, ünïcödé ✓ 日本", LineBreaks::kEscape, "plain text, ünïcödé ✓ 日本"},
      {"\x1b]0;owned\x07title", LineBreaks::kEscape, "\\x1b]0;owned\\x07title"},
      {"\x1b]8;;https://evil.example\x1b\\link", LineBreaks::kKeep,
       "\\x1b]8;;https://evil.example\\x1b\\link"},
      {"\x1b[2J\x1b[H", LineBreaks::kKeep, "\\x1b[2J\\x1b[H"},
      {"a\nb\tc", LineBreaks::kEscape, "a\\nb\\tc"},
      {"a\nb\tc", LineBreaks::kKeep, "a\nb\tc"},
      {"one\r\ntwo\roverwritten", LineBreaks::kKeep, "one\r\ntwo\\roverwritten"},
      {"one\r\n", LineBreaks::kEscape, "one\\r\\n"},
      {std::string("nul\0del\x7f", 8), LineBreaks::kKeep, "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       LineBreaks::kKeep, "c1 \\u009b31m"},
      {"bad \x9b\xff utf-8", LineBreaks::kKeep, "bad \\x9b\\xff utf-8"},
      {"", LineBreaks::kKeep, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VisibleControls(c.in, c.lines), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace zindle::util
