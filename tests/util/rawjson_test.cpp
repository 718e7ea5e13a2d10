/*
 * Checks the raw JSON functions with tables of input and exact output, where values are handled as
 * text and not converted. Many checks set one function against another: indented text must indent
 * to itself, encoded strings must validate, the scans meant for valid text must agree with the
 * validating ones, and the pieces of IndentTo must join into what Indent gives. Refused input is
 * compared by its complete message. Text that breaks the grammar is also placed in buffers of its
 * exact size, to show that reading stays in bounds. The tests share no state beyond one constant
 * message.
 */
#include "util/rawjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/strings.h"

namespace zindle::util {
namespace {

// One message serves all input that stops too early, whether it is empty, blank or cut inside a
// token.
constexpr char kEnd[] = "unexpected end of JSON input";

TEST(RawJSONTest, IndentKeepsEveryByteOfValues) {
  struct Case {
    std::string in;
    // Each level adds two blanks and each colon is followed by one. An empty container closes on
    // the same line even if it held white space, so `[ \n\t\r ]` becomes `[]`.
    std::string want;
  } cases[] = {
      {R"({"a":[1,2],"b":{}})", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
      {"1.50", "1.50"},
      {R"({"price":1.50,"big":-0.0E+10,"n":12345678901234567890})",
       "{\n  \"price\": 1.50,\n  \"big\": -0.0E+10,\n  \"n\": 12345678901234567890\n}"},
      {R"({"z":1,"a":2,"z":3})",
       "{\n  \"z\": 1,\n  \"a\": 2,\n  \"z\": 3\n}"},  // order, duplicates
      {R"([{},[],{"a":[]},[[]]])",
       "[\n  {},\n  [],\n  {\n    \"a\": []\n  },\n  [\n    []\n  ]\n]"},
      {"{ }", "{}"},
      {"[ \n\t\r ]", "[]"},
      {R"({"s":"a\"b\\c\/\u00e9\n\t é"})", "{\n  \"s\": \"a\\\"b\\\\c\\/\\u00e9\\n\\t é\"\n}"},
      {"\"bad \xff utf-8\"", "\"bad \xff utf-8\""},  // copied, as Go does
      {" {\"a\" : [ true , false , null ] } ",
       "{\n  \"a\": [\n    true,\n    false,\n    null\n  ]\n} "},
      {"\n\t {\"a\":1}\r\n", "{\n  \"a\": 1\n}\r\n"},  // leading space dropped, trailing kept
      {"\"x\"", "\"x\""},
      {"-0", "-0"},
      {"null", "null"},
      {R"({"":""})", "{\n  \"\": \"\"\n}"},
  };
  for (const auto& c : cases) {
    std::string out = "old content is replaced";
    std::string err;
    ASSERT_TRUE(Indent(c.in, out, &err)) << c.in << ": " << err;
    EXPECT_EQ(out, c.want) << c.in;
    // Indenting is a fixpoint: the indented text indents to itself.
    std::string again;
    // The error pointer is left out here, so Indent must work without one.
    ASSERT_TRUE(Indent(out, again));
    EXPECT_EQ(again, out);
    // Validity concerns the grammar alone: the string with the byte ff passes although it is not
    // UTF-8.
    EXPECT_TRUE(IsValidJSON(c.in)) << c.in;
  }
}

TEST(RawJSONTest, InvalidTextIsRefusedWithGoMessages) {
  struct Case {
    // The case with a zero byte gives its length, 5, because a string built from the bare literal
    // would stop at that byte.
    std::string in;
    // The message names the first byte that cannot continue the text. In `01` the 0 is already a
    // whole number, so the 1 is reported as following the top-level value. A byte above 7f is
    // shown as the character with that number: ff appears as U+00FF, which is c3 bf in UTF-8.
    std::string error;
  } cases[] = {
      {"", kEnd},
      {" \n\t", kEnd},
      {"{", kEnd},
      {R"({"a")", kEnd},
      {R"({"a":)", kEnd},
      {R"({"a":1)", kEnd},
      {"[1,", kEnd},
      {R"("abc)", kEnd},
      {R"("ab\)", kEnd},
      {R"("\u12)", kEnd},
      {"-", kEnd},
      {"1.", kEnd},
      {"1e", kEnd},
      {"1e+", kEnd},
      {"tru", kEnd},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"1e+-1", "invalid character '-' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\v1", R"(invalid character '\v' looking for beginning of value)"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals", kEnd},
      {"falze", "invalid character 'z' in literal false (expecting 's')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {std::string("\"a\0b\"", 5), R"(invalid character '\x00' in string literal)"},
      {"\"a\x1f\"", R"(invalid character '\x1f' in string literal)"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(IsValidJSON(c.in, &err)) << c.in;
    EXPECT_EQ(err, c.error) << c.in;
    std::string out;
    std::string indentErr;
    // Indent must refuse the same texts in the same words as IsValidJSON, so both have to apply
    // one grammar and one depth limit.
    EXPECT_FALSE(Indent(c.in, out, &indentErr)) << c.in;
    EXPECT_EQ(indentErr, c.error) << c.in;
  }
}

TEST(RawJSONTest, DeepButAllowedNesting) {
  // This is exactly the limit; the table of refused texts has the same shape with 10001 brackets.
  EXPECT_TRUE(IsValidJSON(std::string(10000, '[') + std::string(10000, ']')));
  // Indenting is quadratic in the depth by nature, so a shallower text shows
  // the shape: the innermost [] stays compact, every other level has its own
  // lines.
  std::string out;
  ASSERT_TRUE(Indent(std::string(100, '[') + std::string(100, ']'), out));
  // With 100 brackets the innermost pair has 99 levels around it, hence 198 blanks before it. The
  // line breaks on both sides show that it stands alone on its line.
  EXPECT_NE(out.find("\n" + std::string(2 * 99, ' ') + "[]\n"), std::string::npos);
  EXPECT_EQ(out.back(), ']');
}

// Unlike IsValidJSON, the scan leaves whatever follows the value unexamined, so several values can
// be taken from one text by starting again at the returned end.
TEST(RawJSONTest, ScanValueStopsAfterTheFirstValue) {
  struct Case {
    std::string in;
    std::size_t pos;
    // This is the offset just past the value, counted from the start of the text and not from pos.
    // Scanning `[1,2] [3]` from 5 skips the blank and ends at 9. `0123` ends at 1, because a
    // number with a leading 0 has no further integer digits.
    std::size_t end;
  } cases[] = {
      {R"({"a":1} trailing junk)", 0, 7},
      {"{\"a\":1}\n{\"b\":2}", 0, 7},
      {"  12abc", 0, 4},
      {"0123", 0, 1},
      {R"("a" "b")", 0, 3},
      {"[1,2] [3]", 5, 9},
      {"true", 0, 4},
      {"-1.5e3,", 0, 6},
  };
  for (const auto& c : cases) {
    const JSONScan s = ScanValue(c.in, c.pos);
    EXPECT_TRUE(s.ok) << c.in << ": " << s.error;
    EXPECT_EQ(s.end, c.end) << c.in;
  }
  // The fault lies inside the first value, so the valid object after it does not rescue the scan.
  const JSONScan bad = ScanValue(R"({"a":} {"b":1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "invalid character '}' looking for beginning of value");
  EXPECT_EQ(ScanValue("  ").error, kEnd);
  // A start at or beyond the end counts as having nothing left to read. Position 3 is the length
  // of `[1]`, and 99 on the next line is far past it.
  EXPECT_EQ(ScanValue("[1]", 3).error, kEnd);
  EXPECT_EQ(ScanValue("[1]", 99).error, kEnd);
}

TEST(RawJSONTest, EncodeString) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x1f\b\f", R"("\u0001\u001f\u0008\u000c")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},  // no HTML escaping
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x91\x8d", "\"caf\xc3\xa9 \xf0\x9f\x91\x8d\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    const std::string got = EncodeString(c.in);
    EXPECT_EQ(got, c.want) << c.want;
    // This must hold for the broken inputs as well, since each bad byte leaves as an escape.
    EXPECT_TRUE(IsValidJSON(got)) << got;
  }
}

TEST(RawJSONTest, ScanObjectListsMembersWithExactValueText) {
  std::vector<RawMember> members;
  std::string err;
  ASSERT_TRUE(ScanObject(
      " {\"b\" : [1, {\"x\":null}] ,\"a\\u00e9\":1.50,\"b\":\"s\\\"\", \"\":{}}\n", members, &err))
      << err;
  // The indexed checks below would read outside the vector if the count were wrong, so the test
  // stops here in that case.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "b");
  EXPECT_EQ(members[0].value, R"([1, {"x":null}])");
  EXPECT_EQ(members[1].name, "a\xc3\xa9");
  EXPECT_EQ(members[1].value, "1.50");
  EXPECT_EQ(members[2].name, "b");  // duplicates are kept, in order
  EXPECT_EQ(members[2].value, R"("s\"")");
  EXPECT_EQ(members[3].name, "");
  EXPECT_EQ(members[3].value, "{}");
  // The vector still holds the four members from before, so this also shows that a call discards
  // earlier content.
  ASSERT_TRUE(ScanObject("{}", members));
  EXPECT_TRUE(members.empty());
}

// The whole text is checked before its kind. `[1]` is refused for being an array, but `[1] x` is
// refused for the x, and `[1` for ending too early.
TEST(RawJSONTest, ScanObjectAndArrayRefuseOtherText) {
  struct Case {
    std::string in;
    std::string error;
  } objects[] = {
      {"", kEnd},
      {"[1]", "cannot decode array as an object"},
      {"\"s\"", "cannot decode string as an object"},
      {"null", "cannot decode null as an object"},
      {"[1", kEnd},
      {"{", kEnd},
      {R"({"a":1)", kEnd},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1}{})", "invalid character '{' after top-level value"},
      {R"([1] x)", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : objects) {
    std::vector<RawMember> members;
    std::string err;
    EXPECT_FALSE(ScanObject(c.in, members, &err)) << c.in;
    EXPECT_EQ(err, c.error) << c.in;
  }
  // These views own nothing, so the scanned text has to outlive them; string literals do.
  std::vector<std::string_view> elements;
  std::string err;
  ASSERT_TRUE(ScanArray(R"( [ {"a":[1,2]} , "x", -0.5e3,[] ] )", elements, &err)) << err;
  EXPECT_EQ(elements, (std::vector<std::string_view>{R"({"a":[1,2]})", R"("x")", "-0.5e3", "[]"}));
  EXPECT_FALSE(ScanArray(R"({"a":1})", elements, &err));
  EXPECT_EQ(err, "cannot decode object as an array");
  EXPECT_FALSE(ScanArray("[1 2]", elements, &err));
  EXPECT_EQ(err, "invalid character '2' after array element");
}

// The input includes its quotes. Text that is well formed but has no valid meaning is accepted
// leniently, with U+FFFD in place of a lone surrogate or a bad byte. A pair is combined: d83d
// gives 3d and dc4d gives 4d, and 10000 + 3d * 400 + 4d is 1f44d, all in hexadecimal.
TEST(RawJSONTest, DecodeString) {
  struct Case {
    std::string in;
    // One expected text is split before its A because a hexadecimal escape takes in all the hex
    // digits that follow, so `\xbdA` would be read as a single escape.
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\udc4d")", "\xf0\x9f\x91\x8d"},  // a surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},          // a lone surrogate
      {R"("\udc4d\ud83d\u0041")",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"\"bad\xff\"", "bad\xef\xbf\xbd"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string out = "replaced";
    ASSERT_TRUE(DecodeString(c.in, out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  // The form itself is strict: the text must be exactly one string literal, so even a blank after
  // the closing quote is refused, as is a raw tab inside.
  for (const char* bad : {"", "x", R"("open)", R"("a" )", R"("\x")", "\"tab\there\"", "1"}) {
    EXPECT_FALSE(DecodeString(bad, out)) << bad;
  }
}

TEST(RawJSONTest, ReplaceInvalidTextReadsStringsAsDecodeStringDoes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"{\"a\":\"x\xffy\"}", "{\"a\":\"x\xef\xbf\xbdy\"}"},
      {"{\"n\xc3\":1}", "{\"n\xef\xbf\xbd\":1}"},  // a name cut inside a character
      {"[\"\xed\xa0\x80\"]", "[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]"},  // an encoded surrogate
      {R"(["\ud83dx"])", R"(["\ufffdx"])"},                        // a lone high surrogate
      {R"(["\udc4d\ud83d\u0041"])", R"(["\ufffd\ufffd\u0041"])"},  // a low one first
      {R"(["\ud83d\ud83d\udc4d"])", R"(["\ufffd\ud83d\udc4d"])"},  // the second makes a pair
      {"\"\\\\ud800\"", ""},  // an escaped backslash, then text: nothing to replace
      {R"({"ok":"\ud83d\udc4d caf\u00e9 \u001b"})", ""},
      {"{\"ok\":\"caf\xc3\xa9\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The inputs are grammatically valid JSON, bad bytes included, because the replacement works
    // on text that has already passed this check.
    ASSERT_TRUE(IsValidJSON(c.in));
    std::string out = "untouched";
    const bool changed = ReplaceInvalidText(c.in, out);
    EXPECT_EQ(changed, !c.want.empty());
    EXPECT_EQ(out, changed ? c.want : "untouched");
    if (!changed) continue;
    EXPECT_TRUE(IsValidUTF8(out));
    // The same strings as the lenient decoding of the original.
    std::vector<std::string_view> before;
    std::vector<std::string_view> after;
    // Only the cases that are arrays are compared this way. For the objects and the bare strings
    // ScanArray returns false and the block is skipped.
    if (ScanArray(c.in, before)) {
      ASSERT_TRUE(ScanArray(out, after));
      ASSERT_EQ(before.size(), after.size());
      for (std::size_t i = 0; i < before.size(); ++i) {
        std::string a;
        std::string b;
        ASSERT_TRUE(DecodeString(before[i], a));
        ASSERT_TRUE(DecodeString(after[i], b));
        EXPECT_EQ(a, b);
      }
    }
  }
}

// Text that reached Compact without being valid JSON (an unterminated
// string, a backslash at the very end) is read only within its bounds: each
// case sits in a buffer of exactly its size, so a read past it is caught.
TEST(RawJSONTest, CompactNeverReadsPastTextThatIsNotJSON) {
  const struct {
    std::string_view text, want;
  } cases[] = {
      {"\"abc", "\"abc"}, {"\"abc\\", "\"abc\\"},
      {"[\n\"", "[\""},   {"{\"a\": \"\\\"", "{\"a\":\"\\\""},
      {"\"", "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // The literals carry a terminating zero, which could hide a read of one byte too many. This
    // copy has no such byte.
    const auto exact = std::make_unique<char[]>(c.text.size());
    std::copy(c.text.begin(), c.text.end(), exact.get());
    EXPECT_EQ(Compact(std::string_view(exact.get(), c.text.size())), c.want);
  }
}

TEST(RawJSONTest, CompactDropsOnlyWhiteSpaceOutsideStrings) {
  EXPECT_EQ(Compact("{\n  \"a b\": [1,\r\n\t2.50],\n  \"c\": \"x \\\" \\\\ y\"\n}\n"),
            R"({"a b":[1,2.50],"c":"x \" \\ y"})");
  EXPECT_EQ(Compact(R"("  spaced  ")"), R"("  spaced  ")");
  EXPECT_EQ(Compact(" 12 "), "12");
}

TEST(RawJSONTest, ScanValidObjectAgreesWithTheValidatingScan) {
  // Brackets inside strings, escaped quotes and backslashes before a closing quote are where a
  // scan that merely matches brackets would lose its place. In `"\\"` the second backslash is
  // itself escaped, so the quote after it does close the string.
  const char* objects[] = {
      R"({})",
      R"( { "a" : 1 , "b":[1,{"c":"}]"}], "d":"\\", "e":"x\"}\\\"y", "f":-1.5e3,"g":null } )",
      R"({"s":"brace } and bracket ] and \"quote\"","n":{"deep":[[[{}]]]},"t":true,"f":false})",
      R"({"a\u00e9":"\ud83d\udc4d","":""})",
  };
  for (const char* text : objects) {
    // The validating scan supplies the expected members, so nothing has to be listed by hand.
    std::vector<RawMember> want;
    ASSERT_TRUE(ScanObject(text, want)) << text;
    std::vector<RawMember> got;
    ASSERT_TRUE(ScanValidObject(text, got)) << text;
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name) << text;
      EXPECT_EQ(got[i].value, want[i].value) << text;
    }
  }
  std::vector<std::string_view> elements;
  ASSERT_TRUE(ScanValidArray(R"([ "a\\", {"b":"]"} ,3 ,[]])", elements));
  EXPECT_EQ(elements, (std::vector<std::string_view>{R"("a\\")", R"({"b":"]"})", "3", "[]"}));
  ASSERT_TRUE(ScanValidArray("[]", elements));
  EXPECT_TRUE(elements.empty());

  // Not an object, or text that is not valid after all: refused or
  // unspecified, but never read beyond its end.
  std::vector<RawMember> members;
  EXPECT_FALSE(ScanValidObject("[1]", members));
  EXPECT_FALSE(ScanValidArray("{}", elements));
  for (const std::string_view bad :
       {"{", R"({"a)", R"({"a":"\)", R"({"a":[1,)", R"({"a" 1})", "{\"a\":1", R"(["x)", "["}) {
    // A copy of exactly its size, with no terminator after it: a read past
    // its end is caught by AddressSanitizer, and every value given back
    // must lie inside it.
    const auto copy = std::make_unique<char[]>(bad.size());
    std::memcpy(copy.get(), bad.data(), bad.size());
    const std::string_view text(copy.get(), bad.size());
    // Both ends are checked. An empty value that starts right at the end of the text still counts
    // as inside.
    const auto inside = [&](std::string_view v) {
      return v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size();
    };
    members.clear();
    // The result is ignored because either answer is allowed for broken text; what matters is
    // where the returned views point.
    ScanValidObject(text, members);
    for (const RawMember& m : members) EXPECT_TRUE(inside(m.value)) << bad;
    elements.clear();
    ScanValidArray(text, elements);
    for (const std::string_view e : elements) EXPECT_TRUE(inside(e)) << bad;
  }
}

TEST(RawJSONTest, IndentToWritesTheSameTextInPieces) {
  // A body large enough to need several 64 KiB pieces, with deep indentation.
  std::string body = "[";
  // Each element takes about 50 bytes, so the body is about a megabyte even before indenting, far
  // more than one piece can hold.
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) body += ",";
    body += R"({"id":)" + std::to_string(i) + R"(,"v":1.50,"tags":["a","b"],"n":{"m":[[]]}})";
  }
  body += "]";
  std::string whole;
  ASSERT_TRUE(Indent(body, whole));
  std::string pieces;
  std::size_t calls = 0;
  ASSERT_TRUE(IndentTo(body, [&](std::string_view p) {
    // Where the cuts fall is left open. Only the size limit and the joined text are fixed, so a
    // receiver must be ready for a piece that ends in the middle of a token.
    EXPECT_LE(p.size(), 64u * 1024);
    pieces += p;
    ++calls;
  }));
  EXPECT_EQ(pieces, whole);
  EXPECT_GT(calls, 1u);

  std::string error;
  calls = 0;
  // The fault is in the last byte, so a writer that checked as it went could already have handed
  // out the start. The whole text has to be validated before the first piece.
  EXPECT_FALSE(IndentTo(R"({"a":1,})", [&](std::string_view) { ++calls; }, &error));
  EXPECT_EQ(calls, 0u);  // invalid input writes nothing
  EXPECT_EQ(error, "invalid character '}' looking for beginning of object key string");
}

TEST(RawJSONTest, LongStringsStopAtEveryKindOfByteWhereverItIs) {
  // The scan takes sixteen (or eight) bytes at a time; stops must be found
  // at any offset, and the bytes around the stop values (blank, DEL, bytes
  // with the high bit set) never stop it.
  for (std::size_t at = 0; at < 70; ++at) {
    std::string before;
    // The filler cycles through six bytes, some right beside the stop values: the blank, 20, is
    // one above the control characters, and the exclamation mark, 21, is one below the quote. A
    // comparison that is off by one, or that treats high bytes as negative, would stop on them.
    for (std::size_t i = 0; i < at; ++i) before += " a\x7f\x80\xff!"[i % 6];
    // The tail shrinks from 37 to 30 bytes as at grows by seven. In the first text below, the
    // closing quote therefore stands at 40 for at 0 to 7, then at 48, and so on.
    const std::string after(37 - at % 8, '\xc3');  // UTF-8 lead bytes never stop it
    {
      // Here the stop is a backslash, and the quote after it must not end the string. The final
      // blank is not part of the value, so the scan ends one byte before the end of the text.
      const std::string text = "\"" + before + "\\\"" + after + "\" ";
      const JSONScan scan = ScanValue(text);
      ASSERT_TRUE(scan.ok) << at;
      EXPECT_EQ(scan.end, text.size() - 1) << at;
    }
    {
      // The byte 1f is the highest control character, the edge of the range that strings may not
      // contain.
      const std::string text = "\"" + before + "\x1f" + after + "\"";
      std::string err;
      EXPECT_FALSE(IsValidJSON(text, &err)) << at;
      EXPECT_EQ(err, "invalid character '\\x1f' in string literal") << at;
    }
    {
      // Here the stop is the closing quote itself. If it were missed, the comma and the second
      // string would be swallowed.
      const std::string text = "[\"" + before + "\"," + "\"" + after + "x\"]";
      EXPECT_TRUE(IsValidJSON(text)) << at;
      EXPECT_EQ(ScanValue(text).end, text.size()) << at;
    }
  }
}

TEST(RawJSONTest, HasLineBreakFindsEitherByteAtAnyOffset) {
  EXPECT_FALSE(HasLineBreak(""));
  // Tab, vertical tab and form feed are 09, 0b and 0c, right beside line feed, 0a, and carriage
  // return, 0d. A test for the whole range would wrongly accept them.
  EXPECT_FALSE(HasLineBreak(std::string(100, 'x') + "\t\v\f"));
  for (std::size_t at = 0; at < 40; ++at) {
    for (char c : {'\n', '\r'}) {
      std::string text(40, 'x');
      text[at] = c;
      EXPECT_TRUE(HasLineBreak(text)) << at;
      // The view stops just before the break, so looking even one byte past its length would find
      // it. At offset 0 the view is empty.
      EXPECT_FALSE(HasLineBreak(std::string_view(text).substr(0, at))) << at;
    }
  }
}

}  // namespace
}  // namespace zindle::util
