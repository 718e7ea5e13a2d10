// Reading decoded answers as typed records: absent and null members stay
// empty, a member of another type is a decoding error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/record.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

using nlohmann::json;
using testing::ErrorFrom;

TEST(RecordTest, ReadsEachKindOfMember) {
  // "big" is the largest signed 64-bit value and must be read without rounding. The nulls inside
  // both lists are there to show that an element keeps its place.
  const record r(json::parse(R"({"s":"text","n":-42,"big":9223372036854775807,"b":true,
      "f":412.5,"list":["a",null,"c"],"rows":[{"x":"1"},null]})"));
  EXPECT_EQ(r.text("s"), "text");
  EXPECT_EQ(r.whole("n"), -42);
  EXPECT_EQ(r.whole("big"), 9223372036854775807);
  EXPECT_TRUE(r.flag("b"));
  EXPECT_EQ(r.maybeFlag("b"), true);
  // number hands back the JSON value itself, so 412.5 stays a fraction and -42 an integer.
  EXPECT_EQ(r.number("f"), json(412.5));
  EXPECT_EQ(r.number("n"), json(-42));
  // The null becomes an empty string instead of being dropped; otherwise "c" would move from
  // position 2 to 1.
  EXPECT_EQ(r.texts("list"), (std::vector<std::string>{"a", "", "c"}));
  const std::vector<record> rows = r.records("rows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("x"), "1");
  EXPECT_EQ(rows[1].text("x"), "");
}

TEST(RecordTest, AbsentAndNullMembersAreEmpty) {
  // A body that is null as a whole reads like an object without members.
  for (const char* body :
       {R"({})", R"(null)", R"({"s":null,"n":null,"b":null,"f":null,"list":null,"rows":null})"}) {
    SCOPED_TRACE(body);
    const record r(json::parse(body));
    EXPECT_EQ(r.text("s"), "");
    EXPECT_EQ(r.whole("n"), 0);
    EXPECT_FALSE(r.flag("b"));
    // flag cannot tell an absent member from false; maybeFlag can, by returning nullopt.
    EXPECT_EQ(r.maybeFlag("b"), std::nullopt);
    EXPECT_EQ(r.number("f"), std::nullopt);
    EXPECT_TRUE(r.texts("list").empty());
    EXPECT_TRUE(r.records("rows").empty());
  }
}

TEST(RecordTest, AMemberOfAnotherTypeIsADecodingError) {
  // whole goes by how the number is written, so 7.0 is refused just like 7.5. The out-of-range
  // case is one above the largest signed 64-bit value. The last case shows that a record taken
  // from a list remembers its path, giving "rows[0].recalls" and not just "recalls".
  const struct {
    const char* body;
    std::function<void(const record&)> read;
    const char* message;
  } cases[] = {
      {R"({"recalls":"7"})", [](const record& r) { r.whole("recalls"); },
       "invalid JSON in the answer: \"recalls\" is a string, expected a whole number"},
      {R"({"recalls":7.5})", [](const record& r) { r.whole("recalls"); },
       "invalid JSON in the answer: \"recalls\" is a fraction, expected a whole number"},
      {R"({"recalls":7.0})", [](const record& r) { r.whole("recalls"); },
       "invalid JSON in the answer: \"recalls\" is a fraction, expected a whole number"},
      {R"({"recalls":9223372036854775808})", [](const record& r) { r.whole("recalls"); },
       "invalid JSON in the answer: \"recalls\" is out of range"},
      {R"({"email":42})", [](const record& r) { r.text("email"); },
       "invalid JSON in the answer: \"email\" is a number, expected a string"},
      {R"({"active":"yes"})", [](const record& r) { r.flag("active"); },
       "invalid JSON in the answer: \"active\" is a string, expected a boolean"},
      {R"({"mean":"412"})", [](const record& r) { r.number("mean"); },
       "invalid JSON in the answer: \"mean\" is a string, expected a number"},
      {R"({"roles":"admin"})", [](const record& r) { r.texts("roles"); },
       "invalid JSON in the answer: \"roles\" is a string, expected a list"},
      {R"({"roles":["a",{}]})", [](const record& r) { r.texts("roles"); },
       "invalid JSON in the answer: \"roles[1]\" is an object, expected a string"},
      {R"({"rows":[{},["x"]]})", [](const record& r) { r.records("rows"); },
       "invalid JSON in the answer: \"rows[1]\" is a list, expected an object"},
      {R"({"rows":[{"recalls":true}]})",
       [](const record& r) { r.records("rows")[0].whole("recalls"); },
       "invalid JSON in the answer: \"rows[0].recalls\" is a boolean, expected a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const record r(json::parse(c.body));
    // Each read must throw. The full text is compared because it tells the user which member was
    // wrong, what it was and what was expected.
    EXPECT_EQ(ErrorFrom([&] { c.read(r); }).message(), c.message);
  }
}

TEST(RecordTest, ListElementsAreNamedByPosition) {
  // A null element becomes an empty record and still counts, so the positions match those in the
  // answer.
  const std::vector<record> items = listRecords(json::parse(R"([{"name":"a"},null])"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text("name"), "a");
  EXPECT_EQ(items[1].text("name"), "");
  // The list itself has no name, so the path is just "[1]". The error comes from listRecords,
  // before any member is read.
  EXPECT_EQ(ErrorFrom([] { listRecords(json::parse(R"([{},"x"])")); }).message(),
            "invalid JSON in the answer: \"[1]\" is a string, expected an object");
}

}  // namespace
}  // namespace zindle::cli
