/*
 * Tests editing of JSON that may hold comments, trailing commas and a byte-order mark. Blank
 * overwrites these extensions with spaces, which leaves strict JSON whose offsets still fit the
 * original text. Commented offers that strict view through Plain, and applies Set and Delete to
 * the original, which Text returns. The tests go from blanking to reading to single edits, and end
 * with an install and uninstall that must cancel out, and with an edit that is refused.
 */
#include <gtest/gtest.h>

#include "jsonedit/jsonedit.h"
#include "support/testenv.h"
#include "util/rawjson.h"

namespace zindle::jsonedit {
namespace {

using testing::ErrorFrom;

// An ordered_json keeps type before command; the install test compares the written text, so a type
// that sorts its names would fail it.
const nlohmann::ordered_json kEntry = {{"type", "stdio"}, {"command", "zindle"}};

TEST(BlankTest, CommentsTrailingCommasAndMarkBecomeSpacesOfTheSameLength) {
  struct Case {
    std::string text, blank;
    bool comments, commas, mark;
  };
  for (const Case& c : {
           Case{"{\"a\":1} // x", "{\"a\":1}     ", true, false, false},
           Case{"{/* a\r\nb */\"a\":[1,],}", "{    \r\n    \"a\":[1 ] }", true, true, false},
           Case{"\xEF\xBB\xBF{}", "   {}", false, false, true},
           // Inside strings nothing is a comment or a trailing comma.
           Case{R"({"u":"http://x/*y*/",})", R"({"u":"http://x/*y*/" })", false, true, false},
           Case{R"({"q":"\"//",})", R"({"q":"\"//" })", false, true, false},
           // A comma that follows no value stays, for the scanner to refuse.
           Case{"[,]", "[,]", false, false, false},
           Case{"{\"a\":1,,}", "{\"a\":1,,}", false, false, false},
       }) {
    // Declared inside the loop so that each case starts with fresh flags; one found in an earlier
    // case cannot carry over.
    Extensions found;
    EXPECT_EQ(Blank(c.text, &found), c.blank) << c.text;
    EXPECT_EQ(found.comments, c.comments) << c.text;
    EXPECT_EQ(found.trailingCommas, c.commas) << c.text;
    EXPECT_EQ(found.byteOrderMark, c.mark) << c.text;
  }
  // A block comment left open is an error; blanking to the end of the text would hide whatever the
  // comment swallowed.
  EXPECT_EQ(ErrorFrom([] { Blank("{} /* open"); }).message(), "unterminated comment");
}

TEST(CommentedTest, ReadsWhatAStrictReaderWouldReadWithoutTheComments) {
  // Combines all three extensions in one document, with commas trailing in an array, in a nested
  // object and at the top level.
  const Commented doc(
      "\xEF\xBB\xBF// settings\n{\n  \"servers\": { /* none */ \"a\": {\"x\": [1, 2,],}, },\n}\n");
  EXPECT_EQ(doc.Plain().Keys(), std::vector<std::string>{"servers"});
  const Object servers = doc.Plain().Child("servers");
  EXPECT_EQ(servers.Keys(), std::vector<std::string>{"a"});
  EXPECT_TRUE(doc.Found().comments && doc.Found().trailingCommas && doc.Found().byteOrderMark);

  // Allowing extensions does not loosen the rest of the grammar. A doubled comma, a second object
  // after the first, a member whose value is only a comment and a comma with no member before it
  // are all refused when the object is built.
  for (const char* bad : {"{\"a\":1,,}", "[1]", "{} {}", "{\"a\": /* x */}", "{,}"}) {
    EXPECT_THROW(Commented{bad}, Error) << bad;
  }
  EXPECT_EQ(ErrorFrom([] { Commented("[1]"); }).message(), "not a JSON object");
}

// Each edit changes the bytes of one member and nothing else.
TEST(CommentedTest, SetAndDeleteKeepEveryOtherByte) {
  struct Case {
    const char* what;
    // The whole document before and after the edit is compared, so a lost comment, a moved comma
    // or a changed line ending fails the case.
    std::string before;
    std::vector<std::string> path;
    bool remove;
    std::string after;
  };
  const nlohmann::ordered_json v = 1;
  // Every case edits this same path, whether servers exists, is null, is missing or is no object
  // at all.
  const std::vector<std::string> sz = {"servers", "z"};
  // Adding after a last member puts the comma straight behind the old value, not behind its
  // comment: "0 // first" becomes "0, // first". Indentation and line endings follow the document,
  // so the CRLF case with four spaces gets its new inner member at eight. Where there is no layout
  // to follow, as in a text of comments alone, the result uses two spaces and ends with a line
  // break.
  for (const Case& c : {
           Case{"added after the last member, its line comment kept on its line",
                "{\n\t\"servers\": {\n\t\t\"a\": 0 // first\n\t}\n}\n", sz, false,
                "{\n\t\"servers\": {\n\t\t\"a\": 0, // first\n\t\t\"z\": 1\n\t}\n}\n"},
           Case{"added after a last member whose line ends after its value",
                "{\n  \"servers\": {\n    \"a\": 0\n  }\n}", sz, false,
                "{\n  \"servers\": {\n    \"a\": 0,\n    \"z\": 1\n  }\n}"},
           Case{"a trailing comma stays after the new last member",
                "{\n  \"servers\": {\n    \"a\": 0,\n  },\n}", sz, false,
                "{\n  \"servers\": {\n    \"a\": 0,\n    \"z\": 1,\n  },\n}"},
           Case{"replaced in place, with the comment inside the old value",
                "{\"servers\": {\n  \"z\": [ /* old */ 0],\n  \"b\": 2 }}", sz, false,
                "{\"servers\": {\n  \"z\": 1,\n  \"b\": 2 }}"},
           Case{"a missing servers object is made, CRLF kept",
                "{\r\n    \"x\": true // keep\r\n}\r\n", sz, false,
                "{\r\n    \"x\": true, // keep\r\n    \"servers\": {\r\n        \"z\": 1\r\n    "
                "}\r\n}\r\n"},
           Case{"an empty object grows above its comment-free closing line",
                "{\n  // mine\n  \"servers\": {\n    // none yet\n  }\n}", sz, false,
                "{\n  // mine\n  \"servers\": {\n    // none yet\n    \"z\": 1\n  }\n}"},
           Case{"servers: null becomes an object", "{\"servers\": null}", sz, false,
                "{\"servers\": {\"z\":1}}"},
           Case{"one-line objects stay on one line", "{\"servers\": {\"a\": 0}} // c", sz, false,
                "{\"servers\": {\"a\": 0, \"z\": 1}} // c"},
           Case{"only comments: the object goes after them", "// nothing yet\n", sz, false,
                "// nothing yet\n{\n  \"servers\": {\n    \"z\": 1\n  }\n}\n"},
           Case{"byte-order mark alone is kept", "\xEF\xBB\xBF", sz, false,
                "\xEF\xBB\xBF{\n  \"servers\": {\n    \"z\": 1\n  }\n}\n"},
           Case{"removing the last member takes the comma before it, not the comment",
                "{\"servers\": {\n  \"a\": 0, // first\n  \"z\": {\n    // mine\n  }\n}}", sz, true,
                "{\"servers\": {\n  \"a\": 0 // first\n}}"},
           Case{"removing a middle member takes its own comma",
                "{\"servers\": {\n  \"a\": 0,\n  \"z\": 1, /* after */\n  \"b\": 2\n}}", sz, true,
                "{\"servers\": {\n  \"a\": 0,\n  /* after */\n  \"b\": 2\n}}"},
           Case{"removing the last member of an object with a trailing comma keeps one",
                "{\"servers\": {\n  \"a\": 0,\n  \"z\": 1,\n}}", sz, true,
                "{\"servers\": {\n  \"a\": 0,\n}}"},
           Case{"an emptied object becomes {}", "{\n  \"servers\": {\n    \"z\": 1\n  }\n}", sz,
                true, "{\n  \"servers\": {}\n}"},
           Case{"every member of the name goes", "{\"servers\": {\"z\": 1, \"a\": 0, \"z\": 2}}",
                sz, true, "{\"servers\": {\"a\": 0}}"},
           Case{"nothing to remove changes nothing", "{\"servers\": 5 /* c */}", sz, true,
                "{\"servers\": 5 /* c */}"},
       }) {
    Commented doc(c.before);
    if (c.remove) {
      doc.Delete(c.path);
    } else {
      doc.Set(c.path, v);
    }
    // Checked before the reparse below, since a result can read back correctly and still have lost
    // a comment or changed its spacing.
    EXPECT_EQ(doc.Text(), c.after) << c.what;
    // The result reads back (as JSON with comments) to the edit.
    const Commented again(doc.Text());
    // The case with nothing to remove leaves servers as the number 5. Child would refuse that, and
    // there is no member to look for, so the exact text comparison above is enough.
    if (again.Plain().Raw("servers") == "5") continue;
    const Object servers = again.Plain().Child("servers");
    if (c.remove) {
      // The duplicate-name case depends on this: if just one of its two z members went, the other
      // would still be found.
      EXPECT_FALSE(servers.Has("z")) << c.what;
    } else {
      EXPECT_EQ(servers.Raw("z"), "1") << c.what;
    }
  }
}

// The three documents cover a trailing comma after the last member, a comment behind the last
// member on its line, and an empty object. In each, Delete has to take back the comma and line
// breaks that Set put in as well as the member.
TEST(CommentedTest, InstallThenUninstallGivesTheFileBackByteForByte) {
  for (const std::string before : {
           "// VS Code\n{\n\t\"servers\": {\n\t\t\"other\": {\"command\": \"x\"}, // theirs\n\t},\n"
           "\t\"inputs\": [],\n}\n",
           "{\n  \"servers\": {\n    \"other\": {\"command\": \"x\"} /* theirs */\n  }\n}",
           "{\n  \"servers\": {}\n}\n",
       }) {
    Commented doc(before);
    doc.Set({"servers", "zindle"}, kEntry);
    // Guards the final comparison: if Set did nothing, the text would equal the original there
    // too.
    EXPECT_NE(doc.Text(), before);
    // Compact removes the layout Set gave the entry, so this compares content and member order
    // whatever the indentation.
    EXPECT_EQ(util::Compact(Commented(doc.Text()).Plain().Child("servers").Raw("zindle")),
              R"({"type":"stdio","command":"zindle"})");
    doc.Delete({"servers", "zindle"});
    EXPECT_EQ(doc.Text(), before);
  }
}

// An array in the path is not replaced, since that would throw away the user's data; compare
// servers: null above, which holds nothing and does become an object.
TEST(CommentedTest, SetRefusesAMemberOnTheWayThatIsNoObject) {
  Commented doc("{\"servers\": [] // list\n}");
  EXPECT_EQ(ErrorFrom([&] {
              doc.Set({"servers", "z"}, 1);
            }).message(),
            "\"servers\" is not a JSON object");
  // A refused Set must leave the text as it was, so a caller that catches the error still holds
  // the original document.
  EXPECT_EQ(doc.Text(), "{\"servers\": [] // list\n}");
}

}  // namespace
}  // namespace zindle::jsonedit
