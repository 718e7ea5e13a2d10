/*
 * Pins down an ordered JSON object that keeps its members as raw text. Parse splits the top level
 * into names and value texts, the setters and Delete change that list, and Marshal lays it out
 * with indentation. Because values stay text, spellings such as 1.50 survive a round trip, and bad
 * text given to Set shows up only on writing. Child hands out a separate object, which must be
 * stored back with SetObject to change its parent.
 */
#include "jsonedit/jsonedit.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zindle::jsonedit {
namespace {

using testing::ErrorFrom;

// Blank text counts as an object with no members, so a new or empty file needs no special handling
// by the caller; it is written as "{}".
TEST(ObjectTest, EmptyOrBlankTextIsAnEmptyObject) {
  for (const char* text : {"", "   ", " \n\t\r\n "}) {
    const Object obj = Object::Parse(text);
    EXPECT_EQ(obj.Len(), 0u) << text;
    EXPECT_EQ(obj.Marshal(""), "{}");
  }
}

TEST(ObjectTest, ParseRefusesWhatIsNotOneObject) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The kind of value is judged before its content: "[1," is reported as no object although the
  // array is never closed. "nul" gives the end-of-input error instead, because the text stops
  // before it is a complete value. Comments and trailing commas are errors in this strict reader.
  for (const Case& c : {
           Case{"[]", "not a JSON object"},
           Case{"[1,", "not a JSON object"},
           Case{"\"bare\"", "not a JSON object"},
           Case{"null", "not a JSON object"},
           Case{"12.5", "not a JSON object"},
           Case{"{} {}", "trailing data after the JSON object"},
           Case{"{\"a\":1} x", "trailing data after the JSON object"},
           Case{"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
           Case{"{\"a\":1 // note\n}", "invalid character '/' after object key:value pair"},
           Case{"{\"a\":", "unexpected end of JSON input"},
           Case{"nul", "unexpected end of JSON input"},
       }) {
    EXPECT_EQ(ErrorFrom([&] { Object::Parse(c.text); }).message(), c.error) << c.text;
  }
  // White space after the object is fine.
  EXPECT_EQ(Object::Parse("{\"a\":1}\n\n  ").Len(), 1u);
}

// The second "a" overwrites the value in the first one's slot, so the order is a, b with a = 3,
// and the name is written once.
TEST(ObjectTest, DuplicateNamesKeepFirstPositionAndLastValue) {
  const Object obj = Object::Parse(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(obj.Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(obj.Raw("a"), "3");
  EXPECT_EQ(obj.Marshal(), "{\n  \"a\": 3,\n  \"b\": 2\n}");
}

TEST(ObjectTest, RoundTripKeepsOrderAndValueTextsAndChangesOnlyWhiteSpace) {
  const std::string in =
      "{ \"zeta\" : 1.50, \"alpha\":1e3,\"s\":\"caf\\u00e9 \\/ <&>\",\"\\u0041b\": true,\n"
      "  \"nested\": { \"x\" : [ 1 , 2 ], \"e\": {}, \"a\": [], \"k\\u0041\": null } }";
  EXPECT_EQ(Object::Parse(in).Marshal(""),
            "{\n"
            "  \"zeta\": 1.50,\n"
            "  \"alpha\": 1e3,\n"
            "  \"s\": \"caf\\u00e9 \\/ <&>\",\n"
            "  \"Ab\": true,\n"
            "  \"nested\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"e\": {},\n"
            "    \"a\": [],\n"
            "    \"k\\u0041\": null\n"
            "  }\n"
            "}");
}

TEST(ObjectTest, PrefixGoesBeforeEveryLineButTheFirst) {
  const Object obj = Object::Parse(R"({"a":{"b":[1]}})");
  // The prefix stands before the indentation, as in ">    \"b\"". The first line goes without it
  // because the caller has already written what precedes the object on that line.
  EXPECT_EQ(obj.Marshal(">"), "{\n>  \"a\": {\n>    \"b\": [\n>      1\n>    ]\n>  }\n>}");
}

TEST(ObjectTest, SetValueReplacesInPlaceOrAppends) {
  Object obj = Object::Parse(R"({"a":1,"b":2})");
  obj.SetValue("a", "x<&>y");
  obj.SetValue("c", nlohmann::ordered_json::array({1, "two"}));
  EXPECT_EQ(obj.Keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(obj.Raw("a"), "\"x<&>y\"");
  EXPECT_EQ(obj.Raw("c"), "[1,\"two\"]");

  obj.Delete("a");
  obj.Delete("missing");
  // Deleting gives up the position, so setting "a" again appends it after c; compare SetValue
  // above, which kept it in first place.
  obj.Set("a", "0");
  EXPECT_EQ(obj.Keys(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(ObjectTest, MarshalOfAnOrderedValueKeepsItsMemberOrder) {
  nlohmann::ordered_json entry;
  entry["command"] = "zindle";
  // A braced list of plain strings becomes a JSON array; the library makes an object only when
  // every element is a pair that starts with a string.
  entry["args"] = {"--env", "prod", "mcp", "serve"};
  entry["env"] = nlohmann::ordered_json::object();
  EXPECT_EQ(marshal(entry),
            R"({"command":"zindle","args":["--env","prod","mcp","serve"],"env":{}})");
  // The byte ff can never occur in UTF-8. It is replaced by U+FFFD, the bytes ef bf bd, so a stray
  // byte does not make the call fail.
  EXPECT_EQ(marshal(std::string("bad \xff byte")), "\"bad \xef\xbf\xbd byte\"");
}

TEST(ObjectTest, ChildObjects) {
  const Object obj =
      Object::Parse(R"({"servers":{"b":{},"a":1},"none":null,"list":[1],"text":"x"})");
  EXPECT_EQ(obj.Child("servers").Keys(), (std::vector<std::string>{"b", "a"}));
  // A null member and a missing one both read as an empty object, so callers can add to the result
  // without asking first. Other kinds of value are errors that name the member.
  EXPECT_EQ(obj.Child("none").Len(), 0u);
  EXPECT_EQ(obj.Child("missing").Len(), 0u);
  EXPECT_FALSE(obj.Has("missing"));  // a child taken is not stored
  EXPECT_EQ(ErrorFrom([&] { obj.Child("list"); }).message(),
            "\"list\" is not a JSON object: not a JSON object");
  EXPECT_EQ(ErrorFrom([&] { obj.Child("text"); }).message(),
            "\"text\" is not a JSON object: not a JSON object");
}

TEST(ObjectTest, AChildChangesItsParentOnlyWhenStoredBack) {
  Object root = Object::Parse(R"({"keep":1.0,"mcpServers":{"other":{"command":"x"}}})");
  Object servers = root.Child("mcpServers");
  servers.SetValue("zindle", nlohmann::ordered_json::object());
  // The parent still holds its old text, because the child is a copy; without the SetObject below
  // the new member would be lost.
  EXPECT_EQ(root.Raw("mcpServers"), R"({"other":{"command":"x"}})");
  root.SetObject("mcpServers", servers);
  EXPECT_EQ(root.Marshal(),
            "{\n  \"keep\": 1.0,\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": "
            "\"x\"\n    },\n    \"zindle\": {}\n  }\n}");
}

// The string given to Parse is a temporary that is gone after its statement, and the original ends
// with the block. The copy must therefore not point into the memory of either.
TEST(ObjectTest, CopiesStayValidAfterTheOriginalIsGone) {
  Object copy;
  {
    Object original = Object::Parse(std::string(R"({"a":"first","b":[true]})"));
    original.Set("c", "3");
    copy = original;
  }
  EXPECT_EQ(copy.Marshal(), "{\n  \"a\": \"first\",\n  \"b\": [\n    true\n  ],\n  \"c\": 3\n}");
}

TEST(ObjectTest, InvalidRawTextIsRefusedWhenWritten) {
  Object obj;
  // Set takes the text unchecked; the error comes from Marshal, which names the member so that the
  // bad value can be traced.
  obj.Set("bad", "{nope");
  const Error err = ErrorFrom([&] { obj.Marshal(); });
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(err.message().rfind("value of \"bad\": invalid character 'n'", 0), 0u) << err.message();
  Object parent;
  ErrorFrom([&] { parent.SetObject("child", obj); });
  // Storing a child that cannot be written fails before the parent changes, so no half-made member
  // is left behind.
  EXPECT_FALSE(parent.Has("child"));
}

}  // namespace
}  // namespace zindle::jsonedit
