// Reading generically decoded answers: str, datePart and the shape checks.
#include "cli/jsontext.h"

#include <gtest/gtest.h>

namespace zindle::cli {
namespace {

using nlohmann::json;

TEST(StrTest, GivesEachKindItsText) {
  // The numbers sit on both sides of the switch to exponent form: 123456 keeps its digits but
  // 1000000 becomes 1e+06, and 0.0001 stays plain but 0.000015 does not. A fraction of zero is
  // dropped, so 3.0 reads 3.
  const json doc = json::parse(R"({
    "s": "text", "empty": "", "null": null, "t": true, "f": false,
    "int": 3, "neg": -42, "frac": 2.5, "million": 1000000, "big": 123456,
    "small": 0.000015, "tenth": 0.0001, "whole": 3.0, "huge": 1e21,
    "list": ["a", 1, null, [true]], "obj": {"b": 2, "a": "x"}
  })");
  const struct {
    const char* key;
    // A null inside a list gives an empty text but keeps its separator, hence the two spaces
    // before [true]. Object members come out in key order, a before b.
    const char* text;
  } cases[] = {
      {"s", "text"},           {"empty", ""},        {"null", ""},      {"absent", ""},
      {"t", "true"},           {"f", "false"},       {"int", "3"},      {"neg", "-42"},
      {"frac", "2.5"},         {"million", "1e+06"}, {"big", "123456"}, {"small", "1.5e-05"},
      {"tenth", "0.0001"},     {"whole", "3"},       {"huge", "1e+21"}, {"list", "[a 1  [true]]"},
      {"obj", "map[a:x b:2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(doc, c.key), c.text) << c.key;
  }
}

TEST(StrTest, ADocumentThatIsNotAnObjectHasNoMembers) {
  // The key is not taken as an index, so "0" does not reach the array's first element.
  EXPECT_EQ(str(json::array({1}), "0"), "");
  EXPECT_EQ(str(json("s"), "s"), "");
  EXPECT_EQ(str(json(), "k"), "");
}

TEST(DatePartTest, KeepsTheFirstTenBytes) {
  EXPECT_EQ(datePart("2024-05-01T10:00:00Z"), "2024-05-01");
  EXPECT_EQ(datePart("2024-05-01"), "2024-05-01");
  // Text shorter than ten bytes comes back whole.
  EXPECT_EQ(datePart("2024-05"), "2024-05");
  EXPECT_EQ(datePart(""), "");
}

TEST(DecodeTest, NullReadsAsEmpty) {
  EXPECT_EQ(decodeObject(api::Response{200, "null", {}}), json::object());
  EXPECT_EQ(decodeList(api::Response{200, " null ", {}}), json::array());
}

TEST(DecodeTest, AnotherKindIsADecodingError) {
  const struct {
    const char* body;
    // Chooses the decoder: decodeList when true, decodeObject when false.
    bool list;
    const char* message;
  } cases[] = {
      {"[1]", false, "invalid JSON in the answer: expected an object, got a list"},
      {"\"x\"", false, "invalid JSON in the answer: expected an object, got a string"},
      {"{}", true, "invalid JSON in the answer: expected a list, got an object"},
      {"7", true, "invalid JSON in the answer: expected a list, got a number"},
  };
  for (const auto& c : cases) {
    const api::Response resp{200, c.body, {}};
    try {
      if (c.list) {
        decodeList(resp);
      } else {
        decodeObject(resp);
      }
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.body << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(exits::Code(e), 1);
    }
  }
}

TEST(DecodeTest, InvalidTextReadsAsReplacementCharacters) {
  // A stray byte, a cut-off sequence in a key and half of a surrogate pair each become U+FFFD,
  // while the complete pair in "ok" joins into one character.
  const json doc =
      decodeJSON("{\"name\":\"bot\xff\",\"n\xc3\":[\"\\ud800x\"],\"ok\":\"\\ud83d\\udc4d\"}");
  EXPECT_EQ(doc.at("name"), "bot\xef\xbf\xbd");
  EXPECT_EQ(doc.at("n\xef\xbf\xbd").at(0), "\xef\xbf\xbdx");
  EXPECT_EQ(doc.at("ok"), "\xf0\x9f\x91\x8d");
  EXPECT_EQ(decodeObject(api::Response{200, "{\"a\":\"\xfe\"}", {}}).at("a"), "\xef\xbf\xbd");
}

TEST(DecodeTest, AValueNoNumberHoldsIsNamedWithItsPlace) {
  // These numbers exceed what a double can hold. The message quotes the number as it was written
  // and gives its path, with list indexes from 0; a bare top-level value has no path and is called
  // the answer.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"mean_tokens_per_recall":1e999})",
       "invalid JSON in the answer: \"mean_tokens_per_recall\" is a number out of range (1e999)"},
      {R"({"rows":[{"age_days":1},{"x":"\ud800","age_days":-2e400}]})",
       "invalid JSON in the answer: \"rows[1].age_days\" is a number out of range (-2e400)"},
      {R"([[0],[1,1E+309]])",
       "invalid JSON in the answer: \"[1][1]\" is a number out of range (1E+309)"},
      {"1e999", "invalid JSON in the answer: the answer is a number out of range (1e999)"},
      {R"({"a":1} x)", "invalid JSON in the answer: invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      decodeJSON(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(exits::Code(e), 1);
    }
  }
}

}  // namespace
}  // namespace zindle::cli
